// The C++ library's connect, timed as bench/python/connect.py times aria.connect: from TCP open
// until connected with its cycle thread started. One connect per line read from standard
// input, so that the caller can take C++ and Python connects in turns; prints microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Aria.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_connect_cpp PORT  (one connect per line of input)\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  for (std::string line; std::getline(std::cin, line);) {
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
    std::fflush(stdout);
    robot.stopRunning(true);
  }
  return 0;
}
