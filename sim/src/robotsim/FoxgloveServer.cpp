/*
 * Publishes the view's board through a foxws::Server and turns client velocities into drive
 * commands. The constructor fixes the channel list from the board's current frame, starts the
 * server and then the pump thread. The pump waits for new frames, asks the server which channels
 * have subscribers and publishes messages for those only. Teleop is the server's callback object
 * for client channels, present only when a ViewControl is given. Shutdown goes the other way: the
 * pump ends before the server it publishes to.
 */
#include "robotsim/FoxgloveServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foxws/Server.h"
#include "robotsim/FoxgloveChannels.h"
#include "robotsim/ViewRoutes.h"

namespace robotsim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSubmitTime = 500ms;
constexpr auto kHeartbeat = 1s;  // the pump's wait for a new state, so that it notices a stop

// /robotK/cmd_vel to the view's drive command of robot K.
class Teleop : public foxws::ClientChannels {
 public:
  Teleop(ViewControl& control, std::size_t robots) : control_(control), robots_(robots) {}

  // The robot number returned here is the target that take() uses; -1 refuses the channel, with
  // the reason in why.
  int accept(const std::string& topic, const std::string& encoding, std::string& why) override {
    const int k = foxglove::teleopRobot(topic);
    if (k < 0 || static_cast<std::size_t>(k) >= robots_) {
      why = "robot-sim takes only /robotK/cmd_vel, K a robot, not " + topic;
      return -1;
    }
    if (encoding != "json") {
      why = topic + ": only the json encoding is taken";
      return -1;
    }
    return k;
  }

  // Parses without driving anything. An empty result means that the velocity is valid.
  std::string check(int, std::string_view payload) override {
    std::string why;
    foxglove::parseVelocity(payload, why);
    return why;
  }

  // Blocks in submit, which gets a deadline 500 ms ahead. Returns an empty string on success,
  // otherwise the reason.
  std::string take(int target, std::string_view payload) override {
    std::string why;
    const auto v = foxglove::parseVelocity(payload, why);
    if (!v) return why;
    ViewCommand command;
    command.kind = ViewCommand::Kind::Drive;
    command.robot = target;
    command.velocity = v->mmPerSecond;
    command.rotVelocity = v->degPerSecond;
    const ViewCommandResult result = control_.submit(command, Clock::now() + kSubmitTime);
    return result.httpStatus == 200 ? std::string{} : "teleop: " + result.message;
  }

 private:
  ViewControl& control_;
  const std::size_t robots_;
};

}  // namespace

struct FoxgloveServer::Impl {
  explicit Impl(ViewBoard& b) : board(b) {}
  void pump();

  ViewBoard& board;
  std::vector<foxglove::Channel> channels;
  foxglove::Epoch epoch;
  std::unique_ptr<Teleop> teleop;
  std::unique_ptr<foxws::Server> server;  // after teleop: it uses it until destroyed
  std::atomic<bool> stopping{false};
  std::thread pumpThread;
};

void FoxgloveServer::Impl::pump() {
  std::uint64_t seen = 0, seenEvent = 0;
  // Indexed by channel id from 1, so slot 0 is unused. It is refilled for each frame.
  std::vector<bool> wanted(channels.size() + 1);
  while (!stopping.load()) {
    const auto frame = board.waitNewerFrame(seen, seenEvent, Clock::now() + kHeartbeat);
    if (!frame) {
      if (board.stopped()) return;
      continue;
    }
    // Advanced before the subscriber check, so a frame that nobody wanted is not fetched again.
    seen = frame->version;
    for (const Record& e : frame->events) {
      seenEvent = std::max(seenEvent, e.value("seq", std::uint64_t{0}));
    }
    bool any = false;
    for (const foxglove::Channel& c : channels) {
      wanted[c.id] = server->subscribed(c.id);
      any = any || wanted[c.id];
    }
    if (!any) continue;
    server->publish(std::make_shared<const std::vector<foxws::Message>>(
        foxglove::frameMessages(*frame, channels, epoch, wanted)));
  }
}

FoxgloveServer::FoxgloveServer(const Options& options, ViewBoard& board, ViewControl* teleop)
    : impl_(std::make_unique<Impl>(board)) {
  Impl& s = *impl_;
  // The wall clock time at which the board started: if it is 1000 s now and the board started 5 s
  // ago, startNs stands for 995 s.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto sinceStart = Clock::now() - board.start();
  s.epoch.startNs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall - sinceStart).count());
  // The deadline is now, so this does not wait. Without a frame there are no robots and only the
  // world and log channels. Robots appearing later get no channels.
  const auto frame = board.waitNewerFrame(0, 0, Clock::now());
  const std::size_t robots = frame ? frame->snapshot.robots.size() : 0;
  s.channels = foxglove::channels(robots);
  if (teleop) s.teleop = std::make_unique<Teleop>(*teleop, robots);
  foxws::Server::Options o;
  o.name = "robot-sim";
  o.host = options.host;
  o.port = options.port;
  if (options.viewPort != 0) o.originHosts = view::acceptedHosts(options.host, options.viewPort);
  o.origins = options.origins;
  // Relies on channels() putting /world first.
  o.latched = foxglove::worldMessage(board.worldJson(), s.channels.front().id, s.epoch.startNs);
  s.server = std::make_unique<foxws::Server>(o, foxglove::advertised(s.channels), s.teleop.get());
  // Started last, because the pump uses the server and the channels without a lock.
  s.pumpThread = std::thread([&s] { s.pump(); });
}

FoxgloveServer::~FoxgloveServer() {
  Impl& s = *impl_;
  s.stopping = true;
  s.board.stop();  // wakes the pump (every reader of the board stops with robot-sim)
  // The pump publishes through the server, so it must have ended before the reset.
  s.pumpThread.join();
  s.server.reset();
}

std::uint16_t FoxgloveServer::port() const { return impl_->server->port(); }

}  // namespace robotsim
