// aria::connect and aria::connectSerial: a running robot that owns its link and starts with the
// motion dead-man on, or a ConnectError of the right kind with the library's line; the classic
// blockingConnect keeping its last failure; the INFO lines of a session.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Aria.h"
#include "Helpers.h"
#include "Timings.h"
#include "testsupport/Listener.h"
#include "testsupport/PtyLine.h"
#include "testsupport/Sim.h"
#include "testsupport/TempDir.h"

using aria::ConnectErrorKind;
using testsupport::after;
using testsupport::commandsAfterOpen;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

// A listening socket on loopback that never accepts, its queue filled, so that a further
// connect gets no answer (its SYN is dropped) and times out.
class Unanswering {
 public:
  Unanswering() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener_.port());
    // Connects until one is left unanswered: the queue is full from then on.
    for (int i = 0; i < 16; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS, or done
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;
    }
    throw std::runtime_error("the listening queue never filled");
  }
  ~Unanswering() {
    for (int c : fillers_) ::close(c);
  }
  Unanswering(const Unanswering&) = delete;
  Unanswering& operator=(const Unanswering&) = delete;
  int port() const { return listener_.port(); }

 private:
  testsupport::Listener listener_{0};
  std::vector<int> fillers_;
};

// Short waits: a silent step and a TCP connect without answer fail in well under a second.
class ConnectTimings {
 public:
  ConnectTimings() {
    aria_detail::Timings t;
    t.openTimeout = 300ms;
    t.stepWait = 250ms;
    t.staleDrain = 100ms;
    t.firstStatus = 600ms;
    aria_detail::setTimings(t);
  }
  ~ConnectTimings() { aria_detail::setTimings(aria_detail::Timings{}); }
  ConnectTimings(const ConnectTimings&) = delete;
  ConnectTimings& operator=(const ConnectTimings&) = delete;
};

struct FailureCase {
  const char* name;
  // Makes the attempt; what it needs (a server, a socket) lives in `keep`.
  std::function<std::unique_ptr<ArRobot>(std::vector<std::shared_ptr<void>>& keep)> attempt;
  ConnectErrorKind kind;
  const char* text;  // in what(), with PORT for the port tried
};

std::string portText(int port) { return std::to_string(port); }

const FailureCase kFailures[] = {
    {"Refused",
     [](auto&) {
       const int port = testsupport::closedLoopbackPort();
       return aria::connect("127.0.0.1", port);
     },
     ConnectErrorKind::Refused, "Connection refused by 127.0.0.1 port "},
    {"TimedOut",
     [](auto& keep) {
       auto server = std::make_shared<Unanswering>();
       keep.push_back(server);
       return aria::connect("127.0.0.1", server->port());
     },
     ConnectErrorKind::TimedOut, "No answer from 127.0.0.1 port "},
    {"HostNotFound", [](auto&) { return aria::connect("no-such-host.invalid", 8101); },
     ConnectErrorKind::HostNotFound, "Could not find the host of no-such-host.invalid port 8101"},
    {"Handshake",
     [](auto& keep) {
       auto sim = std::make_shared<Sim>(std::vector<std::string>{"--no-answer", "sync1"});
       keep.push_back(sim);
       return aria::connect("127.0.0.1", sim->port());
     },
     ConnectErrorKind::Handshake, "no answer to SYNC1 from 127.0.0.1 port "},
    {"SerialMissing", [](auto&) { return aria::connectSerial("/dev/no-such-tty", 9600); },
     ConnectErrorKind::Serial, "No serial device /dev/no-such-tty"},
    {"SerialBadRate",
     [](auto& keep) {
       auto line = std::make_shared<testsupport::PtyLine>();
       keep.push_back(line);
       return aria::connectSerial(line->clientEnd().c_str(), 14400);
     },
     ConnectErrorKind::Serial, "at 14400 baud: use 9600, 19200, 38400, 57600 or 115200"},
    {"BadPort", [](auto&) { return aria::connect("127.0.0.1", 70000); }, ConnectErrorKind::Other,
     "Could not connect to 127.0.0.1 port 70000"},
};

class ConnectFails : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFails, ThrowsItsKindAndTheLibrarysLineWithoutLoggingIt) {
  const ConnectTimings timings;
  aria_test::LogCapture log;
  std::vector<std::shared_ptr<void>> keep;
  std::optional<aria::ConnectError> error;
  try {
    auto robot = GetParam().attempt(keep);
    ADD_FAILURE() << "connected: " << (robot ? "a robot" : "null");
  } catch (const aria::ConnectError& e) {
    error = e;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), GetParam().kind) << error->what();
  EXPECT_NE(std::string(error->what()).find(GetParam().text), std::string::npos) << error->what();
  // One line, the reason alone: the program prints it with its own name in front.
  EXPECT_EQ(std::string(error->what()).find('\n'), std::string::npos);
  EXPECT_EQ(std::string(error->what()).rfind("aria:", 0), std::string::npos) << error->what();
  // The exception carries it; the log does not say it a second time.
  log.restore();
  EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(EachKind, ConnectFails, ::testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Connect, ARunningRobotThatOwnsItsLinkAndStartsWithTheDeadMan) {
  Sim sim({"--period", "20"});
  auto robot = aria::connect("127.0.0.1", sim.port(), aria::kDefaultMotionTimeoutMs, "one");
  ASSERT_NE(robot, nullptr);
  EXPECT_TRUE(robot->isConnected());
  EXPECT_EQ(robot->getMotionTimeout(), 1000);
  EXPECT_EQ(robot->getLastConnectErrorKind(), ConnectErrorKind::None);
  // Running: the cycle delivers packets without the program asking for them.
  EXPECT_TRUE(robot->waitForStatus(5000));
  EXPECT_TRUE(robot->waitForStatus(5000));
  // Left driving and never renewed: the dead-man stops it.
  ASSERT_TRUE(robot->setVelocity(150));
  EXPECT_TRUE(sim.log().waitFor(isPacket("STOP"), after(10s)));
  // Destroying it closes the session and then the link it owns.
  robot.reset();
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  std::vector<std::string> commands;
  for (const auto& c : commandsAfterOpen(sim.log().lines())) {
    if (c != "PULSE") commands.push_back(c);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"VEL 150", "STOP", "CLOSE"}));
}

TEST(Connect, ZeroTurnsTheDeadManOff) {
  Sim sim({"--period", "20"});
  auto robot = aria::connect("127.0.0.1", sim.port(), 0);
  EXPECT_EQ(robot->getMotionTimeout(), 0);
  // The classic path keeps it off as well.
  ArRobot classic;
  EXPECT_EQ(classic.getMotionTimeout(), 0);
}

TEST(Connect, OverASerialLine) {
  testsupport::PtyLine line;
  testsupport::DeviceSim sim(line.robotEnd());
  auto robot = aria::connectSerial(line.clientEnd().c_str(), 9600);
  ASSERT_TRUE(robot->isConnected());
  EXPECT_EQ(robot->getMotionTimeout(), aria::kDefaultMotionTimeoutMs);
  EXPECT_TRUE(robot->waitForStatus(5000));
  robot->stopRunning(true);
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
}

TEST(ClassicConnect, KeepsWhyTheLastConnectFailed) {
  const ConnectTimings timings;
  aria_test::LogCapture log;
  ArRobot robot;
  EXPECT_EQ(robot.getLastConnectErrorKind(), ConnectErrorKind::None);
  EXPECT_FALSE(robot.blockingConnect());  // no device connection
  EXPECT_EQ(robot.getLastConnectErrorKind(), ConnectErrorKind::Other);
  EXPECT_EQ(robot.getLastConnectError(), "cannot connect: no device connection was set");

  Sim silent({"--no-answer", "sync2"});
  ArTcpConnection connection;
  ASSERT_EQ(connection.open("127.0.0.1", silent.port()), ArTcpConnection::OPEN_OK);
  robot.setDeviceConnection(&connection);
  EXPECT_FALSE(robot.blockingConnect());
  EXPECT_EQ(robot.getLastConnectErrorKind(), ConnectErrorKind::Handshake);
  const std::string why = robot.getLastConnectError();
  EXPECT_NE(why.find("no answer to SYNC2 from 127.0.0.1 port " + portText(silent.port())),
            std::string::npos)
      << why;
  // As before: the line is logged too, the same reason.
  log.restore();
  EXPECT_NE(log.text().find("aria: robot: " + why), std::string::npos) << log.text();

  // A success clears it.
  Sim sim;
  ASSERT_EQ(connection.open("127.0.0.1", sim.port()), ArTcpConnection::OPEN_OK);
  robot.setDeviceConnection(&connection);  // a reopened connection leaves its robots
  ASSERT_TRUE(robot.blockingConnect());
  EXPECT_EQ(robot.getLastConnectErrorKind(), ConnectErrorKind::None);
  EXPECT_EQ(robot.getLastConnectError(), "");
  EXPECT_EQ(robot.getMotionTimeout(), 0);
}

// At INFO the log tells the session's story: where and who on connect, why on close.
struct SessionEnd {
  const char* name;
  std::function<void(std::unique_ptr<ArRobot>&)> end;
  const char* why;
};

class SessionLog : public ::testing::TestWithParam<SessionEnd> {};

TEST_P(SessionLog, OneInfoLineOnConnectAndOneOnClose) {
  Sim sim({"--name", "Rover", "--class", "Pioneer", "--subclass", "p3dx"});
  std::vector<std::string> infos;
  std::mutex mu;
  Aria::setLogFunction([&](Aria::LogLevel level, const char* line) {
    std::lock_guard lock(mu);
    if (level == Aria::LOG_INFO) infos.emplace_back(line);
  });
  auto robot = aria::connect("127.0.0.1", sim.port(), 0, "story");
  GetParam().end(robot);
  Aria::setLogFunction(nullptr);
  const std::string where = "127.0.0.1 port " + portText(sim.port());
  EXPECT_EQ(
      infos,
      (std::vector<std::string>{
          "aria: story: connected to " + where + " (robot Rover, class Pioneer, subclass p3dx)",
          "aria: story: closed the connection to " + where + " (" + GetParam().why + ")"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachEnd, SessionLog,
    ::testing::Values(SessionEnd{"StopRunning", [](auto& r) { r->stopRunning(true); },
                                 "stopRunning"},
                      SessionEnd{"Destroyed", [](auto& r) { r.reset(); },
                                 "the robot was destroyed, or Aria::shutdown"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
