// robot-sim serving one robot on a pseudo-terminal (--device) instead of TCP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "arproto/Config.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"

namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using testsupport::after;
using testsupport::ExitStatus;
using testsupport::isEvent;
using testsupport::Json;
using testsupport::LogFile;
using testsupport::Process;
using testsupport::TcpClient;
namespace cmd = proto::cmd;

// A pseudo-terminal: the test holds the master side, robot-sim opens the slave by name.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    int slaveFd = -1;
    char name[256] = {};
    if (openpty(&master, &slaveFd, name, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::close(slaveFd);  // the terminal stays while the master is open
    // Not inherited by robot-sim, or closing it here would not hang the line up.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    slave = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  // robot-sim on the pty's slave side, once it says it serves; the client on the master.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{testsupport::kRobotSimPath, "--device", pty.slave, "--log",
                                  log.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim.emplace(argv);
    ASSERT_TRUE(sim->waitForError("robot-sim: client " + pty.slave + " connected\n")) << sim->err();
    client.emplace(TcpClient::adopt(std::exchange(pty.master, -1)));
  }

  testsupport::TempDir dir;
  LogFile log{dir.file("sim.log")};
  Pty pty;
  std::optional<Process> sim;
  std::optional<TcpClient> client;
};

TEST_F(DeviceTest, ClientConnectsDrivesAndClosesOverTheLine) {
  start({"--name", "Serial", "--period", "20", "--idle-timeout", "0.05"});
  EXPECT_EQ(sim->err().rfind("robot-sim: serving on device " + pty.slave + "\n", 0), 0u);
  // A quiet line is not an idle client to be dropped: there is no other client to serve.
  EXPECT_FALSE(sim->waitForError(" left (", after(300ms))) << sim->err();
  const auto id = client->handshake();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name, "Serial");
  ASSERT_TRUE(client->send(proto::encodeIntCommand(cmd::ENABLE, 1)));
  ASSERT_TRUE(client->send(proto::encodeIntCommand(cmd::VEL, 300)));
  const auto s = client->readStatusUntil(
      [](const proto::StatusPacket& p) { return p.type == proto::kTypeStatusMoving; }, after());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->leftVel, 300);
  ASSERT_TRUE(client->send(proto::encodeCommand(cmd::CLOSE)));
  EXPECT_TRUE(log.waitFor(isEvent("close")));
  ASSERT_TRUE(sim->signal(SIGTERM));
  EXPECT_EQ(sim->wait(), ExitStatus::exitedWith(0));
  EXPECT_NE(sim->err().find("robot-sim: client " + pty.slave + " left (shutdown)\n"),
            std::string::npos);
  EXPECT_EQ(log.lines().front().value("peer", ""), pty.slave);
  // A serial line has no port to tag the log lines with.
  for (const Json& line : log.lines()) EXPECT_FALSE(line.contains("port")) << line.dump();
}

TEST_F(DeviceTest, LineIsRawEveryByteValueArrivesUnchanged) {
  start();
  ASSERT_TRUE(client->handshake());
  // Bytes a terminal in its default mode would eat or change: interrupt, EOF, CR/LF,
  // XON/XOFF, erase, the literal-next and the 8th bit.
  const std::string text{'\x03', '\x04', '\r',   '\n',   '\x11',
                         '\x13', '\x7F', '\x16', '\xFF', '\x1A'};
  ASSERT_TRUE(client->send(proto::encodeStringCommand(cmd::SAY, text)));
  const auto say = log.waitFor(isEvent("say"));
  ASSERT_TRUE(say);
  std::vector<int> got;
  for (const Json& t : (*say)["tones"]) {
    got.push_back(t["ms"].get<int>() / 20);
    got.push_back(t["tone"].get<int>());
  }
  EXPECT_EQ(got, (std::vector<int>{3, 4, 13, 10, 17, 19, 127, 22, 255, 26}));
  // Nothing was echoed back: the next bytes are a status packet's, not our own.
  const auto next = client->readPacket(after());
  ASSERT_TRUE(next);
  EXPECT_TRUE(proto::isStatusType(next->at(0)));
  EXPECT_EQ(client->decoder().stats().skippedBytes, 0u);
}

TEST_F(DeviceTest, HangUpEndsWithOneLineAndStatus1) {
  start();
  ASSERT_TRUE(client->handshake());
  client.reset();  // closes the master side: the terminal is gone
  const ExitStatus status = sim->wait();
  EXPECT_EQ(status, ExitStatus::exitedWith(1));
  const std::string& err = sim->err();
  EXPECT_NE(err.find("robot-sim: client " + pty.slave + " left (device hangup)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("robot-sim: device " + pty.slave + ": device hangup\n"), std::string::npos)
      << err;
  EXPECT_EQ(log.lines().back().value("reason", ""), "device hangup");
}

// A second program on the line would take half of every stream: it is refused, and the first
// carries on.
TEST_F(DeviceTest, ALineAnotherProgramHoldsIsRefusedWithOneLine) {
  start();
  const auto second = testsupport::run({testsupport::kRobotSimPath, "--device", pty.slave});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, ExitStatus::exitedWith(1));
  EXPECT_EQ(second->err, "robot-sim: cannot use device " + pty.slave +
                             ": in use by another program (it holds its lock)\n");
  EXPECT_TRUE(client->handshake());
}

// A reader that stops for a while and comes back gets the robot's state of now after at most
// what the terminal itself buffers (a pty takes up to 64 KiB) and robot-sim's 1 KiB, not every
// status packet of its absence; the answers it asked for meanwhile all arrive.
TEST_F(DeviceTest, AReaderComingBackGetsFreshStatusNotItsWholeAbsence) {
  start({"--period", "1"});
  ASSERT_TRUE(client->handshake());
  constexpr int kConfigs = 5;
  for (int i = 0; i < kConfigs; ++i) {
    ASSERT_TRUE(client->send(proto::encodeCommand(cmd::CONFIG)));
  }
  // Away for 6 s by robot-sim's clock (its log), saying PULSE now and then but reading nothing:
  // 6000 status packets, some 270 KB.
  const auto first = log.waitFor(testsupport::isPacket("CONFIG"));
  ASSERT_TRUE(first);
  const double back = first->value("t", 0.0) + 6;
  const auto late = [back](const Json& j) {
    return j.value("name", "") == "PULSE" && j.value("t", 0.0) >= back;
  };
  const auto giveUp = after(60s);
  while (!log.waitFor(late, after(200ms))) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
    ASSERT_TRUE(client->send(proto::encodeCommand(cmd::PULSE)));
  }
  ASSERT_TRUE(client->send(proto::encodeIntCommand(cmd::ENABLE, 1)));
  ASSERT_TRUE(client->send(proto::encodeIntCommand(cmd::VEL, 500)));
  std::size_t staleBytes = 0;
  int configs = 0;
  for (;;) {
    const auto body = client->readPacket(after());
    ASSERT_TRUE(body) << "no moving status after " << staleBytes << " bytes";
    if (body->at(0) == proto::kTypeConfig) ++configs;
    if (body->at(0) == proto::kTypeStatusMoving) break;
    staleBytes += body->size() + 5;  // header, count and checksum
  }
  EXPECT_LT(staleBytes, std::size_t{64 + 1 + 8} * 1024);
  EXPECT_EQ(configs, kConfigs);
  const auto discard = log.waitFor(isEvent("discard"));
  ASSERT_TRUE(discard);
  EXPECT_EQ(discard->value("reason", ""), "stale status");
  EXPECT_GT(discard->value("packets", 0), 1000);
}

TEST(Device, NotATerminalIsRefusedWithOneLine) {
  const auto r = testsupport::run({testsupport::kRobotSimPath, "--device", "/dev/null"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, ExitStatus::exitedWith(1));
  EXPECT_EQ(r->err,
            "robot-sim: cannot use device /dev/null: not a terminal: "
            "Inappropriate ioctl for device\n");
}

}  // namespace
