// The C++ side of bench/python/status.py: a status callback (addStatusCB) and waitForStatus,
// measured as the Python bench measures on_status and wait_for_status. One measure per line
// of standard input ("callback N" or "wait N"), so that the caller can take C++ and Python in
// turns against the same robot; prints "median_lag_us cpu_per_packet_us".
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Aria.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_status_cpp PORT  (then lines: callback N | wait N)\n");
    return 2;
  }
  ArTcpConnection connection;
  ArRobot robot;
  if (connection.open("127.0.0.1", std::atoi(argv[1])) != ArTcpConnection::OPEN_OK) return 1;
  robot.setDeviceConnection(&connection);
  if (!robot.blockingConnect()) return 1;
  robot.runAsync(true);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string what;
    std::size_t n = 0;
    in >> what >> n;
    std::vector<double> lags;
    lags.reserve(n);
    const double cpu0 = cpuSeconds();
    if (what == "callback") {
      std::mutex mu;
      std::condition_variable cv;
      const int id = robot.addStatusCB([&](const ArRobotStatus& s) {
        const double lag = micros(std::chrono::steady_clock::now() - s.received);
        std::lock_guard lock(mu);
        if (lags.size() < n) lags.push_back(lag);
        if (lags.size() == n) cv.notify_one();
      });
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return lags.size() >= n; })) return 1;
      lock.unlock();
      robot.removeStatusCB(id);
    } else {
      ArRobotStatus s{};
      while (lags.size() < n) {
        if (!robot.waitForStatus(10'000, s)) return 1;
        lags.push_back(micros(std::chrono::steady_clock::now() - s.received));
      }
    }
    const double cpu = (cpuSeconds() - cpu0) / static_cast<double>(n) * 1e6;
    std::printf("%.2f %.2f\n", median(lags), cpu);
    std::fflush(stdout);
  }
  robot.stopRunning(true);
  return 0;
}
