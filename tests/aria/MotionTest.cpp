// The named motion calls: their bytes on the wire, the motion dead-man against robot-sim, and
// the device switch refused while connected.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Aria.h"
#include "Helpers.h"
#include "arproto/FrameDecoder.h"
#include "arproto/Packet.h"
#include "arproto/Status.h"
#include "testsupport/Bytes.h"
#include "testsupport/Listener.h"
#include "testsupport/Sim.h"

using aria_test::LogCapture;
using testsupport::after;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

// A robot server in this process that answers the handshake and then keeps every frame the
// client sends (PULSE aside), so that a test sees exact bytes.
class RecordingRobot {
 public:
  // Started once every member exists.
  RecordingRobot() {
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingRobot() {
    listener_.shutdown();
    {
      std::lock_guard lock(mu_);
      if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }
    thread_.join();
  }
  int port() const { return listener_.port(); }

  // The next frame after those already taken, whole (header to checksum).
  std::optional<proto::Bytes> next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return taken_ < frames_.size() || ended_; }) ||
        taken_ == frames_.size()) {
      return std::nullopt;
    }
    return frames_[taken_++];
  }

 private:
  void send(int fd, const proto::Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  void serve() {
    const int fd = listener_.accept();
    {
      std::lock_guard lock(mu_);
      client_ = fd;
    }
    proto::FrameDecoder decoder;
    std::vector<proto::Bytes> bodies;
    bool synced = false, open = false;  // OPEN and SYNC1 share command 1
    for (;;) {
      std::uint8_t buf[512];
      const ssize_t n = fd < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      bodies.clear();
      decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), bodies);
      for (const auto& b : bodies) {
        if (!open) {
          if (synced && b[0] == proto::cmd::OPEN) {
            open = true;
            send(fd, proto::frame(proto::encodeStatusBody({})));
          } else if (b[0] == proto::cmd::SYNC0 || b[0] == proto::cmd::SYNC1) {
            send(fd, proto::encodeCommand(b[0]));
          } else if (b[0] == proto::cmd::SYNC2) {
            send(fd, proto::encodeSync2Reply({"recorder", "x", "y"}));
            synced = true;
          }
          continue;
        }
        if (b.size() == 1 && b[0] == proto::cmd::PULSE) continue;
        std::lock_guard lock(mu_);
        frames_.push_back(proto::frame(b));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (fd >= 0) ::close(fd);
    client_ = -1;
    ended_ = true;
    cv_.notify_all();
  }

  testsupport::Listener listener_{1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int client_ = -1;
  std::vector<proto::Bytes> frames_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct WireCase {
  const char* name;
  std::function<bool(ArRobot&)> call;
  const char* body;  // the frame's body in hex: command, argument type, argument
};

const WireCase kWire[] = {
    {"EnableOn", [](ArRobot& r) { return r.enableMotors(true); }, "04 3B 01 00"},
    {"EnableOff", [](ArRobot& r) { return r.enableMotors(false); }, "04 3B 00 00"},
    {"Velocity", [](ArRobot& r) { return r.setVelocity(300); }, "0B 3B 2C 01"},
    {"VelocityRoundedBackwards", [](ArRobot& r) { return r.setVelocity(-99.5); }, "0B 1B 64 00"},
    {"VelocityClampedHigh", [](ArRobot& r) { return r.setVelocity(1e9); }, "0B 3B FF 7F"},
    {"VelocityClampedLow", [](ArRobot& r) { return r.setVelocity(-40000); }, "0B 1B FF 7F"},
    {"VelocityNaNIsZero", [](ArRobot& r) { return r.setVelocity(kNaN); }, "0B 3B 00 00"},
    {"RotationalVelocity", [](ArRobot& r) { return r.setRotationalVelocity(-15); }, "15 1B 0F 00"},
    // VEL2: right wheel in the low byte, left in the high one, in 20 mm/s steps.
    {"WheelVelocities", [](ArRobot& r) { return r.setWheelVelocities(200, -100); }, "20 3B FB 0A"},
    {"WheelVelocitiesRounded", [](ArRobot& r) { return r.setWheelVelocities(30, -29); },
     "20 3B FF 02"},
    {"WheelVelocitiesClamped", [](ArRobot& r) { return r.setWheelVelocities(-9000, 9000); },
     "20 3B 7F 81"},
    {"Move", [](ArRobot& r) { return r.move(1000); }, "08 3B E8 03"},
    {"Heading", [](ArRobot& r) { return r.setHeading(90); }, "0C 3B 5A 00"},
    {"TurnBy", [](ArRobot& r) { return r.turnBy(-45.4); }, "0D 1B 2D 00"},
    {"MaxVelocity", [](ArRobot& r) { return r.setMaxVelocity(500); }, "06 3B F4 01"},
    {"MaxRotationalVelocity", [](ArRobot& r) { return r.setMaxRotationalVelocity(100); },
     "0A 3B 64 00"},
    {"Deceleration", [](ArRobot& r) { return r.setAcceleration(-300); }, "05 1B 2C 01"},
    {"Stop", [](ArRobot& r) { return r.stop(); }, "1D"},
    {"EmergencyStop", [](ArRobot& r) { return r.emergencyStop(); }, "37"},
    {"Say", [](ArRobot& r) { return r.say("\x05\x40"); }, "0F 2B 02 05 40"},
    {"SayNothing", [](ArRobot& r) { return r.say(nullptr); }, "0F 2B 00"},
    {"ResetOdometry", [](ArRobot& r) { return r.resetOdometry(); }, "07"},
    {"ComByNumber", [](ArRobot& r) { return r.comInt(ArCommands::SONAR, 1); }, "1C 3B 01 00"},
    {"ComTwoBytes", [](ArRobot& r) { return r.com2Bytes(ArCommands::VEL2, -1, 3); }, "20 3B 03 FF"},
};

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, OneFrameWithTheseBytes) {
  RecordingRobot server;
  ArTcpConnection connection;
  ArRobot robot;
  ASSERT_EQ(connection.open("127.0.0.1", server.port()), 0);
  ASSERT_TRUE(robot.setDeviceConnection(&connection));
  ASSERT_TRUE(robot.blockingConnect());
  ASSERT_TRUE(GetParam().call(robot));
  ASSERT_TRUE(robot.com(ArCommands::CONFIG));  // marks the end of what the call sent
  const auto frame = server.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(testsupport::toHex(*frame),
            testsupport::toHex(proto::frame(testsupport::fromHex(GetParam().body))));
  const auto marker = server.next();
  ASSERT_TRUE(marker);
  EXPECT_EQ(testsupport::toHex(testsupport::bodyOf(*marker)), "12") << "more than one frame";
}

INSTANTIATE_TEST_SUITE_P(EachCall, Wire, ::testing::ValuesIn(kWire),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Motion, EveryCallIsRefusedWhenNotConnected) {
  ArRobot robot;
  for (const WireCase& c : kWire) EXPECT_FALSE(c.call(robot)) << c.name;
}

struct DeadManCase {
  const char* name;
  int timeoutMs;
  bool renew;  // the program keeps sending VEL, one per status packet
  bool stops;
};

class DeadMan : public ::testing::TestWithParam<DeadManCase> {};

TEST_P(DeadMan, StopsARobotLeftDrivingOnlyWhenAsked) {
  const DeadManCase& c = GetParam();
  const int periodMs = 50;
  Sim sim({"--period", std::to_string(periodMs)});
  ArTcpConnection connection;
  ArRobot robot;
  LogCapture log;
  ASSERT_EQ(connection.open("127.0.0.1", sim.port()), 0);
  ASSERT_TRUE(robot.setDeviceConnection(&connection));
  ASSERT_TRUE(robot.blockingConnect());
  robot.setMotionTimeout(c.timeoutMs);
  EXPECT_EQ(robot.getMotionTimeout(), c.timeoutMs);
  robot.runAsync(true);
  ASSERT_TRUE(robot.enableMotors(true));
  ASSERT_TRUE(robot.setVelocity(300));
  // Three times the timeout (or 900 ms) of packets, the program sending VEL or nothing.
  const int packets = 3 * std::max(c.timeoutMs, 300) / periodMs;
  ArRobotStatus s{};
  for (int i = 0; i < packets; ++i) {
    ASSERT_TRUE(robot.waitForStatus(5000, s));
    if (c.renew) {
      ASSERT_TRUE(robot.setVelocity(300));
    }
  }
  if (c.stops) {
    const auto lines = sim.log().lines();
    double velAt = -1, stopAt = -1;
    for (const auto& l : lines) {
      if (isPacket("VEL")(l) && velAt < 0) velAt = l.value("t", 0.0);
      if (isPacket("STOP")(l) && stopAt < 0) stopAt = l.value("t", 0.0);
    }
    ASSERT_GE(stopAt, 0) << "no STOP";
    // Not before the timeout; robot-sim's clock sees each packet's arrival, whose delay on a
    // loaded machine (a sanitizer build beside others) differs by some milliseconds.
    EXPECT_GE(stopAt - velAt, c.timeoutMs / 1000.0 - 0.025);
    // The cycle looks at each packet: the timeout plus one period, and some slack for a
    // loaded machine.
    EXPECT_LE(stopAt - velAt, (c.timeoutMs + periodMs) / 1000.0 + 0.5);
    // Stopped (after its deceleration), the motors still on.
    for (int i = 0; i < 200 && (s.leftVelocity != 0 || s.rightVelocity != 0); ++i) {
      ASSERT_TRUE(robot.waitForStatus(5000, s));
    }
    EXPECT_EQ(s.leftVelocity, 0);
    EXPECT_EQ(s.rightVelocity, 0);
    EXPECT_TRUE(s.motorsEnabled);
  } else {
    EXPECT_EQ(sim.log().count(isPacket("STOP")), 0u);
    EXPECT_GT(s.leftVelocity, 0);
  }
  robot.stopRunning(true);
  log.restore();
  // One warning per firing, and it names the call that set it.
  EXPECT_EQ(log.warnings(), c.stops ? 1 : 0) << log.text();
  if (c.stops) {
    EXPECT_NE(log.text().find("sent STOP (setMotionTimeout)"), std::string::npos) << log.text();
  }
}

// Renewed every packet (50 ms) against 1 s: an ASan build on a loaded machine once left the
// test's thread unscheduled for longer than 300 ms, and the dead-man rightly fired.
INSTANTIATE_TEST_SUITE_P(ByTimeout, DeadMan,
                         ::testing::Values(DeadManCase{"Off", 0, false, false},
                                           DeadManCase{"Fires", 300, false, true},
                                           DeadManCase{"RenewedInTime", 1000, true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DeadMan, AStopCommandEndsTheWatch) {
  Sim sim({"--period", "50"});
  ArTcpConnection connection;
  ArRobot robot;
  LogCapture log;
  ASSERT_EQ(connection.open("127.0.0.1", sim.port()), 0);
  ASSERT_TRUE(robot.setDeviceConnection(&connection));
  ASSERT_TRUE(robot.blockingConnect());
  robot.setMotionTimeout(200);
  robot.runAsync(true);
  ASSERT_TRUE(robot.enableMotors(true));
  ASSERT_TRUE(robot.setVelocity(300));
  ASSERT_TRUE(robot.stop());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(robot.waitForStatus(5000));
  robot.stopRunning(true);
  EXPECT_EQ(sim.log().count(isPacket("STOP")), 1u);  // the program's own
  EXPECT_EQ(log.warnings(), 0) << log.text();
}

// A switch of the device while connected would leave the robot "connected" on a link that
// never had a handshake.
TEST(DeviceSwitch, RefusedWhileConnectedAndTheNextConnectShakesHands) {
  Sim first, second;
  ArTcpConnection a, b;
  ArRobot robot;
  LogCapture log;
  ASSERT_EQ(a.open("127.0.0.1", first.port()), 0);
  ASSERT_EQ(b.open("127.0.0.1", second.port()), 0);
  ASSERT_TRUE(robot.setDeviceConnection(&a));
  ASSERT_TRUE(robot.blockingConnect());
  EXPECT_FALSE(robot.setDeviceConnection(&b));
  EXPECT_TRUE(robot.isConnected());
  // Still the first link: connected there, commands go there.
  EXPECT_TRUE(robot.blockingConnect());
  ASSERT_TRUE(robot.enableMotors(true));
  EXPECT_TRUE(first.log().waitFor(isPacket("ENABLE")));
  EXPECT_EQ(second.log().count(isPacket()), 0u);
  robot.stopRunning(true);
  ASSERT_TRUE(robot.setDeviceConnection(&b));
  ASSERT_TRUE(robot.blockingConnect());
  EXPECT_EQ(second.log().count(isEvent("open")), 1u);
  EXPECT_EQ(second.log().count(isPacket("SYNC0")), 1u);
  log.restore();
  EXPECT_EQ(aria_test::occurrences(log.text(),
                                   "not switching the device connection while "
                                   "connected to 127.0.0.1 port " +
                                       std::to_string(first.port())),
            1)
      << log.text();
}

}  // namespace
