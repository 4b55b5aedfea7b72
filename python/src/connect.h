// Connecting: the attempt, run on a pool of threads while the caller waits in slices.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Aria.h"
#include "internal.h"

namespace ariapy {

enum class Kind { Tcp, Serial };

struct ConnectJob {
  Kind kind;
  std::string target;  // host or device
  int number;          // port or baud
  std::string name;
  int motionTimeoutMs = 0;  // the dead-man's, set before the robot's thread starts

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // under mu
  bool abandoned = false;  // under mu

  // Written by the worker before `done`.
  int openStatus = 0;
  std::string openMessage;
  bool connected = false;
  std::vector<LogLine> lines;
  std::unique_ptr<ArDeviceConnection> connection;
  std::unique_ptr<ArRobot> robot;
};

void runConnect(const std::shared_ptr<ConnectJob>& job);

// The threads connects run on, kept for the next connect: starting a thread for each would
// cost a good part of a connect to robot-sim on loopback. A connect finds an idle one or
// starts one, so a connect waiting on a silent robot never holds up another.
//
// Bounded: at most kMaxThreads connects run at once (each holds a thread, a socket and a
// wake-up descriptor until its handshake ends, up to about 10 s against a silent robot); more
// wait in the queue, and a queued connect given up before it started is dropped unrun. A
// thread idle for kIdleEnd ends.
class ConnectPool {
 public:
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr auto kIdleEnd = std::chrono::seconds(5);

  void submit(std::shared_ptr<ConnectJob> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    reap();
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { work(); });
    }
  }

  // A connect given up while still queued leaves the queue at once; false once it started.
  bool cancel(const std::shared_ptr<ConnectJob>& job) {
    std::lock_guard lock(mu_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

  // At exit, once no connect is under way any more (Aria::shutdown).
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    // Named, so that a look at the process (ps -L, /proc) tells the connect threads apart.
    pthread_setname_np(pthread_self(), "aria-connect");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return finish();
        ++idle_;
        const bool woken =
            cv_.wait_for(lock, kIdleEnd, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken || queue_.empty()) return finish();
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!startedAbandoned(*job)) runConnect(job);
      job.reset();
      lock.lock();
    }
  }

  // A connect given up while still queued: nothing was opened, nothing to do.
  static bool startedAbandoned(ConnectJob& job) {
    std::lock_guard lock(job.mu);
    if (!job.abandoned) return false;
    job.done = true;
    return true;
  }

  // Under mu_: this thread is done; whoever submits next joins it.
  void finish() { ended_.push_back(std::this_thread::get_id()); }

  // Under mu_: joins the threads that ended. Each has let go of mu_ and only returns, so
  // the join is brief.
  void reap() {
    for (const auto id : ended_) {
      const auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [&](const std::thread& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      it->join();
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ConnectJob>> queue_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;  // threads that returned, not joined yet
};

// Never destroyed: its threads end at exit, in stop(). Replaced in a forked child, which has
// none of the parent's threads.
extern ConnectPool* gPool;

ConnectPool& connectPool();

// aria.connect_tcp / connect_serial: a Robot, or the exception of the attempt's failure.
py::object connect(Kind kind, const std::string& target, int number, std::optional<double> timeout,
                   const std::string& name, double motionTimeout);

}  // namespace ariapy
