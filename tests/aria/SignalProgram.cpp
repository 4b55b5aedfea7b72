// A program built as users build theirs (Aria::init, libaria alone) whose own code holds the
// robot's thread when a signal comes, for the signal tests:
//   signal_program PORT CODE WAIT
// CODE: none; log (a log function that takes 20 s over the dead-man's line); log-before-init
// (the same, set before Aria::init); status (a status callback that takes 20 s).
// WAIT: what main blocks in meanwhile: status (waitForStatus), motion (waitForMotion), until
// (waitUntil).
// Standard output: "threads started N, signal watchers M" once connected and running, "waiting"
// as main enters its wait, "blocked" as the program's code starts taking its time.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <Aria.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct Threads {
  int all = 0;
  int watchers = 0;  // named aria-signals
};

Threads threads() {
  Threads t;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return t;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++t.all;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (name == "aria-signals") ++t.watchers;
  }
  closedir(dir);
  return t;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Program code that takes its time; far longer than any test waits for the signal's end.
void takeTwentySeconds() {
  say("blocked");
  std::this_thread::sleep_for(std::chrono::seconds(20));
}

void slowLog(Aria::LogLevel, const char* line) {
  std::fprintf(stderr, "log: %s\n", line);
  if (std::strstr(line, "sent STOP") != nullptr) takeTwentySeconds();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: signal_program PORT CODE WAIT\n"), 2;
  const std::string code = argv[2], wait = argv[3];
  // A sanitizer may start a thread of its own with the first thread (ThreadSanitizer does):
  // one of this program's, started first and never ending (an ended one may still be listed
  // for a moment), puts it in the baseline.
  std::thread([] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
  }).detach();
  const Threads before = threads();
  if (code == "log-before-init") Aria::setLogFunction(slowLog);
  Aria::init();
  if (code == "log") Aria::setLogFunction(slowLog);
  ArTcpConnection connection;
  ArRobot robot;
  if (connection.open("127.0.0.1", std::atoi(argv[1])) != 0) return 3;
  robot.setDeviceConnection(&connection);
  if (!robot.blockingConnect()) return 4;
  if (code == "status") {
    robot.addStatusCB([](const ArRobotStatus&) { takeTwentySeconds(); });
  }
  if (code == "log" || code == "log-before-init") {
    // Main only waits from now on: the dead-man's STOP and its line come after 300 ms.
    robot.setMotionTimeout(300);
    robot.enableMotors(true);
    robot.setVelocity(100);
  }
  robot.runAsync(true);
  if (!robot.waitForStatus(5000)) return 5;
  const Threads now = threads();
  std::printf("threads started %d, signal watchers %d\n", now.all - before.all, now.watchers);
  if (wait == "motion") robot.move(30000);  // far: 100 s at the robot's speed
  say("waiting");
  // Each wait lasts a minute unless a packet comes; the robot's thread is held, so none does.
  if (wait == "status") {
    while (robot.waitForStatus(60000)) {
    }
  } else if (wait == "motion") {
    robot.waitForMotion(60000);
  } else {
    robot.waitUntil([](const ArRobotStatus&) { return false; }, 60000);
  }
  std::fprintf(stderr, "the wait ended\n");
  Aria::shutdown();
  return 6;
}
