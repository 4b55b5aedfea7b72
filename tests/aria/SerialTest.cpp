// ArSerialConnection: opening a serial line and its failures, and the robot over a
// pseudo-terminal line to robot-sim --device: handshake, driving, a hang-up, a line that
// delivers one byte at a time, and the stale-session recovery.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "Aria.h"
#include "Helpers.h"
#include "testsupport/PtyLine.h"
#include "testsupport/TcpClient.h"
#include "testsupport/TempDir.h"

using testsupport::DeviceSim;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::PtyLine;
using namespace std::chrono_literals;

namespace {

struct OpenCase {
  const char* name;
  std::function<std::string(const testsupport::TempDir&)> device;
  int baud;
  int status;
  const char* message;  // with DEVICE for the device's name
};

std::string withDevice(std::string text, const std::string& device) {
  const auto p = text.find("DEVICE");
  if (p != std::string::npos) text.replace(p, 6, device);
  return text;
}

const OpenCase kOpens[] = {
    {"Missing", [](const auto& d) { return d.file("no-such-tty"); }, 115200,
     ArSerialConnection::OPEN_NO_DEVICE, "No serial device DEVICE"},
    {"NotATerminal",
     [](const auto& d) {
       std::string path = d.write("plain", "not a line");
       ::chmod(path.c_str(), 0666);
       return path;
     },
     9600, ArSerialConnection::OPEN_NOT_A_TERMINAL, "DEVICE is not a serial line"},
    {"NoPermission",
     [](const auto& d) {
       std::string path = d.write("locked", "");
       ::chmod(path.c_str(), 0);
       return path;
     },
     19200, ArSerialConnection::OPEN_PERMISSION,
     "No permission to open DEVICE (add yourself to the dialout group)"},
    {"BadRate", [](const auto& d) { return d.file("any"); }, 14400,
     ArSerialConnection::OPEN_BAD_BAUD,
     "Cannot open DEVICE at 14400 baud: use 9600, 19200, 38400, 57600 or 115200"},
    {"Directory", [](const auto& d) { return d.path().string(); }, 38400,
     ArSerialConnection::OPEN_FAILED, "Could not open DEVICE: Is a directory"},
    // open() says ENXIO: the file is there, nothing is behind it (a socket file stands in
    // for an unplugged adapter's node). Not "no device": the name is right.
    {"NothingBehindTheFile",
     [](const auto& d) {
       std::string path = d.file("socket");
       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_un addr{};
       addr.sun_family = AF_UNIX;
       std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
       if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) path = "(no socket)";
       ::close(fd);  // the file stays
       ::chmod(path.c_str(), 0666);
       return path;
     },
     57600, ArSerialConnection::OPEN_FAILED,
     "Could not open DEVICE: the file exists but no device is attached to it (No such device "
     "or address)"},
};

// open() and its message, as an ordinary user: root opens a file without permission bits all
// the same, so as root the attempt is made in a child that has given root up (no other thread
// runs in this process yet).
std::pair<int, std::string> openAsUser(const std::string& device, int baud) {
  if (::geteuid() != 0) {
    ArSerialConnection line;
    const int status = line.open(device.c_str(), baud);
    return {status, line.getOpenMessage(status)};
  }
  int out[2];
  if (::pipe(out) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    int status = -1;
    std::string text = "cannot become nobody";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      ArSerialConnection line;
      status = line.open(device.c_str(), baud);
      text = line.getOpenMessage(status);
    }
    const std::string reply = std::to_string(status) + " " + text;
    [[maybe_unused]] const ssize_t n = ::write(out[1], reply.data(), reply.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const auto space = reply.find(' ');
  if (space == std::string::npos) return {-1, reply};
  return {std::stoi(reply.substr(0, space)), reply.substr(space + 1)};
}

class SerialOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(SerialOpen, FailsWithItsStatusAndOneLine) {
  const OpenCase& c = GetParam();
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // open to the user the attempt runs as
  const std::string device = c.device(dir);
  const auto [status, message] = openAsUser(device, c.baud);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(message, withDevice(c.message, device));
  // A robot on the failed line does not connect.
  ArSerialConnection line;
  EXPECT_NE(line.open(device.c_str(), c.baud), ArSerialConnection::OPEN_OK);
  ArRobot robot;
  aria_test::LogCapture log;
  ASSERT_TRUE(robot.setDeviceConnection(&line));
  EXPECT_FALSE(robot.blockingConnect());
}

INSTANTIATE_TEST_SUITE_P(EachFailure, SerialOpen, ::testing::ValuesIn(kOpens),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SerialOpen, EveryRateOfTheLineOpens) {
  PtyLine line;
  for (int baud : {9600, 19200, 38400, 57600, 115200}) {
    ArSerialConnection serial;
    EXPECT_EQ(serial.open(line.clientEnd().c_str(), baud), ArSerialConnection::OPEN_OK) << baud;
    EXPECT_EQ(std::string(serial.getOpenMessage(ArSerialConnection::OPEN_OK)),
              "Opened " + line.clientEnd() + " at " + std::to_string(baud) + " baud");
  }
}

// Two programs on one line would each take about half of the robot's packets: the second
// open fails, naming who holds the line, and the first carries on.
TEST(SerialOpen, ALineInUseIsRefusedNamingItsHolder) {
  PtyLine line;
  const std::string& device = line.clientEnd();
  const std::string busy = "Could not open " + device + ": in use by ";
  {
    ArSerialConnection first, second;
    ASSERT_EQ(first.open(device.c_str(), 9600), ArSerialConnection::OPEN_OK);
    const int status = second.open(device.c_str(), 9600);
    EXPECT_EQ(status, ArSerialConnection::OPEN_FAILED);
    EXPECT_EQ(std::string(second.getOpenMessage(status)),
              busy + "this process (another ArSerialConnection)");
    // Reopening the one that holds it is fine; its old descriptor goes first.
    EXPECT_EQ(first.open(device.c_str(), 19200), ArSerialConnection::OPEN_OK);
  }
  {
    // Another program, one process that takes the lock and waits.
    testsupport::Process holder({"/usr/bin/python3", "-c",
                                 "import fcntl, os, sys, time\n"
                                 "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                                 "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                 "print('locked', flush=True)\n"
                                 "time.sleep(600)\n",
                                 device});
    ASSERT_TRUE(holder.readLine(testsupport::after())) << holder.err();
    ArSerialConnection serial;
    const int status = serial.open(device.c_str(), 115200);
    EXPECT_EQ(status, ArSerialConnection::OPEN_FAILED);
    EXPECT_EQ(std::string(serial.getOpenMessage(status)),
              busy + "process " + std::to_string(holder.pid()) + " (python3)");
    holder.signal(SIGKILL);
    holder.wait();
    // Released with the holder's descriptor, whatever ended it.
    EXPECT_EQ(serial.open(device.c_str(), 115200), ArSerialConnection::OPEN_OK);
  }
}

TEST(OverALine, ASecondConnectionLeavesTheFirstEveryPacket) {
  PtyLine line;
  DeviceSim sim(line.robotEnd(), {"--period", "20"});
  ArSerialConnection serial, intruder;
  ArRobot robot;
  aria_test::LogCapture log;
  ASSERT_EQ(serial.open(line.clientEnd().c_str(), 115200), ArSerialConnection::OPEN_OK);
  ASSERT_TRUE(robot.setDeviceConnection(&serial));
  ASSERT_TRUE(robot.blockingConnect()) << log.text();
  robot.runAsync(true);
  ASSERT_EQ(intruder.open(line.clientEnd().c_str(), 115200), ArSerialConnection::OPEN_FAILED);
  // The robot keeps its stream: 50 more status packets, the link never lost.
  ArRobotStatus s{};
  ASSERT_TRUE(robot.waitForStatus(5000, s));
  const std::uint64_t from = s.statusPackets;
  while (s.statusPackets < from + 50) ASSERT_TRUE(robot.waitForStatus(5000, s));
  EXPECT_TRUE(robot.isConnected());
  robot.stopRunning(true);
  EXPECT_EQ(log.text().find("lost"), std::string::npos) << log.text();
}

struct LineCase {
  const char* name;
  bool oneByteAtATime;
};

class OverALine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OverALine, ConnectsDrivesAndLosesTheLineOnAHangUp) {
  PtyLine line(GetParam().oneByteAtATime);
  DeviceSim sim(line.robotEnd(), {"--name", "Serial", "--period", "100"});
  aria_test::Counter lost, normal;  // outlive the robot, whose thread counts into them
  ArSerialConnection serial;
  ArRobot robot;
  aria_test::LogCapture log;
  robot.addDisconnectOnErrorCB([&] { lost.add(); });
  robot.addDisconnectNormallyCB([&] { normal.add(); });
  ASSERT_EQ(serial.open(line.clientEnd().c_str(), 115200), ArSerialConnection::OPEN_OK);
  ASSERT_TRUE(robot.setDeviceConnection(&serial));
  ASSERT_TRUE(robot.blockingConnect()) << log.text();
  EXPECT_EQ(robot.getRobotName(), "Serial");
  robot.runAsync(true);
  ASSERT_TRUE(robot.enableMotors(true));
  ASSERT_TRUE(robot.setVelocity(300));
  ArRobotStatus s{};
  for (int i = 0; i < 100 && s.x < 50; ++i) ASSERT_TRUE(robot.waitForStatus(5000, s));
  EXPECT_GE(s.x, 50);
  EXPECT_TRUE(s.moving);
  ASSERT_TRUE(sim.log().waitFor(isPacket("VEL")));

  line.hangUpClient();
  // The lost-link callback runs, once; nothing waits for ever.
  ASSERT_TRUE(lost.waitFor(1));
  // At once: the link is gone. The last packet before the loss, if this thread had not read
  // it yet, is still handed out first, once.
  int unread = 0;
  while (robot.waitForStatus(5000)) ASSERT_LT(++unread, 2) << "a packet after the hang-up";
  EXPECT_FALSE(robot.isConnected());
  EXPECT_FALSE(robot.setVelocity(300));
  robot.stopRunning(true);
  EXPECT_EQ(lost.count(), 1);
  EXPECT_EQ(normal.count(), 0);
  log.restore();
  EXPECT_NE(log.text().find("lost the connection: " + line.clientEnd() + ": the line hung up"),
            std::string::npos)
      << log.text();
}

INSTANTIATE_TEST_SUITE_P(WholeOrByteByByte, OverALine,
                         ::testing::Values(LineCase{"Whole", false},
                                           LineCase{"OneByteAtATime", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A serial line keeps the controller's session when the client goes away without CLOSE; the
// next client finds status packets instead of the SYNC0 echo, closes it and starts afresh.
TEST(OverALine, StaleSessionIsClosedAndConnectsAgain) {
  PtyLine line;
  DeviceSim sim(line.robotEnd(), {"--period", "50"});
  {
    // A client that opens the session and goes away without CLOSE, as a crashed one does.
    const int fd = ::open(line.clientEnd().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto crashed = testsupport::TcpClient::adopt(fd);
    ASSERT_TRUE(crashed.handshake());
  }
  ArSerialConnection serial;
  ArRobot robot;
  aria_test::LogCapture log;
  ASSERT_EQ(serial.open(line.clientEnd().c_str(), 57600), ArSerialConnection::OPEN_OK);
  ASSERT_TRUE(robot.setDeviceConnection(&serial));
  ASSERT_TRUE(robot.blockingConnect()) << log.text();
  // The old session closed by the recovery, then a second one opened.
  EXPECT_EQ(sim.log().count(isEvent("close")), 1u);
  EXPECT_EQ(sim.log().count(isEvent("open")), 2u);
  robot.stopRunning(true);
}

}  // namespace
