// N connects of the C++ library to 127.0.0.1 PORT, each from TCP open until connected with
// its cycle thread started (as aria.connect returns); one line per connect, in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Aria.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_connect_cpp PORT N\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = std::atoi(argv[2]);
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ArTcpConnection connection;
    ArRobot robot;
    if (connection.open("127.0.0.1", port) != ArTcpConnection::OPEN_OK) return 1;
    robot.setDeviceConnection(&connection);
    if (!robot.blockingConnect()) return 1;
    robot.runAsync(true);
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n", static_cast<long long>(
                              std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    robot.stopRunning(true);
  }
  return 0;
}
