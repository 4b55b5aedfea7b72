// aria::connect and aria::connectSerial: the classic five calls (open, ArRobot,
// setDeviceConnection, blockingConnect, runAsync) as one, with the failure as an exception.
#include <memory>
#include <string>
#include <utility>

#include "Aria.h"
#include "RobotCycle.h"

namespace aria {

ConnectError::ConnectError(ConnectErrorKind kind, const std::string& what)
    : std::runtime_error(what), kind_(kind) {}

ConnectErrorKind ConnectError::kind() const noexcept { return kind_; }

namespace {

ConnectErrorKind tcpKind(int status) {
  switch (status) {
    case ArTcpConnection::OPEN_CON_REFUSED: return ConnectErrorKind::Refused;
    case ArTcpConnection::OPEN_TIMED_OUT: return ConnectErrorKind::TimedOut;
    case ArTcpConnection::OPEN_BAD_HOST: return ConnectErrorKind::HostNotFound;
    default: return ConnectErrorKind::Other;
  }
}

// The handshake on an open link, then the cycle; the robot takes the link with it.
std::unique_ptr<ArRobot> start(std::unique_ptr<ArDeviceConnection> connection, int motionTimeoutMs,
                               const char* name) {
  auto robot = std::make_unique<ArRobot>(name);
  aria_detail::RobotImpl* impl = aria_detail::Access::impl(robot.get());
  robot->setDeviceConnection(connection.get());
  impl->own(std::move(connection));
  // Set before the cycle starts, so that no first command goes out unguarded.
  robot->setMotionTimeout(motionTimeoutMs);
  // The failure goes to the exception, not to the log as well.
  if (!impl->blockingConnect(false)) {
    auto [kind, why] = impl->lastConnectError();
    throw ConnectError(kind, why);
  }
  robot->runAsync(true);
  return robot;
}

}  // namespace

std::unique_ptr<ArRobot> connect(const char* host, int port, int motionTimeoutMs,
                                 const char* name) {
  auto tcp = std::make_unique<ArTcpConnection>();
  const int status = tcp->open(host ? host : "", port);
  if (status != ArTcpConnection::OPEN_OK) {
    throw ConnectError(tcpKind(status), tcp->getOpenMessage(status));
  }
  return start(std::move(tcp), motionTimeoutMs, name);
}

std::unique_ptr<ArRobot> connectSerial(const char* device, int baud, int motionTimeoutMs,
                                       const char* name) {
  auto serial = std::make_unique<ArSerialConnection>();
  const int status = serial->open(device, baud);
  if (status != ArSerialConnection::OPEN_OK) {
    throw ConnectError(ConnectErrorKind::Serial, serial->getOpenMessage(status));
  }
  return start(std::move(serial), motionTimeoutMs, name);
}

}  // namespace aria
