// Socket helpers shared by robot-sim's robots, its replay server and robot-record.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace robotsim {

// A non-blocking, close-on-exec TCP socket listening on host:port (SO_REUSEADDR, 0: the
// kernel picks). Throws BadAddress (Server.h) for a host that does not resolve and
// std::runtime_error when it cannot be bound.
int listenTcp(const std::string& host, int port);
// The port a socket is bound to.
std::uint16_t boundPort(int fd);
// "HOST:PORT" ("[HOST]:PORT" for IPv6), numeric.
std::string describePeer(const sockaddr_storage& addr);

}  // namespace robotsim
