#include "Registry.h"

#include <algorithm>

#include "RobotCycle.h"

namespace aria_detail {

Registry& Registry::instance() {
  static Registry* registry = new Registry;
  return *registry;
}

void Registry::add(const std::shared_ptr<RobotImpl>& robot) {
  std::lock_guard lock(mu_);
  robots_.push_back(robot);
}

void Registry::remove(const RobotImpl* robot) {
  std::shared_ptr<RobotImpl> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  const auto it =
      std::find_if(robots_.begin(), robots_.end(), [&](const auto& r) { return r.get() == robot; });
  if (it != robots_.end()) {
    dropped = std::move(*it);
    robots_.erase(it);
  }
}

std::vector<std::shared_ptr<RobotImpl>> Registry::robots() const {
  std::lock_guard lock(mu_);
  return robots_;
}

}  // namespace aria_detail
