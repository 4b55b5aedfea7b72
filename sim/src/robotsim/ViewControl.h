// What the view may ask of the emulator: commands parsed and checked by the HTTP side
// (ViewServer), carried to the emulator loop, which applies them between two steps.
#pragma once

#include <chrono>
#include <string>

namespace robotsim {

struct ViewCommand {
  enum class Kind { Place, Drive, Pause, Resume, ClearTrails };
  Kind kind = Kind::Pause;
  int robot = -1;                        // Place, Drive: the robot's index K
  double x = 0, y = 0, thDeg = 0;        // Place: world frame, mm, mm, degrees
  double velocity = 0, rotVelocity = 0;  // Drive: mm/s, deg/s (0, 0 stops)
};

struct ViewCommandResult {
  int httpStatus = 200;  // 200 done; 404 no such robot; 409 refused (a client owns the robot,
                         // or the pose is inside a wall); 503 the emulator did not take it in time
  std::string message;   // one line for the page
};

class ViewControl {
 public:
  virtual ~ViewControl() = default;
  // From an HTTP thread: blocks until the emulator loop has applied the command or until
  // `deadline`, whichever comes first.
  virtual ViewCommandResult submit(const ViewCommand& command,
                                   std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace robotsim
