// follow-path: drives the way-points of a path file (robot-path's format: the section length,
// then x y pairs in metres) with the library's path follower, and says how it ended.
//
//   follow-path FILE [HOST [PORT [SCALE]]]
//   e.g. follow-path examples/datos.txt 127.0.0.1 8101 0.3
//
// The way-points are in the robot's odometric frame, from where it stands when it connects,
// multiplied by SCALE (default 1). Ctrl-C or SIGTERM sends CLOSE (Aria::init), which stops it.
#include <Aria.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: follow-path FILE [HOST [PORT [SCALE]]]\n");
    return 2;
  }
  const char* host = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? std::atoi(argv[3]) : 8101;
  const double scale = argc > 4 ? std::atof(argv[4]) : 1.0;

  std::ifstream file(argv[1]);
  double section = 0, x = 0, y = 0;
  if (!(file >> section)) {
    std::fprintf(stderr, "follow-path: %s: no section length on its first line\n", argv[1]);
    return 1;
  }
  std::vector<ArPathPoint> points;
  while (file >> x >> y) points.push_back({x * 1000 * scale, y * 1000 * scale});
  if (points.empty() || !file.eof()) {
    std::fprintf(stderr, "follow-path: %s: expected way-points, x y in metres\n", argv[1]);
    return 1;
  }

  Aria::init();  // Ctrl-C, SIGTERM: CLOSE to the robot, then exit
  ArTcpConnection connection;
  if (const int status = connection.open(host, port); status != ArTcpConnection::OPEN_OK) {
    std::fprintf(stderr, "follow-path: %s\n", connection.getOpenMessage(status));
    return 1;
  }
  ArRobot robot("follow-path");
  robot.setDeviceConnection(&connection);
  if (!robot.blockingConnect()) return 1;  // the library said why on standard error
  robot.runAsync(true);
  robot.enableMotors(true);
  const ArRobotStatus start = robot.getStatus();
  for (ArPathPoint& p : points) {
    p.x += start.x;
    p.y += start.y;
  }
  if (!robot.followPath(points)) {
    std::fprintf(stderr, "follow-path: the path was refused\n");
    return 1;
  }
  const ArMotionResult result = robot.waitForMotion(10 * 60 * 1000);
  const ArRobotStatus end = robot.getStatus();
  std::printf("%s at x %.0f mm, y %.0f mm after %zu way-points\n",
              ArRobot::motionResultName(result), end.x, end.y, points.size());
  robot.stopRunning(true);  // CLOSE
  return result == ArMotionResult::Reached ? 0 : 1;
}
