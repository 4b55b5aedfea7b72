// testsupport: a raw client of the robot protocol, for talking to robot-sim byte by byte.
// Every read takes a Deadline and returns nullopt when it passes or the stream ends.
//
//   TcpClient::connect(port, deadline, host = "127.0.0.1") -> optional<TcpClient>
//   TcpClient::adopt(fd)                  the same over an open descriptor that is not a socket
//                                         (a pseudo-terminal's master side); takes it over
//     send(bytes)                         writes all of them; false on error
//     shutdownWrite()                     half-close: the emulator sees the end of the stream
//     readExactly(n, deadline)            n raw bytes, or nullopt (stream ended or deadline);
//                                         the packet readers consume all bytes received so far
//     readPacket(deadline)                next valid packet body (type byte first); garbage and
//                                         bad checksums skipped (see decoder().stats())
//     readPacketOfType(type, deadline)    next packet of that type, others skipped
//     readStatus(deadline)                next status packet (types 0x30..0x3F), decoded
//     readStatusUntil(pred, deadline)     next status packet for which pred is true
//     readPacketsUntilEnd(deadline)       every packet up to the end of the stream; nullopt
//                                         if the stream does not end by the deadline
//     handshake(deadline)                 SYNC0, SYNC1, SYNC2 (each awaited), OPEN, PULSE, then
//                                         the first status packet; returns the SYNC2 identity
//     endOfStream()                       the server closed the stream
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "testsupport/Process.h"

namespace testsupport {

class TcpClient {
 public:
  static std::optional<TcpClient> connect(std::uint16_t port, Deadline deadline = after(),
                                          const std::string& host = "127.0.0.1");
  static TcpClient adopt(int fd);
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  int fd() const { return fd_; }
  bool send(std::span<const std::uint8_t> bytes);
  void shutdownWrite();
  std::optional<proto::Bytes> readExactly(std::size_t n, Deadline deadline);
  std::optional<proto::Bytes> readPacket(Deadline deadline);
  std::optional<proto::Bytes> readPacketOfType(std::uint8_t type, Deadline deadline);
  std::optional<proto::StatusPacket> readStatus(Deadline deadline);
  std::optional<proto::StatusPacket> readStatusUntil(
      const std::function<bool(const proto::StatusPacket&)>& pred, Deadline deadline);
  std::optional<std::vector<proto::Bytes>> readPacketsUntilEnd(Deadline deadline);
  std::optional<proto::RobotIdentity> handshake(Deadline deadline = after());
  bool endOfStream() const { return eof_; }
  const proto::FrameDecoder& decoder() const { return decoder_; }

 private:
  explicit TcpClient(int fd, bool socket = true) : fd_(fd), socket_(socket) {}
  // Reads what is available (waiting until the deadline for something); false at the
  // deadline or the end of the stream.
  bool fill(Deadline deadline);

  int fd_ = -1;
  bool socket_ = true;  // send()/recv(); otherwise write()/read()
  bool eof_ = false;
  proto::Bytes raw_;                 // bytes not yet taken by readExactly
  std::vector<proto::Bytes> ready_;  // decoded packets not yet returned
  std::size_t readyPos_ = 0;
  proto::FrameDecoder decoder_{proto::kMaxCount};
};

}  // namespace testsupport
