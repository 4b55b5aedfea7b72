// robot-sim --replay with --view: the recorded robot drawn as its replayed status packets say
// (its odometry from the world's origin), published to the view's board as they go out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "arproto/FrameDecoder.h"
#include "robotsim/Session.h"
#include "robotsim/ViewBoard.h"

namespace robotsim {

class ReplayView {
 public:
  // `board` must outlive this.
  ReplayView(ViewBoard& board, TimePoint start, std::string name);
  void setPort(std::uint16_t port) { robot_.port = port; }
  // A client came or went; what the robot sends it.
  void connected(const std::string& peer, TimePoint now);
  void left(TimePoint now);
  void sent(const Outputs& outputs, TimePoint now);

 private:
  void status(const proto::Bytes& body);
  void publish(TimePoint now);

  ViewBoard& board_;
  TimePoint start_;
  RobotView robot_;
  proto::FrameDecoder decoder_{proto::kMaxCount};
  std::optional<std::array<std::uint16_t, 2>> odometry_;  // the last packet's x, y
  std::array<int, 16> sonar_{};
};

}  // namespace robotsim
