// Every robot alive in the process, for Aria::shutdown and for a caught signal.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace aria_detail {

class Link;
class RobotImpl;

// Never destroyed: a callback may end the process with exit() while other threads still use it.
class Registry {
 public:
  static Registry& instance();
  void add(const std::shared_ptr<RobotImpl>& robot);
  void remove(const RobotImpl* robot);
  std::vector<std::shared_ptr<RobotImpl>> robots() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<RobotImpl>> robots_;
};

// What a caught SIGINT, SIGTERM or SIGHUP does, on the thread that took it (Signals.h): every
// connected robot is sent CLOSE, one line goes through the log function, and the process ends
// with status 128 + sig.
[[noreturn]] void endForSignal(int sig);

// Every robot that talks through `link` stops using it, silently (the link is being closed or
// reopened by its connection).
void releaseFromRobots(Link* link);

}  // namespace aria_detail
