// The server side of the robot protocol as a state machine: bytes and time in, packets to
// send and log records out. No sockets and no clock of its own, so it is tested directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "robotsim/EventLog.h"
#include "robotsim/Robot.h"

namespace robotsim {

// Wait..Ready are the wait state, one value per handshake step already answered:
// SYNC1 counts only after SYNC0 and SYNC2 only after SYNC1, and SYNC0 restarts from anywhere.
enum class State { Wait, Sync0Done, Sync1Done, Ready, Connected };

// Handshake steps that a fault can leave unanswered.
enum class Step { Sync0, Sync1, Sync2, Open };

struct SessionConfig {
  proto::RobotIdentity identity{"robot-sim", "Wheeled", "diff-2"};
  std::chrono::milliseconds period{100};
  std::chrono::milliseconds watchdog{2000};
  // Simulated seconds per real second: the physics, the period and the watchdog run this
  // much faster; the packets (and the period and watchdog the config reply gives) stay the
  // same. Not the handshake's limit, which guards the transport.
  double speed = 1.0;
  // From the link's start (or a CLOSE) to OPEN, however busy the client is meanwhile, so that
  // a client repeating SYNC0 cannot hold the robot.
  std::chrono::milliseconds handshakeLimit{5000};
  std::shared_ptr<const World> world;  // null: the default room
  Pose start{};                        // in the world; odometry reads zero there
  // Other robots' discs as they are now, for the sonar and collisions; none when empty.
  std::function<std::vector<Circle>()> others;
  // Faults: never answer anything; never answer these steps (the state still advances,
  // as if the answer were lost; an unanswered OPEN opens but never sends status packets).
  bool silent = false;
  std::vector<Step> noAnswer;
};

struct Output {
  proto::Bytes bytes;   // one whole frame
  bool status = false;  // a status packet (the transport's fault counters count these)
};
using Outputs = std::vector<Output>;

class Session {
 public:
  // `log` may be null; it must outlive the session.
  explicit Session(SessionConfig config, EventSink* log = nullptr);

  // A client link was accepted. Without keepSession the session starts afresh in the wait
  // state; with it a connected session carries on and sends a status packet at once.
  Outputs connect(TimePoint now, bool keepSession);
  // Bytes from the client, in any split: every complete packet is acted on in order.
  Outputs receive(std::span<const std::uint8_t> bytes, TimePoint now);
  // Moves the robot to `now`, trips the watchdog, sends the status packet that is due.
  Outputs advance(TimePoint now);
  // When advance() next has something to do; none while nothing is scheduled.
  std::optional<TimePoint> nextDeadline() const;

  // While no session is open: when the handshake's time is up (the transport then closes
  // the link). None in a session.
  std::optional<TimePoint> handshakeDeadline() const;
  // The view's hand on the robot, from the emulator loop: carried to a world pose; driven as
  // by VEL and RVEL (motors on; 0, 0 only stops); the physics frozen or running again. Each first
  // moves the robot up to `now`.
  void carry(const Pose& world, TimePoint now);
  void drive(int mmPerSecond, int degPerSecond, TimePoint now);
  void setPaused(bool paused, TimePoint now);
  bool paused() const { return paused_; }
  // The wheel speeds as status packets give them (mm/s): standing while paused, though the
  // robot keeps the motion it was commanded for when the physics runs again.
  int leftWheel() const { return paused_ ? 0 : robot_.leftWheel(); }
  int rightWheel() const { return paused_ ? 0 : robot_.rightWheel(); }

  State state() const { return state_; }
  // When the last packet with a good checksum arrived, in any state.
  std::optional<TimePoint> lastValidPacket() const { return lastValid_; }
  const Robot& robot() const { return robot_; }
  const SessionConfig& config() const { return config_; }

  // The log name of a command number in a given state.
  static std::string commandName(State state, std::uint8_t command);
  // The log record of a client packet received in `state`.
  static Record packetRecord(State state, const proto::Bytes& body, bool checksumOk);

 private:
  void handle(const proto::Bytes& body, TimePoint now, Outputs& out);
  void handleConnected(const proto::Command& c, TimePoint now, Outputs& out);
  void logSay(const std::string& text, TimePoint now);
  proto::Bytes configReply() const;
  std::vector<Circle> others() const;
  void answer(Step step, proto::Bytes frame, Outputs& out) const;
  void open(TimePoint now, Outputs& out);
  void integrate(TimePoint now);
  void sendStatus(TimePoint now, Outputs& out);
  bool statusEnabled() const;
  bool noAnswer(Step step) const;
  void logPacket(const proto::Bytes& body, bool checksumOk, TimePoint now);
  void logEvent(TimePoint now, const Record& fields);

  SessionConfig config_;
  EventSink* log_;
  proto::FrameDecoder decoder_{proto::kServerMaxCount};
  Robot robot_;
  State state_ = State::Wait;
  std::optional<TimePoint> last_;  // the robot has been moved up to here
  TimePoint lastPacket_{};         // last valid client packet in the connected state
  TimePoint nextStatus_{};
  TimePoint handshakeFrom_{};  // the link started or the session was closed
  std::optional<TimePoint> lastValid_;
  bool paused_ = false;
  TimePoint::duration period_;    // config_.period in real time
  TimePoint::duration watchdog_;  // config_.watchdog in real time
};

}  // namespace robotsim
