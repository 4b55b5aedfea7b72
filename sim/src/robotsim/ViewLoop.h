// The emulator loop's side of the view: commands from the HTTP threads wait in a queue until
// the loop takes them between two steps (woken through an eventfd), and the loop publishes
// what the view shows. Nothing here runs on an HTTP thread except ViewCommandQueue::submit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "robotsim/EventLog.h"
#include "robotsim/Fleet.h"
#include "robotsim/Server.h"
#include "robotsim/Session.h"
#include "robotsim/ViewBoard.h"
#include "robotsim/ViewControl.h"

namespace robotsim {

class ViewCommandQueue final : public ViewControl {
 public:
  static constexpr std::size_t kMaxQueued = 64;  // beyond this a submission is refused (503)

  // Throws std::runtime_error when no eventfd can be made.
  ViewCommandQueue();
  ~ViewCommandQueue() override;
  ViewCommandQueue(const ViewCommandQueue&) = delete;
  ViewCommandQueue& operator=(const ViewCommandQueue&) = delete;

  ViewCommandResult submit(const ViewCommand& command,
                           std::chrono::steady_clock::time_point deadline) override;

  // Loop side: readable while commands wait.
  int fd() const { return fd_; }
  // Hands every waiting command to `apply` and its result to the submitter. A submitter
  // whose deadline passed first has taken its command back: it is never applied late.
  void drain(const std::function<ViewCommandResult(const ViewCommand&)>& apply);
  // From now on every submission, and any still waiting, gets 503.
  void close();

 private:
  struct Pending {
    ViewCommand command;
    std::optional<ViewCommandResult> result;
  };

  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool closed_ = false;
};

class ViewLoop {
 public:
  // A robot the view drives stops this long after the last drive command: a page that went
  // away does not leave it running.
  static constexpr std::chrono::milliseconds kDriveWatchdog{1000};

  // Every argument outlives the loop; `file` may be null.
  ViewLoop(const Server& server, const Fleet& fleet,
           const std::vector<std::unique_ptr<Session>>& sessions,
           const std::vector<std::unique_ptr<PortLog>>& logs, ViewBoard& board, EventSink* file,
           TimePoint start);

  // A command from the queue, on the loop's thread.
  ViewCommandResult apply(const ViewCommand& command, TimePoint now);
  // Every tick: moves the robots without a client (they may be driven by the view), stops the
  // ones whose drive commands stopped coming or whose port a client took, and publishes.
  void tick(TimePoint now);

 private:
  ViewCommandResult applyOne(const ViewCommand& command, TimePoint now);
  ViewSnapshot snapshot(TimePoint now) const;
  void logGlobal(TimePoint now, const Record& fields);

  const Server& server_;
  const Fleet& fleet_;
  const std::vector<std::unique_ptr<Session>>& sessions_;
  const std::vector<std::unique_ptr<PortLog>>& logs_;
  ViewBoard& board_;
  EventSink* file_;
  TimePoint start_;
  bool paused_ = false;
  std::vector<std::optional<TimePoint>> driven_;  // last drive command per robot, while driven
};

}  // namespace robotsim
