// The connect and disconnect callback lists and the status callbacks.
#include "RobotCycle.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Log.h"

namespace aria_detail {

void RobotImpl::addCallback(CallbackList list, std::function<void()> callback,
                            ArListPos::Pos position) {
  if (!callback) return;
  std::lock_guard lock(mu_);
  auto& v = lists_[static_cast<int>(list)];
  if (position == ArListPos::FIRST) {
    v.insert(v.begin(), std::move(callback));
  } else {
    v.push_back(std::move(callback));
  }
}

void RobotImpl::invoke(CallbackList which) {
  // A callback may destroy the ArRobot (a connect callback on the caller's thread too).
  const auto keep = weak_from_this().lock();
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lock(mu_);
    list = lists_[static_cast<int>(which)];
  }
  const auto self = std::this_thread::get_id();
  // A cycle is the thread that takes signals: a callback on one may hold it (a program whose
  // callbacks run on its own threads alone starts no thread for this).
  if (onACycle && !list.empty()) noteProgramCode();
  for (const auto& f : list) {
    {
      std::lock_guard lock(mu_);
      if (shutDown_) return;
      inCallback_.push_back(self);
    }
    f();
    {
      std::lock_guard lock(mu_);
      inCallback_.erase(std::find(inCallback_.begin(), inCallback_.end(), self));
    }
    cv_.notify_all();
  }
}

int RobotImpl::addStatusCallback(std::function<void(const ArRobotStatus&)> callback) {
  if (!callback) return 0;
  std::unique_lock lock(mu_);
  auto next = std::make_shared<StatusCallbacks>(*statusCallbacks_);
  const int id = nextStatusId_++;
  next->push_back(std::make_shared<StatusCallback>(StatusCallback{id, std::move(callback)}));
  statusCallbacks_ = std::move(next);
  lock.unlock();
  noteProgramCode();  // it runs on the cycle, which takes signals
  return id;
}

bool RobotImpl::removeStatusCallback(int id) {
  std::unique_lock lock(mu_);
  const auto& list = *statusCallbacks_;
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->id == id; });
  if (it == list.end()) return false;
  const StatusCallback* removed = it->get();
  (*it)->removed = true;
  auto next = std::make_shared<StatusCallbacks>();
  for (const auto& c : list) {
    if (c->id != id) next->push_back(c);
  }
  statusCallbacks_ = std::move(next);
  // From inside a callback on the cycle it may be the one running: it just ends.
  if (cycleId_ != std::this_thread::get_id() || cycleExited_) {
    cv_.wait(lock, [&] { return runningStatus_ != removed || abandoned_; });
  }
  return true;
}

void RobotImpl::deliverStatus(const ArRobotStatus& status) {
  std::shared_ptr<const StatusCallbacks> list;
  {
    std::lock_guard lock(mu_);
    list = statusCallbacks_;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& c : *list) {
    {
      std::lock_guard lock(mu_);
      if (shutDown_ || stop_) return;
      if (c->removed) continue;
      runningStatus_ = c.get();
      inCallback_.push_back(self);
    }
    c->function(status);
    {
      std::lock_guard lock(mu_);
      runningStatus_ = nullptr;
      inCallback_.erase(std::find(inCallback_.begin(), inCallback_.end(), self));
    }
    cv_.notify_all();
  }
}

}  // namespace aria_detail
