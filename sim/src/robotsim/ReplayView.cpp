/*
 * Turns the bytes of a replayed robot into view snapshots. sent() feeds them through the frame
 * decoder, status() folds each decoded status packet into robot_, and the result is published once
 * per call, however many packets it held. connected() clears pose, odometry and decoder together,
 * so no half frame or old counter leaks into the next client's replay, while left() keeps the last
 * pose on show and only zeroes the wheel speeds.
 */
#include "robotsim/ReplayView.h"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "arproto/Status.h"

namespace robotsim {

ReplayView::ReplayView(ViewBoard& board, TimePoint start, std::string name)
    : board_(board), start_(start) {
  robot_.name = std::move(name);
  robot_.session = "wait";
  sonar_.fill(5000);  // no echo yet
  publish(start);
}

void ReplayView::connected(const std::string& peer, TimePoint now) {
  robot_.connected = true;
  robot_.peer = peer;
  robot_.session = "open";
  robot_.x = robot_.y = robot_.th = 0;  // each client gets the recording from its start
  odometry_.reset();
  decoder_.reset();
  publish(now);
}

void ReplayView::left(TimePoint now) {
  robot_.connected = false;
  robot_.peer.clear();
  robot_.session = "wait";
  robot_.leftVelocity = robot_.rightVelocity = 0;
  publish(now);
}

void ReplayView::sent(const Outputs& outputs, TimePoint now) {
  bool changed = false;
  std::vector<proto::Bytes> bodies;
  for (const Output& o : outputs) {
    decoder_.feed(o.bytes, bodies);
    for (const proto::Bytes& body : bodies) {
      if (!body.empty() && proto::isStatusType(body[0])) {
        status(body);
        changed = true;
      }
    }
    bodies.clear();
  }
  if (changed) publish(now);
}

void ReplayView::status(const proto::Bytes& body) {
  const auto s = proto::decodeStatus(body);
  if (!s) return;
  // Unwrapped across the 15-bit wrap, as a client integrates it.
  const std::array<std::uint16_t, 2> now = {s->xPos, s->yPos};
  // Without an earlier packet the counters count from 0, so a first xPos of 100 puts x at 100.
  const std::array<std::uint16_t, 2> before = odometry_.value_or(std::array<std::uint16_t, 2>{});
  robot_.x += proto::odometryDelta(before[0], now[0]);
  robot_.y += proto::odometryDelta(before[1], now[1]);
  odometry_ = now;
  // Wraps the angle to at most half a turn either way: 3072 units, 270 degrees, becomes -90.
  robot_.th = std::remainder(s->thPos * 2 * std::numbers::pi / 4096.0, 2 * std::numbers::pi);
  robot_.leftVelocity = s->leftVel;
  robot_.rightVelocity = s->rightVel;
  robot_.battery = s->battery / 10.0;
  robot_.motors = (s->flags & proto::kFlagMotorsEnabled) != 0;
  robot_.sonar = (s->flags & proto::kFlagSonarMask) != 0;
  robot_.stallBits = s->stallAndBumpers;
  robot_.stall = (s->stallAndBumpers & 0x0101) != 0;
  for (const proto::SonarReading& r : s->sonar) {
    // A packet may carry only some sonars, so the others keep their last range; numbers past 15
    // are ignored.
    if (r.number < sonar_.size()) sonar_[r.number] = r.range;
  }
  robot_.sonarRange.assign(sonar_.begin(), sonar_.end());
  if (!robot_.sonar) robot_.sonarRange.clear();
  ++robot_.statusPackets;
}

void ReplayView::publish(TimePoint now) {
  ViewSnapshot snap;
  snap.t = std::chrono::duration<double>(now - start_).count();
  snap.robots = {robot_};
  board_.publish(std::move(snap));
}

}  // namespace robotsim
