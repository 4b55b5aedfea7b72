/*
 * Turns a recording into readable lines. showRecording walks the lines in order, applies the
 * filter, sorts each line into a kind and hands packets to commandText, statusText or replyText.
 * The name of a client packet depends on where the session stands, so a Handshake is fed the
 * client's packets as they pass and its state goes into commandText. replyText and Handshake read
 * the first body byte unchecked; showRecording ensures there is one by showing a packet without a
 * body as raw.
 */
#include "robotsim/RecordingText.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "arproto/Status.h"
#include "robotsim/Session.h"

namespace robotsim {
namespace {

// snprintf cuts the result to 159 characters, so names, hex dumps and other text of open length
// are appended by the callers instead of being passed in.
std::string format(const char* fmt, auto... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The unit of each command's integer argument, as the protocol defines it.
const char* unitOf(std::uint8_t command) {
  switch (command) {
    case proto::cmd::VEL:
    case proto::cmd::SETV: return " mm/s";
    case proto::cmd::RVEL:
    case proto::cmd::SETRV: return " deg/s";
    case proto::cmd::HEAD:
    case proto::cmd::DHEAD: return " deg";
    case proto::cmd::MOVE: return " mm";
    case proto::cmd::SETA: return " mm/s2";
    default: return "";
  }
}

// The client's packet, named as in the session it was sent in.
std::string commandText(State state, const proto::Bytes& body) {
  const proto::Command c = proto::decodeCommand(body);
  std::string s = Session::commandName(state, c.number);
  if (s == "unknown") s = "command " + std::to_string(c.number);
  switch (c.arg) {
    case proto::Command::Arg::None: break;
    case proto::Command::Arg::Int:
      // The high byte is the left wheel and the low byte the right, each signed in steps of 20
      // mm/s: 0x0AF6 gives left 10 * 20 = 200 and right -10 * 20 = -200. A negative value goes to
      // the plain number below.
      if (c.number == proto::cmd::VEL2 && c.intValue >= 0) {  // the two bytes as one int
        const auto low = static_cast<std::uint8_t>(c.intValue & 0xFF);
        const auto high = static_cast<std::uint8_t>((c.intValue >> 8) & 0xFF);
        s += format(" left %d right %d mm/s", static_cast<std::int8_t>(high) * 20,
                    static_cast<std::int8_t>(low) * 20);
      } else if (c.number == proto::cmd::ENABLE || c.number == proto::cmd::SONAR ||
                 c.number == proto::cmd::SOUNDTOG) {
        if (c.intValue == 0 || c.intValue == 1) {
          s += c.intValue == 0 ? " off" : " on";
        } else {
          s += ' ';
          s += std::to_string(c.intValue);
        }
      } else {
        // Appended piece by piece: `" " + std::to_string(...)` trips g++ 12's -Wrestrict at -O3
        // (a false report inside std::string).
        s += ' ';
        s += std::to_string(c.intValue);
        s += unitOf(c.number);
      }
      break;
    case proto::Command::Arg::String: s += " \"" + c.text + "\""; break;
    case proto::Command::Arg::Raw:
      // The same two bytes in the order they came, low byte first, so raw[1] is left.
      if (c.number == proto::cmd::VEL2 && c.raw.size() == 2) {
        s += format(" left %d right %d mm/s", static_cast<std::int8_t>(c.raw[1]) * 20,
                    static_cast<std::int8_t>(c.raw[0]) * 20);
      } else {
        s += " [" + hexText(c.raw) + "]";
      }
      break;
  }
  return s;
}

std::string statusText(const proto::StatusPacket& p) {
  std::string s = p.type == proto::kTypeStatusMoving ? "STATUS moving" : "STATUS stopped";
  if (p.type != proto::kTypeStatusMoving && p.type != proto::kTypeStatusStopped) {
    s = format("STATUS 0x%02X", p.type);
  }
  // Odometry is 15 bits that wrap: read as signed, so that a step back from 0 is -1.
  const auto signed15 = [](std::uint16_t v) {
    // Bit 14 is the sign and bit 15 is ignored: 0x7FFF gives 32767 - 32768 = -1, and 0x4000 gives
    // -16384.
    return (v & 0x4000) != 0 ? int(v & 0x7FFF) - 0x8000 : int(v & 0x7FFF);
  };
  // A full turn is 4096 steps, so thPos 1024 is 90.0 degrees.
  const double deg = p.thPos * 360.0 / 4096.0;
  s += format(" x %d mm y %d mm th %.1f deg", signed15(p.xPos), signed15(p.yPos), deg);
  s += format(" vel left %d right %d mm/s", p.leftVel, p.rightVel);
  if (p.rotVel) s += format(" rot %d deg/s", *p.rotVel);
  s += format(" battery %.1f V", p.battery / 10.0);
  s += (p.flags & proto::kFlagMotorsEnabled) != 0 ? " motors on" : " motors off";
  s += (p.flags & proto::kFlagSonarMask) != 0 ? " sonar on" : " sonar off";
  const unsigned sb = p.stallAndBumpers;
  // The low byte has the left stall in bit 0 and the rear bumpers in bits 1 to 7; the high byte
  // has the right stall and the front bumpers in the same layout. 0x0301 reads as both wheels
  // stalled and front bumpers 0x01.
  if ((sb & 0x0001) != 0 || (sb & 0x0100) != 0) {
    s += std::string(" stall") + ((sb & 0x0001) != 0 ? " left" : "") +
         ((sb & 0x0100) != 0 ? " right" : "");
  }
  if (const unsigned front = (sb >> 9) & 0x7F; front != 0)
    s += format(" front bumpers 0x%02X", front);
  if (const unsigned rear = (sb >> 1) & 0x7F; rear != 0) s += format(" rear bumpers 0x%02X", rear);
  if (!p.sonar.empty()) {
    s += " sonar";
    for (const proto::SonarReading& r : p.sonar) s += format(" %u:%u", r.number, r.range);
    s += " mm";
  }
  return s;
}

std::string replyText(const proto::Bytes& body) {
  if (body == proto::Bytes{0}) return "SYNC0 answer";
  if (body == proto::Bytes{1}) return "SYNC1 answer";
  if (body[0] == proto::kTypeSync2Reply) {
    // An identity that does not decode falls through to the hex line at the end, so its bytes are
    // still shown.
    if (const auto id = proto::decodeSync2Reply(body)) {
      return "SYNC2 answer: name \"" + id->name + "\" class \"" + id->robotClass +
             "\" subclass \"" + id->subclass + "\"";
    }
  }
  if (body[0] == 0x20) return format("CONFIG answer (%zu bytes)", body.size());
  return format("packet type 0x%02X (%zu bytes): ", body[0], body.size()) + hexText(body);
}

// The client's side of the handshake, as robot-sim names its packets: SYNC1-numbered is
// OPEN once the identity was answered, and 0..2 are PULSE/OPEN/CLOSE in a session.
class Handshake {
 public:
  State state() const { return state_; }
  void client(const proto::Bytes& body) {
    const std::uint8_t n = body[0];
    // In a session 0 and 1 no longer belong to the handshake, so only CLOSE changes the state.
    // Outside one, SYNC0 restarts the handshake from any step, and a 1 or 2 out of turn is
    // ignored.
    if (state_ == State::Connected) {
      if (n == proto::cmd::CLOSE) state_ = State::Wait;
    } else if (n == 0) {
      state_ = State::Sync0Done;
    } else if (n == 1 && state_ == State::Ready) {
      state_ = State::Connected;
    } else if (n == 1 && state_ == State::Sync0Done) {
      state_ = State::Sync1Done;
    } else if (n == 2 && state_ == State::Sync1Done) {
      state_ = State::Ready;
    }
  }
  void reset() { state_ = State::Wait; }

 private:
  State state_ = State::Wait;
};

}  // namespace

std::size_t showRecording(const Recording& recording, const ShowFilter& filter, std::ostream& out) {
  Handshake handshake;
  std::size_t shown = 0;
  for (const RecordedLine& l : recording.lines) {
    std::string kind, text;
    const char* dir = "   ";
    if (l.isEvent) {
      kind = "event";
      text = "event " + l.event + (l.reason.empty() ? "" : " (" + l.reason + ")");
      if (l.event == "connect") handshake.reset();
    } else {
      const bool c2r = l.dir == Direction::ClientToRobot;
      dir = c2r ? "c2r" : "r2c";
      if (c2r ? !filter.clientToRobot : !filter.robotToClient) continue;
      // A frame has 3 bytes before the body and 2 after it, so 6 is the least size with a body
      // byte to read.
      const proto::Bytes body = l.packet && l.bytes.size() >= 6
                                    ? proto::Bytes(l.bytes.begin() + 3, l.bytes.end() - 2)
                                    : proto::Bytes{};
      if (!l.packet || body.empty()) {
        kind = "raw";
        text = format("RAW %zu bytes, not a packet: ", l.bytes.size()) + hexText(l.bytes);
      } else if (c2r) {
        kind = "command";
        // The name is taken before client() moves the state, because a packet is named by the
        // state it was sent in, not the one it leads to.
        text = commandText(handshake.state(), body);
        handshake.client(body);
      } else if (proto::isStatusType(body[0])) {
        const auto status = proto::decodeStatus(body);
        kind = "status";
        text = status ? statusText(*status) : "STATUS (cut short): " + hexText(body);
      } else {
        kind = "reply";
        text = replyText(body);
      }
    }
    // The kind is checked after the handshake has seen the packet, so the tracked state does not
    // depend on which kinds are shown.
    if (!filter.kinds.empty() && filter.kinds.count(kind) == 0) continue;
    out << format("%12.6f  %s  ", l.t, dir) << text << '\n';
    ++shown;
  }
  return shown;
}

}  // namespace robotsim
