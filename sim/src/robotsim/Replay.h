// robot-sim --replay: a recorded robot served again. The plan is read from the first
// connection of a recording; a ReplaySession plays it to one client (no sockets, time passed
// in, like Session); serveReplay is the socket loop around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "robotsim/EventLog.h"
#include "robotsim/Recording.h"
#include "robotsim/Session.h"
#include "robotsim/ViewBoard.h"

namespace robotsim {

// A client packet, compared by its bytes and shown by its label ("ENABLE 1").
struct ClientCommand {
  proto::Bytes body;
  std::string label;
  // When it was sent, from the client's connection (recorded: from the connect event).
  std::chrono::microseconds at{0};
  bool operator==(const ClientCommand& o) const { return body == o.body; }
};

struct ReplayPlan {
  // The handshake steps the recorded robot answered (a missing answer is replayed as such).
  bool answerSync0 = false;
  bool answerSync1 = false;
  std::optional<proto::Bytes> sync2Reply;  // the recorded frame, identity and all
  // The schedule counts from the client's OPEN when the recording has one, else from the
  // client's connection.
  bool fromOpen = false;
  struct Send {
    std::chrono::microseconds at;
    proto::Bytes bytes;  // a frame or raw bytes, as the robot sent them
  };
  std::vector<Send> sends;
  // The recorded robot closed the link at this time: the replay closes it too. Otherwise the
  // link stays open, silent after the last send, until the client leaves.
  std::optional<std::chrono::microseconds> closeAt;
  std::string ending;                   // how the recorded connection ended, for the report
  std::vector<ClientCommand> expected;  // the client's packets, without PULSEs in session
  std::size_t expectedPulses = 0;
};

// The first connection of the recording (all of it when there is no connect event).
ReplayPlan planReplay(const Recording& recording);

struct ReplayReport {
  std::size_t matched = 0, missing = 0, extra = 0;
  std::size_t pulsesRecorded = 0, pulsesReceived = 0;
  std::vector<std::string> differences;  // the first few, in stream order
  // Matched commands whose time after the previous matched one is not the recorded time
  // (within 200 ms or a fifth of it, whichever is more).
  std::size_t timing = 0;
  // Where the replayed client first differs: its time, the command and its argument, and
  // what was recorded there; empty when it does not.
  std::string firstDifference;
  Record toJson() const;        // the "replay" event's fields
  std::string summary() const;  // one human line
};

// Matches the client's commands against the recording's, in order (longest common
// subsequence), so that one missing command counts once instead of shifting all others;
// then the times between matched commands.
ReplayReport compareCommands(const std::vector<ClientCommand>& expected,
                             const std::vector<ClientCommand>& received);

class ReplaySession {
 public:
  // `plan` and `log` must outlive the session; log may be null.
  ReplaySession(const ReplayPlan& plan, EventSink* log);

  Outputs connect(TimePoint now);
  Outputs receive(std::span<const std::uint8_t> bytes, TimePoint now);
  // What is due by `now`; closing() turns true once the recorded close is due.
  Outputs advance(TimePoint now);
  std::optional<TimePoint> nextDeadline() const;
  bool closing() const { return closing_; }
  ReplayReport report(std::size_t pulsesRecorded) const;

 private:
  void handle(const proto::Bytes& body, TimePoint now, Outputs& out);
  void logPacket(const proto::Bytes& body, bool checksumOk, TimePoint now);
  void logEvent(TimePoint now, const Record& fields);

  const ReplayPlan& plan_;
  EventSink* log_;
  proto::FrameDecoder decoder_{proto::kServerMaxCount};
  State state_ = State::Wait;
  std::optional<TimePoint> base_;  // the schedule's zero, once known
  std::size_t next_ = 0;           // the next send of the plan
  bool closing_ = false;
  std::vector<ClientCommand> received_;
  std::size_t pulses_ = 0;
  TimePoint connected_{};
};

// Serves the recording on host:port to one client after another (each gets the whole
// replay and a report: a "replay" log event and a line on standard error) until `stopFd`
// becomes readable, logging to `logPath` (none if empty) as robot-sim's --log does. Prints
// what robot-sim prints when it listens. Returns the exit status: 2 for a recording that
// cannot be replayed or an address that does not resolve. With a `board` (--view, served at
// `viewUrl`) the replayed robot is drawn as its status packets go out.
int serveReplay(const std::string& recordingPath, const std::string& host, int port,
                const std::string& logPath, TimePoint start, int stopFd, ViewBoard* board = nullptr,
                const std::string& viewUrl = {});

}  // namespace robotsim
