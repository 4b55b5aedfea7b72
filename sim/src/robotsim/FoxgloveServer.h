// robot-sim for Foxglove: the Foxglove WebSocket server (foxws::Server, shared with
// robot-foxglove) publishing what the view's board holds (FoxgloveChannels.h) and, when asked
// for, taking teleop velocities to a ViewControl as the view's drive commands.
//
// A pump thread waits on the board for each new state, makes its messages once for every
// client and hands them to the server; the slow-client rules are foxws::Server's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "robotsim/ViewBoard.h"
#include "robotsim/ViewControl.h"

namespace robotsim {

class FoxgloveServer {
 public:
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
  // Stops the pump, then sends every client a close frame (at most
  // foxws::Server::kCloseTime) and joins the threads.
  ~FoxgloveServer();
  FoxgloveServer(const FoxgloveServer&) = delete;
  FoxgloveServer& operator=(const FoxgloveServer&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace robotsim
