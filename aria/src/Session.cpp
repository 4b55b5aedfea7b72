/*
 * Turns bytes from a robot link into packets, uses those packets to open a session, and folds
 * status packets into a running robot state. PacketReader queues whatever the decoder completes
 * and hands out one packet per call. Handshaker sends the sync commands over the link and takes
 * the replies from that same reader, collecting its outcome in one result object. Packets still
 * queued when the handshake ends stay in the reader for the caller's next read. RobotState::update
 * must see packets in arrival order, because each position step is measured from the packet
 * before.
 */
#include "Session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <numbers>

namespace aria_detail {

using namespace std::chrono_literals;

PacketReader::Result PacketReader::next(Clock::time_point deadline, proto::Bytes& body,
                                        int* sysError) {
  for (;;) {
    // One recv can complete several packets, so the queue is served first, even when the deadline
    // has passed, the wake descriptor is readable or the link has closed.
    if (!queue_.empty()) {
      body = std::move(queue_.front());
      queue_.pop_front();
      return Result::Packet;
    }
    const int fd = link_.fd();
    if (fd < 0) return Result::Closed;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = ::poll(p, 2, pollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      if (sysError) *sysError = errno;
      return Result::Error;
    }
    // Nothing reads the wake descriptor here, so it stays readable and later calls also return
    // Woken once the queue is empty. Testing it before the data lets a shutdown win over a busy
    // link.
    if (p[1].revents & POLLIN) return Result::Woken;
    if (rc == 0) return Result::TimedOut;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return Result::Closed;
      if (n < 0) {
        // Readiness from poll is only a hint; if the bytes are not there after all, wait again
        // with what is left of the deadline.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (sysError) *sysError = errno;
        return errno == ECONNRESET ? Result::Closed : Result::Error;
      }
      scratch_.clear();
      decoder_.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), scratch_);
      for (auto& packet : scratch_) queue_.push_back(std::move(packet));
    }
    // Bytes that never complete a packet would keep poll returning early, so the deadline is
    // checked here too. Packets just queued are still delivered on the next pass.
    if (Clock::now() >= deadline && queue_.empty()) return Result::TimedOut;
  }
}

void PacketReader::discard() {
  queue_.clear();
  decoder_.reset();
}

namespace {

// For NoAnswer and Failed the error text is already in the result; for Stale it is not, so run()
// must either recover or set it.
enum class StepOutcome { Answered, Stale, NoAnswer, Failed };

struct Step {
  const char* name;
  std::uint8_t command;
  std::uint8_t replyType;
};

std::string readFailure(PacketReader::Result r, int err, const std::string& where,
                        const char* waitingFor) {
  if (r == PacketReader::Result::Closed) {
    return where + " closed the connection while waiting for " + waitingFor;
  }
  return "reading from " + where + " failed while waiting for " + waitingFor + ": " +
         describeErrno(err);
}

class Handshaker {
 public:
  Handshaker(Link& link, PacketReader& reader)
      : link_(link), reader_(reader), where_(link.where()) {}

  HandshakeResult run() {
    constexpr int kRecoveries = 2;
    for (int recovery = 0;; ++recovery) {
      const StepOutcome s0 = exchange({"SYNC0", proto::cmd::SYNC0, proto::cmd::SYNC0});
      if (s0 == StepOutcome::Stale) {
        // Stale answers at recovery 0 and 1 each lead to a CLOSE and a fresh SYNC0; a third one,
        // at recovery 2, gives up.
        if (recovery == kRecoveries) {
          return fail("the robot at " + where_ +
                      " stays in its old session: status packets instead of the SYNC0 echo "
                      "after " +
                      std::to_string(kRecoveries) + " tries to close it");
        }
        if (!closeStaleSession()) return result_;
        continue;
      }
      if (s0 != StepOutcome::Answered) return result_;
      break;
    }
    if (exchange({"SYNC1", proto::cmd::SYNC1, proto::cmd::SYNC1}) != StepOutcome::Answered) {
      return result_;
    }
    if (exchange({"SYNC2", proto::cmd::SYNC2, proto::kTypeSync2Reply}) != StepOutcome::Answered) {
      return result_;
    }
    // The reply buffer still holds the SYNC2 answer, and the next read overwrites it. An answer
    // that cannot be decoded leaves the identity at its defaults and does not fail the handshake.
    if (auto id = proto::decodeSync2Reply(reply_)) result_.identity = *id;
    return open();
  }

 private:
  HandshakeResult& fail(std::string why) {
    result_.ok = false;
    result_.error = std::move(why);
    return result_;
  }

  bool send(std::uint8_t command) {
    int err = 0;
    const IoStatus s = link_.send(proto::encodeCommand(command), &err);
    if (s == IoStatus::Ok) return true;
    if (s == IoStatus::TimedOut) {
      fail("sending to " + where_ + " timed out");
    } else if (s == IoStatus::Closed && err == 0) {
      fail("the connection to " + where_ + " is not open");
    } else {
      fail("sending to " + where_ + " failed: " + describeErrno(err));
    }
    return false;
  }

  // Returns Answered when a packet of the reply type came; skips everything else.
  StepOutcome exchange(const Step& step) {
    constexpr int kSends = 3;
    const std::string waitingFor = std::string("the ") + step.name + " answer";
    for (int attempt = 0; attempt < kSends; ++attempt) {
      if (!send(step.command)) return StepOutcome::Failed;
      // Each send gets its own second, so a silent robot costs about 3 s per step. A late answer
      // to an earlier send counts for the current one.
      const auto deadline = Clock::now() + 1s;
      for (;;) {
        int err = 0;
        const auto r = reader_.next(deadline, reply_, &err);
        if (r == PacketReader::Result::TimedOut) break;
        if (r != PacketReader::Result::Packet) {
          failRead(r, err, waitingFor.c_str());
          return StepOutcome::Failed;
        }
        if (reply_[0] == step.replyType) return StepOutcome::Answered;
        // Only SYNC0 treats status packets as an old session; the later steps skip them like any
        // other unexpected type.
        if (step.command == proto::cmd::SYNC0 && proto::isStatusType(reply_[0])) {
          return StepOutcome::Stale;
        }
        // A server that streams other packets must not hold the step open forever.
        if (Clock::now() >= deadline) break;
      }
    }
    fail(std::string("no answer to ") + step.name + " from " + where_ + " within 1 s (sent " +
         std::to_string(kSends) + " times)");
    return StepOutcome::NoAnswer;
  }

  void failRead(PacketReader::Result r, int err, const char* waitingFor) {
    if (r == PacketReader::Result::Woken) {
      fail("connecting to " + where_ + " was cancelled by a shutdown");
    } else {
      fail(readFailure(r, err, where_, waitingFor));
    }
  }

  // A server still streaming status from an earlier client: CLOSE it, let the stream
  // drain, and start over.
  bool closeStaleSession() {
    if (!send(proto::cmd::CLOSE)) return false;
    const auto deadline = Clock::now() + 300ms;
    for (;;) {
      int err = 0;
      const auto r = reader_.next(deadline, reply_, &err);
      if (r == PacketReader::Result::TimedOut) break;
      if (r != PacketReader::Result::Packet) {
        failRead(r, err, "the old session to end");
        return false;
      }
      if (Clock::now() >= deadline) break;
    }
    // Status packets left in the queue, or half a frame in the decoder, would make the next SYNC0
    // look stale again.
    reader_.discard();
    return true;
  }

  HandshakeResult& open() {
    if (!send(proto::cmd::OPEN) || !send(proto::cmd::PULSE)) return result_;
    const auto deadline = Clock::now() + 2s;
    for (;;) {
      int err = 0;
      const auto r = reader_.next(deadline, reply_, &err);
      if (r == PacketReader::Result::TimedOut) {
        return fail("no status packet from " + where_ + " within 2 s of OPEN");
      }
      if (r != PacketReader::Result::Packet) {
        failRead(r, err, "the first status packet");
        return result_;
      }
      if (auto status = proto::decodeStatus(reply_)) {
        result_.ok = true;
        result_.firstStatus = *status;
        return result_;
      }
      // The reader hands out queued packets even past the deadline, so a stream of other packets
      // must be cut off here.
      if (Clock::now() >= deadline) {
        return fail("no status packet from " + where_ + " within 2 s of OPEN");
      }
    }
  }

  Link& link_;
  PacketReader& reader_;
  const std::string where_;
  proto::Bytes reply_;
  HandshakeResult result_;
};

}  // namespace

HandshakeResult handshake(Link& link, PacketReader& reader) {
  // The result is copied out of the temporary Handshaker before that object is destroyed.
  return Handshaker(link, reader).run();
}

namespace {

// A 15-bit odometry value as the robot wraps it: the upper half of the range is negative.
int signed15(std::uint16_t v) { return v >= 0x4000 ? v - 0x8000 : v; }

// 4096 units per turn, to radians in (-pi, pi] whatever range the firmware sends.
double headingRad(std::int16_t th) {
  // The remainder keeps the sign of th, so t starts within -4095 to 4095 and one correction is
  // enough: 3072 becomes -1024, a quarter turn negative, and -2048 becomes 2048, which is +pi.
  int t = th % 4096;
  if (t > 2048) t -= 4096;
  if (t <= -2048) t += 4096;
  return t * (2 * std::numbers::pi / 4096.0);
}

}  // namespace

void RobotState::update(const proto::StatusPacket& s) {
  if (last) {
    xMm += proto::odometryDelta(last->xPos, s.xPos);
    yMm += proto::odometryDelta(last->yPos, s.yPos);
  } else {
    // With no earlier packet to measure from, the raw value sets the start: 0x7FFF reads as -1,
    // not 32767.
    xMm = signed15(s.xPos);
    yMm = signed15(s.yPos);
  }
  thetaRad = headingRad(s.thPos);
  for (const proto::SonarReading& r : s.sonar) {
    if (r.number >= kMaxSonars) continue;
    sonarRange[r.number] = r.range;
    sonarCount = std::max(sonarCount, r.number + 1);
  }
  leftVel = s.leftVel;
  rightVel = s.rightVel;
  flags = s.flags;
  battery = s.battery;
  ++statusPackets;
  // Stored last, since the position steps above need the previous packet.
  last = s;
}

}  // namespace aria_detail
