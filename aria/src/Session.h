// The robot session above the packet code: reading packets off a link with deadlines,
// the connection handshake, and the robot state kept from status packets.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "Link.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"

namespace aria_detail {

class PacketReader {
 public:
  enum class Result { Packet, TimedOut, Woken, Closed, Error };

  PacketReader(Link& link, int wakeFd) : link_(link), wakeFd_(wakeFd) {}

  // The next valid packet received before `deadline`. Woken when the wake descriptor is
  // readable; Closed at end of stream; Error with errno in *sysError.
  Result next(Clock::time_point deadline, proto::Bytes& body, int* sysError);
  void discard();

 private:
  Link& link_;
  int wakeFd_;
  proto::FrameDecoder decoder_;
  std::deque<proto::Bytes> queue_;
  std::vector<proto::Bytes> scratch_;
};

struct HandshakeResult {
  bool ok = false;
  std::string error;  // why it failed, one sentence without a final period
  proto::RobotIdentity identity;
  proto::StatusPacket firstStatus;
};

// The connection handshake: SYNC0, SYNC1, SYNC2, OPEN, then the first status packet.
// Every step waits at most 1 s and is sent at most 3 times; a server still in an old
// session is sent CLOSE and tried again, at most twice; the first status packet must come
// within 2 s of OPEN.
HandshakeResult handshake(Link& link, PacketReader& reader);

// Robot state from the status stream.
struct RobotState {
  double xMm = 0, yMm = 0;  // integrated from the wrapping 15-bit odometry
  double thetaRad = 0;
  int leftVel = 0, rightVel = 0;  // mm/s
  std::uint16_t flags = 0;
  std::uint8_t battery = 0;
  std::uint64_t statusPackets = 0;
  std::optional<proto::StatusPacket> last;

  void update(const proto::StatusPacket& s);
};

}  // namespace aria_detail
