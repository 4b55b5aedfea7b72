// The connection handshake over a link: SYNC0, SYNC1, SYNC2, OPEN, then the first status
// packet.
#pragma once

#include <string>

#include "Link.h"
#include "arproto/Status.h"

namespace aria_detail {

struct HandshakeResult {
  bool ok = false;
  std::string error;  // why it failed, one sentence without a final period
  proto::RobotIdentity identity;
  proto::StatusPacket firstStatus;
};

// Every step waits at most Timings::stepWait (1 s) and is sent at most stepSends (3) times;
// a server still in an old session is sent CLOSE and tried again, at most staleCloses (2)
// times; the first status packet must come within firstStatus (2 s) of OPEN. `wakeFd`
// readable cancels the attempt (a shutdown).
HandshakeResult handshake(Link& link, int wakeFd);

}  // namespace aria_detail
