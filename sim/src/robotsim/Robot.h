// The emulated robot: a differential drive with odometry and a ring of 16 sonars, on the
// floor of a World. No I/O and no clock: the caller advances time explicitly.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "arproto/Status.h"
#include "robotsim/World.h"

namespace robotsim {

struct SonarMount {
  double x, y;   // mm from the robot's centre, robot frame
  double angle;  // radians from straight ahead, counter-clockwise
};

class Robot {
 public:
  static constexpr double kTrackMm = 330.0;  // distance between the wheels
  static constexpr int kSonarCount = 16;
  static constexpr int kReadingsPerPacket = 4;
  static constexpr std::uint16_t kNoEcho = 5000;
  // Commands beyond what a small robot can do are saturated.
  static constexpr int kMaxTransVel = 2000;  // mm/s
  static constexpr int kMaxRotVel = 360;     // deg/s
  static constexpr int kMaxTransAcc = 5000;  // mm/s^2
  static constexpr std::uint8_t kBatteryDeciVolts = 130;
  // STALL AND BUMPERS: both wheels stalled, and all bumpers on the side that hit.
  static constexpr std::uint16_t kStallBits = 0x0101;
  static constexpr std::uint16_t kFrontBumpers = 0xFE00;
  static constexpr std::uint16_t kRearBumpers = 0x00FE;

  // A null world is the default room. Odometry reads 0, 0, 0 at `start`.
  explicit Robot(std::shared_ptr<const World> world = nullptr, Pose start = {});

  // Where sonar `index` sits on the body and where it points.
  static const SonarMount& sonarMount(int index);

  // Fresh robot: at its start pose, everything off.
  void reset();
  // Session start: sonar on, motors disabled, buzzer on. Pose kept.
  void open();
  // Session end: stopped, motors and sonar off, settings back to defaults. Pose kept.
  void close();

  // Any change of the motor state drops the commanded motion, so enabling never lurches.
  void setMotorsEnabled(bool on);
  // Translation and rotation are separate channels: VEL and MOVE command the first, RVEL,
  // HEAD and DHEAD the second; a new command replaces the one of its channel.
  void setTransVel(int mmPerSecond);
  void setRotVel(int degPerSecond);
  void move(int mm);         // relative, along the heading, at up to the maximum speed
  void setHeading(int deg);  // absolute odometric heading
  void turnBy(int deg);      // relative to the current heading
  void setWheels(int leftMmPerSecond, int rightMmPerSecond);  // both channels
  void setMaxTransVel(int mmPerSecond);
  void setMaxRotVel(int degPerSecond);
  // > 0 acceleration, < 0 deceleration (mm/s^2); 0 makes both immediate again (the default).
  void setTransAccel(int mmPerSecond2);
  void stop();     // both channels to zero, decelerating as set
  void stopNow();  // at once
  void resetOdometry();
  // Picked up and set down at `world`, as a carried robot: the odometry carries on from where
  // it read (its origin moves with the robot), a running turn keeps its odometric set-point,
  // and the new pose becomes the one a fresh robot starts at. Stall bits cleared.
  void carry(const Pose& world);
  void setSonar(bool on);
  void setBuzzer(bool on);
  // Held wheels (watchdog) stay still; the commanded motion resumes when released.
  void setHeld(bool held);

  // Moves up to `seconds` on; a wall, an obstacle or one of `others` in the way stops the
  // robot at the contact and sets the stall bits until it next moves.
  void advance(double seconds, std::span<const Circle> others = {});

  // Wheel speeds actually driven (mm/s): zero unless motors enabled and not held.
  int leftWheel() const;
  int rightWheel() const;
  bool moving() const { return leftWheel() != 0 || rightWheel() != 0; }

  // A status packet for the current state; takes the next few sonar readings of the cycle.
  proto::StatusPacket status(std::span<const Circle> others = {});

  // Range (mm) sonar `index` sees from the current pose, capped at kNoEcho.
  std::uint16_t sonarRange(int index, std::span<const Circle> others = {}) const;

  // Odometric pose (unwrapped; wrapped only when reported) and the pose in the world.
  Pose pose() const;
  const Pose& worldPose() const { return pose_; }
  // The world pose where odometry reads 0, 0, 0 (the odometric frame, for the view).
  const Pose& odometryOrigin() const { return odom0_; }
  Circle disc() const { return {{pose_.x, pose_.y}, kRobotRadiusMm}; }
  const World& world() const { return *world_; }

  bool motorsEnabled() const { return motors_; }
  bool sonarOn() const { return sonar_; }
  bool buzzerOn() const { return buzzer_; }
  bool held() const { return held_; }
  bool stalled() const { return stalled_; }
  std::uint16_t stallAndBumpers() const { return stalled_ ? bumps_ : 0; }
  int transVel() const;  // commanded, mm/s (a MOVE's speed while it runs)
  int rotVel() const;    // commanded, deg/s (a turn's speed while it runs)
  int maxTransVel() const { return transMax_; }
  int maxRotVel() const { return rotMax_; }
  int transAccel() const { return transAcc_; }
  int transDecel() const { return transDecel_; }
  // The heading set-point in odometric radians while a HEAD/DHEAD turn runs.
  std::optional<double> headingTarget() const;

 private:
  bool driven() const { return motors_ && !held_; }
  double transTarget() const;  // mm/s the translation channel asks for now
  double rotNow() const;       // rad/s the rotation channel drives now
  void retarget();             // speed changes that are immediate take effect
  void contact(double velocity);

  std::shared_ptr<const World> world_;
  Pose start_;
  Pose pose_;   // in the world
  Pose odom0_;  // world pose where odometry reads zero
  bool motors_ = false;
  bool sonar_ = false;
  bool buzzer_ = true;
  bool held_ = false;
  bool stalled_ = false;
  std::uint16_t bumps_ = 0;
  // Translation channel: a velocity, or the distance of a MOVE still to go.
  double transCmd_ = 0;  // mm/s
  std::optional<double> moveLeft_;
  double speed_ = 0;  // mm/s actually driven (the acceleration model's state)
  // Rotation channel: a velocity, or a heading set-point (world radians).
  double rotCmd_ = 0;  // deg/s
  std::optional<double> headingGoal_;
  int transMax_ = kMaxTransVel;
  int rotMax_ = kMaxRotVel;
  int transAcc_ = 0;  // 0: immediate
  int transDecel_ = 0;
  int nextSonar_ = 0;
};

}  // namespace robotsim
