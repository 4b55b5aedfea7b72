/*
 * Brings a robot from an open link to its first status packet by sending the sync commands one
 * after another and waiting for the matching answer to each. A Handshaker serves one attempt:
 * run() drives the steps, exchange() does one request and its answer, and open() starts the
 * session and waits for status. The steps share one reply buffer and one result, and a failing
 * step writes its reason into that result before run() returns it. Status packets in answer to the
 * first step mean that an old session is still alive, which is closed before starting again.
 */
#include "Handshake.h"

#include <string>

#include "Timings.h"

namespace aria_detail {

namespace {

// Stale can come only from the SYNC0 step. For NoAnswer and Failed the error text is already in
// result_; for Stale it is not, because run() may still recover.
enum class StepOutcome { Answered, Stale, NoAnswer, Failed };

// The name is used only in error texts; replyType is compared with the first byte of each received
// packet.
struct Step {
  const char* name;
  std::uint8_t command;
  std::uint8_t replyType;
};

// `err` is read only for a failed read; a connection closed by the peer has no system reason to
// report.
std::string readFailure(Link::Received r, int err, const std::string& where,
                        const char* waitingFor) {
  if (r == Link::Received::Closed) {
    return where + " closed the connection while waiting for " + waitingFor;
  }
  return "reading from " + where + " failed while waiting for " + waitingFor + ": " +
         describeErrno(err);
}

class Handshaker {
 public:
  Handshaker(Link& link, int wakeFd)
      : link_(link), wakeFd_(wakeFd), where_(link.where()), t_(timings()) {}

  // With staleCloses at 2, SYNC0 is tried up to three times: stale, CLOSE, stale, CLOSE, stale,
  // fail. The count is checked before closing, so no CLOSE is sent that would not be followed by
  // another try.
  HandshakeResult run() {
    for (int recovery = 0;; ++recovery) {
      const StepOutcome s0 = exchange({"SYNC0", proto::cmd::SYNC0, proto::cmd::SYNC0});
      if (s0 == StepOutcome::Stale) {
        if (recovery == t_.staleCloses) {
          return fail("the robot at " + where_ +
                      " stays in its old session: status packets instead of the SYNC0 echo "
                      "after " +
                      std::to_string(t_.staleCloses) + " tries to close it");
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
    // A SYNC2 answer that cannot be decoded is not an error: the identity keeps its default values
    // and the handshake goes on.
    if (auto id = proto::decodeSync2Reply(reply_)) result_.identity = *id;
    return open();
  }

 private:
  // Returns the shared result so that a caller can fail and return in one statement.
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
      // Closed without a system error is what Link::send reports when it has no descriptor, so
      // nothing was sent at all; with an error the peer went away during the send.
      fail("the connection to " + where_ + " is not open");
    } else {
      fail("sending to " + where_ + " failed: " + describeErrno(err));
    }
    return false;
  }

  // Returns Answered when a packet of the reply type came; skips everything else.
  StepOutcome exchange(const Step& step) {
    const std::string waitingFor = std::string("the ") + step.name + " answer";
    // Each attempt sends the command again and gets a full new wait, so a silent robot costs
    // stepSends times stepWait, e.g. 3 sends of 1 s each make 3 s.
    for (int attempt = 0; attempt < t_.stepSends; ++attempt) {
      if (!send(step.command)) return StepOutcome::Failed;
      const auto deadline = Clock::now() + t_.stepWait;
      for (;;) {
        int err = 0;
        const auto r = link_.receive(deadline, wakeFd_, reply_, &err);
        if (r == Link::Received::TimedOut) break;
        if (r != Link::Received::Packet) {
          failRead(r, err, waitingFor.c_str());
          return StepOutcome::Failed;
        }
        if (reply_[0] == step.replyType) return StepOutcome::Answered;
        // Only the first step treats status packets as an old session; in the later steps they are
        // skipped like other packets that do not match.
        if (step.command == proto::cmd::SYNC0 && proto::isStatusType(reply_[0])) {
          return StepOutcome::Stale;
        }
        // A server that streams other packets must not hold the step open forever.
        if (Clock::now() >= deadline) break;
      }
    }
    fail(std::string("no answer to ") + step.name + " from " + where_ + " within " +
         describe(t_.stepWait) + " (sent " + std::to_string(t_.stepSends) + " times)");
    return StepOutcome::NoAnswer;
  }

  void failRead(Link::Received r, int err, const char* waitingFor) {
    if (r == Link::Received::Woken) {
      fail("connecting to " + where_ + " was cancelled by a shutdown");
    } else {
      fail(readFailure(r, err, where_, waitingFor));
    }
  }

  // A server still streaming status from an earlier client: CLOSE it, let the stream
  // drain, and start over.
  bool closeStaleSession() {
    // Reads and drops packets until the drain time is over. Running out of time is the expected
    // end here, not a failure; only a closed link, a read error or a shutdown gives up.
    if (!send(proto::cmd::CLOSE)) return false;
    const auto deadline = Clock::now() + t_.staleDrain;
    for (;;) {
      int err = 0;
      const auto r = link_.receive(deadline, wakeFd_, reply_, &err);
      if (r == Link::Received::TimedOut) break;
      if (r != Link::Received::Packet) {
        failRead(r, err, "the old session to end");
        return false;
      }
      if (Clock::now() >= deadline) break;
    }
    // Packets and partial bytes left from the old stream would otherwise be read by the next SYNC0
    // step and look like a stale session again.
    link_.discardReceived();
    return true;
  }

  HandshakeResult& noFirstStatus() {
    return fail("no status packet from " + where_ + " within " + describe(t_.firstStatus) +
                " of OPEN");
  }

  // OPEN gets no answer of its own to wait for: the first packet that decodes as status is the
  // proof that the session runs. Other packets are skipped, but they do not extend the deadline.
  HandshakeResult& open() {
    if (!send(proto::cmd::OPEN) || !send(proto::cmd::PULSE)) return result_;
    const auto deadline = Clock::now() + t_.firstStatus;
    for (;;) {
      int err = 0;
      const auto r = link_.receive(deadline, wakeFd_, reply_, &err);
      if (r == Link::Received::TimedOut) {
        return noFirstStatus();
      }
      if (r != Link::Received::Packet) {
        failRead(r, err, "the first status packet");
        return result_;
      }
      if (auto status = proto::decodeStatus(reply_)) {
        result_.ok = true;
        result_.firstStatus = *status;
        return result_;
      }
      if (Clock::now() >= deadline) {
        return noFirstStatus();
      }
    }
  }

  Link& link_;
  const int wakeFd_;
  const std::string where_;
  // A copy, so the limits used and the limits quoted in the error texts agree throughout one
  // attempt.
  const Timings t_;
  proto::Bytes reply_;
  HandshakeResult result_;
};

}  // namespace

HandshakeResult handshake(Link& link, int wakeFd) { return Handshaker(link, wakeFd).run(); }

}  // namespace aria_detail
