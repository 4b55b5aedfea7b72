// Motions that finish, goTo and followPath, judged by robot-sim's true pose (its view's
// GET /api/state, world frame; every world here starts the robot at 0, 0 facing +x, so the
// odometric frame is the world's).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Aria.h"
#include "Helpers.h"
#include "PathFollower.h"
#include "testsupport/Http.h"
#include "testsupport/Sim.h"

using testsupport::Json;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kWait = 30000;  // ms: generous, for a loaded machine

const std::string kOffice = std::string(testsupport::kWorldsDir) + "/office.json";
const std::string kCorridor = std::string(testsupport::kWorldsDir) + "/corridor.json";

double radians(double deg) { return deg * kPi / 180; }
double angleBetween(double a, double b) { return std::abs(std::remainder(a - b, 2 * kPi)); }

// Rows print as their names.
template <class Row>
void printRow(const Row& row, std::ostream* os) {
  *os << row.name;
}

// robot-sim with its view on a port of its own, and a robot connected to it.
struct World {
  // world: a world file, or empty for robot-sim's default room
  explicit World(const std::string& world, std::vector<std::string> extra = {})
      : sim(args(world, std::move(extra))) {
    const std::string mark = "view on http://127.0.0.1:";
    sim.process().waitUntil([&] {
      const std::string& err = sim.process().err();
      const auto at = err.find(mark);
      if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
      view = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + mark.size()));
      return true;
    });
  }
  static std::vector<std::string> args(const std::string& world, std::vector<std::string> extra) {
    std::vector<std::string> a{"--view", "0"};
    if (!world.empty()) a.insert(a.end(), {"--world", world});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  bool connect() {
    if (connection.open("127.0.0.1", sim.port()) != 0) return false;
    if (!robot.setDeviceConnection(&connection) || !robot.blockingConnect()) return false;
    robot.runAsync(true);
    return robot.enableMotors(true);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(view); }
  Json fetchState() {
    const auto reply = testsupport::httpRequest(view, "GET", "/api/state", {host()});
    if (!reply || reply->status != 200) throw std::runtime_error("no state from the view");
    return Json::parse(reply->body);
  }
  // Robot 0 as of a state published after the call began: the view publishes 20 a second, and
  // one published before a stall can be a whole tick of full-speed travel short of the wall.
  Json state() {
    const double t0 = fetchState()["t"].get<double>();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Json s = fetchState();
      if (s["t"].get<double>() > t0) return s["robots"][0];
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no new state");
      std::this_thread::sleep_for(5ms);  // no event to wait on: the next state is <= 50 ms away
    }
  }
  bool post(const std::string& path) {
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(view);
    const auto reply = testsupport::httpRequest(
        view, "POST", path, {host(), origin, "Content-Type: application/json"}, "{}");
    return reply && reply->status == 200;
  }
  // Until the true pose has moved `mm` from the start.
  bool waitTravelled(double mm) {
    return robot.waitUntil([&](const ArRobotStatus& s) { return std::hypot(s.x, s.y) >= mm; },
                           kWait);
  }

  Sim sim;
  std::uint16_t view = 0;
  ArTcpConnection connection;
  ArRobot robot{"motion"};
};

// ---- the obstacle stop's view of the ring, on readings made here ----

struct SonarCase {
  const char* name;
  int sonar;             // of robot-sim's ring: 3 and 4 ahead at +/-10 deg, 0 left, 11 rear
  int range;             // mm
  std::uint64_t readAt;  // packet of the reading; judged at packet 20
  double speed;          // mm/s
  bool forward;
  double lo, hi;  // the clearance expected, mm
};

constexpr double kClear = 1e8;  // no echo in the corridor

const SonarCase kSonar[] = {
    {"AheadStanding", 3, 500, 20, 0, true, 480, 500},
    {"AheadMovingLosesWhatItCoversUntilTheNextPacket", 4, 500, 20, 300, true, 440, 470},
    {"AnOlderReadingLosesMore", 4, 500, 17, 300, true, 350, 380},
    {"AWallBesideIsNotAhead", 0, 250, 20, 300, true, kClear, 1e18},
    {"BehindCountsOnlyBackwards", 11, 300, 20, 0, true, kClear, 1e18},
    {"BehindWhenReversing", 11, 300, 20, 0, false, 250, 300},
    {"AStaleReadingIsNotTrusted", 3, 200, 11, 0, true, kClear, 1e18},
};

void PrintTo(const SonarCase& c, std::ostream* os) { printRow(c, os); }

class SonarRows : public ::testing::TestWithParam<SonarCase> {};

TEST_P(SonarRows, ClearanceOfTheCorridor) {
  const SonarCase& c = GetParam();
  aria_detail::SonarWatch watch;
  watch.setRing(aria_detail::defaultSonarRing());
  proto::StatusPacket p;
  p.sonar.push_back({static_cast<std::uint8_t>(c.sonar), static_cast<std::uint16_t>(c.range)});
  watch.update(p, c.readAt);
  const double room = watch.clearance(c.forward, c.speed, 0.1, 20);
  EXPECT_GE(room, c.lo);
  EXPECT_LE(room, c.hi);
}

INSTANTIATE_TEST_SUITE_P(Rows, SonarRows, ::testing::ValuesIn(kSonar),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- each wait ends where it should ----

struct WaitCase {
  const char* name;
  std::function<bool(ArRobot&)> command;
  double x, y;        // mm, world frame
  double headingDeg;  // NaN: not judged
  double toleranceMm;
};

const double kAny = std::numeric_limits<double>::quiet_NaN();

void PrintTo(const WaitCase& c, std::ostream* os) { printRow(c, os); }

const WaitCase kWaits[] = {
    {"Move", [](ArRobot& r) { return r.move(1000); }, 1000, 0, 0, 20},
    {"MoveBackwards", [](ArRobot& r) { return r.move(-600); }, -600, 0, 0, 20},
    {"TurnBy", [](ArRobot& r) { return r.turnBy(90); }, 0, 0, 90, 20},
    {"SetHeading", [](ArRobot& r) { return r.setHeading(-135); }, 0, 0, -135, 20},
    {"GoTo", [](ArRobot& r) { return r.goTo(1500, -800); }, 1500, -800, kAny, 50},
    {"GoToWithHeading", [](ArRobot& r) { return r.goTo(-1200, 900, 180); }, -1200, 900, 180, 50},
    {"Path",
     [](ArRobot& r) {
       return r.followPath({{1000, 0}, {1000, 700}, {0, 700}, {0, -700}});
     },
     0, -700, kAny, 50},
};

class WaitRows : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitRows, EndWhereTheyShould) {
  const WaitCase& c = GetParam();
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(c.command(w.robot));
  EXPECT_FALSE(w.robot.isMoveDone() && w.robot.isHeadingDone());
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  EXPECT_TRUE(w.robot.isMoveDone());
  EXPECT_TRUE(w.robot.isHeadingDone());
  const Json s = w.state();
  EXPECT_NEAR(s["x"].get<double>(), c.x, c.toleranceMm);
  EXPECT_NEAR(s["y"].get<double>(), c.y, c.toleranceMm);
  if (!std::isnan(c.headingDeg)) {
    EXPECT_LE(angleBetween(s["heading"].get<double>(), radians(c.headingDeg)), radians(2));
  }
  EXPECT_EQ(s["leftVelocity"].get<int>(), 0);
  EXPECT_EQ(s["rightVelocity"].get<int>(), 0);
  // Ended means ended: another wait says the same at once.
  EXPECT_EQ(w.robot.waitForMotion(0), ArMotionResult::Reached);
}

INSTANTIATE_TEST_SUITE_P(Rows, WaitRows, ::testing::ValuesIn(kWaits),
                         [](const auto& p) { return std::string(p.param.name); });

// The arc of a move and a turn sent together is what waiting prevents: a straight segment,
// then the turn on the spot.
TEST(WaitSequence, MoveThenTurnIsASegmentThenATurn) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.move(1000));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  ASSERT_TRUE(w.robot.turnBy(90));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  const Json s = w.state();
  EXPECT_NEAR(s["x"].get<double>(), 1000, 20);
  EXPECT_NEAR(s["y"].get<double>(), 0, 20);
  EXPECT_LE(angleBetween(s["heading"].get<double>(), kPi / 2), radians(2));
  ASSERT_FALSE(s["trail"].empty());
  for (const Json& p : s["trail"]) EXPECT_NEAR(p[1].get<double>(), 0, 5) << p.dump();
}

// ---- the sample path, scaled into the office ----

// examples/datos.txt: a section length, then way-points in metres.
std::vector<ArPathPoint> samplePath(double scale, double ySign) {
  std::ifstream in(std::string(testsupport::kExamplesDir) + "/datos.txt");
  double section = 0, x = 0, y = 0;
  in >> section;
  std::vector<ArPathPoint> points;
  while (in >> x >> y) points.push_back({x * 1000 * scale, y * 1000 * scale * ySign});
  return points;
}

double distanceToPolyline(double x, double y, const std::vector<ArPathPoint>& line) {
  double best = 1e18;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const ArPathPoint& a = line[i];
    const ArPathPoint& b = line[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    best = std::min(best, std::hypot(x - (a.x + t * dx), y - (a.y + t * dy)));
  }
  return best;
}

TEST(SamplePath, StaysNearTheLineAndEndsAtItsGoal) {
  // Mirrored and at 0.7: clear of the desks, 690 mm from the wall at the far corner.
  const std::vector<ArPathPoint> path = samplePath(0.7, -1);
  ASSERT_EQ(path.size(), 5u);
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.followPath(path));
  ASSERT_EQ(w.robot.waitForMotion(60000), ArMotionResult::Reached);
  const Json s = w.state();
  EXPECT_LE(std::hypot(s["x"].get<double>() - path.back().x, s["y"].get<double>() - path.back().y),
            50);
  double worst = 0;
  for (const Json& p : s["trail"]) {
    worst = std::max(worst, distanceToPolyline(p[0].get<double>(), p[1].get<double>(), path));
  }
  // Pure pursuit cuts the 90 and 135 degree corners by a part of its look-ahead.
  EXPECT_LE(worst, 150) << "cross-track error";
  RecordProperty("cross_track_mm", std::to_string(std::lround(worst)));
}

// ---- how motions end otherwise ----

// The office's desk (1000..2500 x 1500..2500) straight ahead from (1750, 0) facing +y.
TEST(Obstacle, ADeskAheadStopsTheRobotWithTheStopDistanceLeft) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.goTo(1750, 0, 90));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  const double stop = 400;
  ASSERT_TRUE(w.robot.goTo(1750, 3000, kAny, {.stopDistance = stop}));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Obstacle);
  EXPECT_TRUE(w.robot.isMoveDone());
  // Stopped: the robot stands where it ended.
  ASSERT_TRUE(w.robot.waitUntil(
      [](const ArRobotStatus& s) { return s.leftVelocity == 0 && s.rightVelocity == 0; }, kWait));
  const Json s = w.state();
  const double gap = 1500 - (s["y"].get<double>() + 210);
  EXPECT_GE(gap, stop);
  RecordProperty("gap_mm", std::to_string(std::lround(gap)));
  EXPECT_LE(gap, stop + 200) << "stopped far too early";
  EXPECT_FALSE(s["stall"].get<bool>());
}

// With clearWaitMs the robot waits for the way to clear; a desk does not move: obstacle in
// the end, after the wait.
TEST(Obstacle, WaitingForTheWayToClearEndsWithObstacleWhenItDoesNot) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.goTo(1750, 0, 90));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  ASSERT_TRUE(w.robot.goTo(1750, 3000, kAny, {.clearWaitMs = 1000}));
  // It stands still before the desk, still under way, then gives up.
  ASSERT_TRUE(w.robot.waitUntil(
      [](const ArRobotStatus& s) { return s.y > 500 && s.leftVelocity == 0; }, kWait));
  EXPECT_FALSE(w.robot.isMoveDone());
  EXPECT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Obstacle);
}

struct StallCase {
  const char* name;
  std::function<bool(ArRobot&)> command;
};

const StallCase kStalls[] = {
    {"MoveIntoAWall", [](ArRobot& r) { return r.move(3000); }},
    // A ring without front sonars sees nothing ahead.
    {"GoToWithoutFrontSonars",
     [](ArRobot& r) {
       auto ring = r.getSonarRing();
       ring.erase(ring.begin(), ring.begin() + 8);
       r.setSonarRing(ring);
       return r.goTo(0, 3000);
     }},
};

void PrintTo(const StallCase& c, std::ostream* os) { printRow(c, os); }

class StallRows : public ::testing::TestWithParam<StallCase> {};

// corridor.json: a wall 790 mm away to the left (+y).
TEST_P(StallRows, EndsTheMotionWithinOnePacketOfTheStallBits) {
  World w(kCorridor);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.setHeading(90));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  std::promise<bool> doneAtStall;
  bool seen = false;
  // The status callbacks of a packet run after the motion has judged it.
  const int id = w.robot.addStatusCB([&](const ArRobotStatus& s) {
    if (!seen && (s.stallLeft || s.stallRight)) {
      seen = true;
      doneAtStall.set_value(w.robot.isMoveDone());
    }
  });
  ASSERT_TRUE(GetParam().command(w.robot));
  EXPECT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Stalled);
  auto f = doneAtStall.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  w.robot.removeStatusCB(id);
  EXPECT_NEAR(w.state()["y"].get<double>(), 790, 30);
}

INSTANTIATE_TEST_SUITE_P(Rows, StallRows, ::testing::ValuesIn(kStalls),
                         [](const auto& p) { return std::string(p.param.name); });

struct EndCase {
  const char* name;
  std::vector<std::string> simArgs;
  // Starts a slow long move, then does what ends it; returns what the wait must say.
  std::function<ArMotionResult(World&)> run;
};

const EndCase kEnds[] = {
    {"Cancel",
     {},
     [](World& w) {
       EXPECT_TRUE(w.waitTravelled(100));
       EXPECT_TRUE(w.robot.cancelMotion());
       return ArMotionResult::Cancelled;
     }},
    {"AStopOfTheProgram",
     {},
     [](World& w) {
       EXPECT_TRUE(w.waitTravelled(100));
       EXPECT_TRUE(w.robot.stop());
       return ArMotionResult::Cancelled;
     }},
    {"Supersede",
     {},
     [](World& w) {
       EXPECT_TRUE(w.waitTravelled(100));
       EXPECT_TRUE(w.robot.turnBy(30));
       return ArMotionResult::Superseded;
     }},
    {"SupersedeByVelocity",
     {},
     [](World& w) {
       EXPECT_TRUE(w.waitTravelled(100));
       EXPECT_TRUE(w.robot.setVelocity(0));
       return ArMotionResult::Superseded;
     }},
    {"LostLink", {"--drop-after", "15"}, [](World&) { return ArMotionResult::LinkLost; }},
    {"StopRunning",
     {},
     [](World& w) {
       EXPECT_TRUE(w.waitTravelled(100));
       w.robot.stopRunning();
       return ArMotionResult::Cancelled;
     }},
};

void PrintTo(const EndCase& c, std::ostream* os) { printRow(c, os); }

class EndRows : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndRows, AWaitSaysHowTheMotionEnded) {
  const EndCase& c = GetParam();
  World w(kOffice, c.simArgs);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.setMaxVelocity(300));
  ASSERT_TRUE(w.robot.move(3000));
  // The wait is under way on another thread when the motion ends.
  auto result = std::async(std::launch::async, [&] { return w.robot.waitForMotion(kWait); });
  const ArMotionResult want = c.run(w);
  ASSERT_EQ(result.wait_for(40s), std::future_status::ready);
  EXPECT_EQ(result.get(), want) << ArRobot::motionResultName(want);
  EXPECT_TRUE(w.robot.isMoveDone());
}

INSTANTIATE_TEST_SUITE_P(Rows, EndRows, ::testing::ValuesIn(kEnds),
                         [](const auto& p) { return std::string(p.param.name); });

// Paused, robot-sim's wheels stand: that is not arrival. Resumed, the move ends at its target.
TEST(MotionEnds, APauseIsNotArrival) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.robot.setMaxVelocity(300));
  ASSERT_TRUE(w.robot.move(1000));
  ASSERT_TRUE(w.waitTravelled(200));
  ASSERT_TRUE(w.post("/api/pause"));
  ASSERT_TRUE(w.robot.waitUntil(
      [](const ArRobotStatus& s) { return s.leftVelocity == 0 && s.rightVelocity == 0; }, kWait));
  // Standing for well over the packets arrival needs.
  EXPECT_EQ(w.robot.waitForMotion(1000), ArMotionResult::TimedOut);
  EXPECT_FALSE(w.robot.isMoveDone());
  ASSERT_TRUE(w.post("/api/resume"));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  EXPECT_NEAR(w.state()["x"].get<double>(), 1000, 20);
}

TEST(MotionEnds, ATimedOutWaitLeavesTheMotionRunning) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  EXPECT_EQ(w.robot.waitForMotion(0), ArMotionResult::NoMotion);
  ASSERT_TRUE(w.robot.setMaxVelocity(300));
  ASSERT_TRUE(w.robot.move(1500));
  EXPECT_EQ(w.robot.waitForMotion(100), ArMotionResult::TimedOut);
  EXPECT_FALSE(w.robot.isMoveDone());
  EXPECT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  EXPECT_NEAR(w.state()["x"].get<double>(), 1500, 20);
}

// ---- the dead-man counts a wait and the library's own driving as commanding ----

struct WaitDeadManCase {
  const char* name;
  std::function<bool(ArRobot&)> command;
  double x, y;
};

const WaitDeadManCase kDeadMan[] = {
    {"LongMove", [](ArRobot& r) { return r.setMaxVelocity(300) && r.move(1200); }, 1200, 0},
    {"GoTo", [](ArRobot& r) { return r.goTo(1200, 300); }, 1200, 300},
};

void PrintTo(const WaitDeadManCase& c, std::ostream* os) { printRow(c, os); }

class DeadManWaitRows : public ::testing::TestWithParam<WaitDeadManCase> {};

TEST_P(DeadManWaitRows, NeverCutsAWaitedMotionShort) {
  const WaitDeadManCase& c = GetParam();
  World w(kOffice);
  aria_test::LogCapture log;
  ASSERT_TRUE(w.connect());
  w.robot.setMotionTimeout(300);  // a tenth of the motion's time
  ASSERT_TRUE(c.command(w.robot));
  ASSERT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::Reached);
  EXPECT_NEAR(w.state()["x"].get<double>(), c.x, 50);
  EXPECT_NEAR(w.state()["y"].get<double>(), c.y, 50);
  EXPECT_EQ(log.text().find("sent STOP"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, DeadManWaitRows, ::testing::ValuesIn(kDeadMan),
                         [](const auto& p) { return std::string(p.param.name); });

// A program that stops waiting and commanding while a velocity is in force is still stopped.
TEST(DeadManWhileWaiting, StillStopsAVelocityNobodyWaitsOn) {
  World w(kOffice);
  aria_test::LogCapture log;
  ASSERT_TRUE(w.connect());
  w.robot.setMotionTimeout(300);
  ASSERT_TRUE(w.robot.setVelocity(200));
  EXPECT_EQ(w.robot.waitForMotion(kWait), ArMotionResult::NoMotion);
  ASSERT_TRUE(w.sim.log().waitFor(testsupport::isPacket("STOP"), testsupport::after(20s)));
  // The cycle logs after its STOP went out: once it is stopped (joined), the line is there.
  w.robot.stopRunning(true);
  EXPECT_NE(log.text().find("sent STOP"), std::string::npos) << log.text();
}

// ---- sonar padding and the ring ----

TEST(SonarRing, EveryEntryIsThereFromTheFirstPacket) {
  World w("");
  ASSERT_TRUE(w.connection.open("127.0.0.1", w.sim.port()) == 0);
  ASSERT_TRUE(w.robot.setDeviceConnection(&w.connection));
  ASSERT_TRUE(w.robot.blockingConnect());
  // The handshake's packet carries readings of sonars 0..3 only.
  ArRobotStatus s = w.robot.getStatus();
  ASSERT_EQ(s.statusPackets, 1u);
  EXPECT_EQ(s.sonarCount, 16);
  for (int i = 4; i < 16; ++i) EXPECT_EQ(s.sonarRange[i], -1) << i;
  EXPECT_GT(s.sonarRange[0], 0);

  // A ring of 24 shows 24 entries from the next connection.
  w.robot.stopRunning();
  std::vector<ArSonarMount> ring = w.robot.getSonarRing();
  ASSERT_EQ(ring.size(), 16u);
  ring.insert(ring.end(), ring.begin(), ring.begin() + 8);
  w.robot.setSonarRing(ring);
  EXPECT_EQ(w.robot.getSonarRing().size(), 24u);
  ASSERT_EQ(w.connection.open("127.0.0.1", w.sim.port()), 0);
  ASSERT_TRUE(w.robot.setDeviceConnection(&w.connection));
  ASSERT_TRUE(w.robot.blockingConnect());
  s = w.robot.getStatus();
  EXPECT_EQ(s.sonarCount, 24);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(s.sonarRange[i], -1) << i;
}

TEST(Arguments, BadPathsAreRefusedAndNothingMoves) {
  World w(kOffice);
  ASSERT_TRUE(w.connect());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(w.robot.followPath({}));
  EXPECT_FALSE(w.robot.followPath({{0, 0}, {nan, 1}}));
  EXPECT_FALSE(w.robot.goTo(std::numeric_limits<double>::infinity(), 0));
  EXPECT_EQ(w.robot.waitForMotion(0), ArMotionResult::NoMotion);
  w.robot.setObstacleStopDistance(-5);
  EXPECT_EQ(w.robot.getObstacleStopDistance(), 0);
  ArRobot unconnected;
  EXPECT_FALSE(unconnected.goTo(100, 0));
  EXPECT_EQ(unconnected.waitForMotion(0), ArMotionResult::NoMotion);
  EXPECT_TRUE(unconnected.isMoveDone());
}

}  // namespace
