// The emulated robot: a differential drive with odometry and a ring of 16 sonars in a
// rectangular room. No I/O and no clock: the caller advances time explicitly.
#pragma once

#include <array>
#include <cstdint>

#include "arproto/Status.h"

namespace robotsim {

// Odometric pose: mm, mm, radians counter-clockwise (unwrapped; wrapped only when reported).
struct Pose {
  double x = 0, y = 0, th = 0;
};

// Walls of the room, in the odometric frame (mm). The robot starts at the origin inside it.
struct Room {
  double minX = -3000, maxX = 3000, minY = -2000, maxY = 2000;
};

// Whatever else in the world a sonar ray can hit besides the room's walls (other robots).
// Rays are given in the asking robot's odometric frame, direction of unit length.
class Obstacles {
 public:
  virtual ~Obstacles() = default;
  // Distance (mm) along the ray to the nearest hit; infinity for none.
  virtual double range(double x, double y, double dx, double dy) const = 0;
};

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
  static constexpr std::uint8_t kBatteryDeciVolts = 130;
  static constexpr double kRadiusMm = 210.0;  // the body as others' sonars see it

  // `obstacles` may be null; it must outlive the robot.
  explicit Robot(Room room = {}, const Obstacles* obstacles = nullptr);

  static const SonarMount& sonarMount(int index);

  // Fresh robot: at the origin, everything off.
  void reset();
  // Session start: sonar on, motors disabled, buzzer on. Pose kept.
  void open();
  // Session end: stopped, motors and sonar off, settings back to defaults. Pose kept.
  void close();

  // Any change of the motor state drops the commanded motion, so enabling never lurches.
  void setMotorsEnabled(bool on);
  void setTransVel(int mmPerSecond);
  void setRotVel(int degPerSecond);
  void stop();
  void resetOdometry();
  void setSonar(bool on);
  void setBuzzer(bool on);
  // Held wheels (watchdog) stay still; the commanded motion resumes when released.
  void setHeld(bool held);

  void advance(double seconds);

  // Wheel speeds actually driven (mm/s): zero unless motors enabled and not held.
  int leftWheel() const;
  int rightWheel() const;
  bool moving() const { return leftWheel() != 0 || rightWheel() != 0; }

  // A status packet for the current state; takes the next few sonar readings of the cycle.
  proto::StatusPacket status();

  // Range (mm) sonar `index` sees from the current pose, capped at kNoEcho.
  std::uint16_t sonarRange(int index) const;

  const Pose& pose() const { return pose_; }
  bool motorsEnabled() const { return motors_; }
  bool sonarOn() const { return sonar_; }
  bool buzzerOn() const { return buzzer_; }
  bool held() const { return held_; }
  int transVel() const { return transVel_; }
  int rotVel() const { return rotVel_; }

 private:
  double effectiveTrans() const;  // mm/s
  double effectiveRot() const;    // rad/s

  Room room_;
  const Obstacles* obstacles_;
  Pose pose_;
  bool motors_ = false;
  bool sonar_ = false;
  bool buzzer_ = true;
  bool held_ = false;
  int transVel_ = 0;  // commanded, mm/s
  int rotVel_ = 0;    // commanded, deg/s
  int nextSonar_ = 0;
};

}  // namespace robotsim
