// robot-sim for Foxglove: the Foxglove WebSocket protocol (subprotocol foxglove.websocket.v1)
// over Boost.Beast, publishing what the view's board holds (FoxgloveChannels.h) and, when
// asked for, taking teleop velocities to a ViewControl as the view's drive commands.
//
// Two I/O threads serve every connection asynchronously, as the view's server does. A client
// that reads slower than robot-sim publishes holds at most one message per subscription
// waiting, one being written and the socket's send buffer (kSendBuffer): a newer message
// replaces the one waiting, and the client gets a warning status saying how many were dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "robotsim/ViewBoard.h"
#include "robotsim/ViewControl.h"

namespace robotsim {

class FoxgloveServer {
 public:
  static constexpr int kMaxConnections = 64;  // the next ones are closed as soon as accepted
  static constexpr std::size_t kMaxHeaderBytes = std::size_t{16} * 1024;
  static constexpr std::size_t kMaxClientMessage = std::size_t{64} * 1024;
  // From the connection to the end of the WebSocket handshake.
  static constexpr std::chrono::seconds kHandshakeTime{10};
  // One message written: a client that reads nothing for this long is cut.
  static constexpr std::chrono::seconds kWriteTime{30};
  // The socket's send buffer (the kernel may double it): with the one message waiting per
  // subscription, all that a client that stops reading holds.
  static constexpr std::size_t kSendBuffer = std::size_t{256} * 1024;
  // Answers (statuses) waiting for a client that sends requests and reads nothing.
  static constexpr std::size_t kMaxQueuedAnswers = 256;
  // On stop: how long the close frames may take before the connections are cut.
  static constexpr std::chrono::milliseconds kCloseTime{500};

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;            // 0: the kernel picks
    std::uint16_t viewPort = 0;        // the view's, whose pages' Origin is accepted; 0: none
    std::vector<std::string> origins;  // also accepted, exactly (e.g. https://app.foxglove.dev)
  };

  // Binds and starts serving. `teleop` null: teleop is off; otherwise it takes the drive
  // commands on a thread of the server's own and must outlive this object. Throws
  // std::runtime_error when it cannot listen.
  FoxgloveServer(const Options& options, ViewBoard& board, ViewControl* teleop);
  // Sends every client a close frame, waits for them at most kCloseTime, then cuts what is
  // left and joins the threads.
  ~FoxgloveServer();
  FoxgloveServer(const FoxgloveServer&) = delete;
  FoxgloveServer& operator=(const FoxgloveServer&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace robotsim
