// The real robot-sim binary over loopback sockets: handshake bytes, sessions across
// connections, the JSON log, options, signals and the faults other tests rely on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/Bytes.h"
#include "testsupport/Sim.h"
#include "testsupport/TcpClient.h"

namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using testsupport::after;
using testsupport::concat;
using testsupport::ExitStatus;
using testsupport::isEvent;
using testsupport::isPacket;
using testsupport::Json;
using testsupport::Sim;
using testsupport::TcpClient;
namespace cmd = proto::cmd;

// Throws instead of asserting, because the fatal ASSERT macros work only in functions that return
// void. GoogleTest reports the exception as a failure of the calling test, so callers use the
// client without a check.
TcpClient connectTo(const Sim& sim) {
  auto c = TcpClient::connect(static_cast<std::uint16_t>(sim.port()), after());
  if (!c) throw std::runtime_error("cannot connect to robot-sim");
  return std::move(*c);
}

// The client's own end of the connection as "address:port", which is the peer from the emulator's
// side. Tests compare it with the log's peer field and with the stderr lines. The port arrives in
// network byte order, hence ntohs.
std::string localAddress(const TcpClient& c) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(c.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A predicate for readStatusUntil: status packets sent before a velocity command has taken effect
// are passed over.
bool moving(const proto::StatusPacket& s) { return s.type == proto::kTypeStatusMoving; }

// robot-sim with `args`, run by hand rather than through Sim.
std::vector<std::string> simCommand(const std::vector<std::string>& args) {
  // The program's path has to come first, as argv[0]; the options follow in the order given, which
  // matters for options that take a value.
  std::vector<std::string> argv{testsupport::kRobotSimPath};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class SimProcess : public ::testing::Test {};
// Cases that need no log also cover robot-sim running without one.
constexpr bool kNoLog = false;

// The frames in the table are written out as bytes instead of being built with proto's encoders,
// so a mistake shared by encoder and emulator cannot cancel out here. From the OPEN on, the
// encoders are used.
TEST_F(SimProcess, RawHandshakeBytesThenOneSegmentOfCommands) {
  Sim sim({"--name", "Rover", "--class", "Wheeled", "--subclass", "diff-2"});
  TcpClient c = connectTo(sim);
  const struct {
    Bytes sent, answer;
  } steps[] = {
      {{0xFA, 0xFB, 0x03, 0x00, 0x00, 0x00}, {0xFA, 0xFB, 0x03, 0x00, 0x00, 0x00}},
      {{0xFA, 0xFB, 0x03, 0x01, 0x00, 0x01}, {0xFA, 0xFB, 0x03, 0x01, 0x00, 0x01}},
      {{0xFA, 0xFB, 0x03, 0x02, 0x00, 0x02},
       {0xFA, 0xFB, 0x18, 0x02, 0x52, 0x6F, 0x76, 0x65, 0x72, 0x00, 0x57, 0x68, 0x65, 0x65,
        0x6C, 0x65, 0x64, 0x00, 0x64, 0x69, 0x66, 0x66, 0x2D, 0x32, 0x00, 0x0C, 0xBD}},
  };
  // Strictly one step at a time: the next request leaves only when the whole answer to the last
  // one has been read and compared.
  for (const auto& step : steps) {
    ASSERT_TRUE(c.send(step.sent));
    EXPECT_EQ(c.readExactly(step.answer.size(), after()), step.answer);
  }
  // OPEN and the start-up commands of a client in one write.
  ASSERT_TRUE(c.send(
      concat({proto::encodeCommand(cmd::OPEN), proto::encodeCommand(cmd::PULSE),
              proto::encodeIntCommand(cmd::ENABLE, 1), proto::encodeIntCommand(cmd::SONAR, 0),
              proto::encodeIntCommand(cmd::VEL, 100)})));
  // The five commands share one write, so the emulator has to split them itself. The packet
  // returned is one that reports motion, and by then ENABLE, SONAR 0 and VEL must all show in it.
  const auto s = c.readStatusUntil(moving, after());
  ASSERT_TRUE(s);
  // Compared for equality, not masked: any other flag bit in the packet fails the test.
  EXPECT_EQ(s->flags, proto::kFlagMotorsEnabled);  // sonar off
  EXPECT_TRUE(s->sonar.empty());
  EXPECT_EQ(s->leftVel, 100);
  EXPECT_TRUE(s->batteryX10 && s->chargeState);

  ASSERT_TRUE(c.send(proto::encodeCommand(cmd::CLOSE)));
  EXPECT_TRUE(sim.log().waitFor(isEvent("close")));
  EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
}

// Runs the same scenario twice. The first client leaves without CLOSE, and the first packet the
// second client gets shows whether the old session survived.
TEST_F(SimProcess, NextConnectionIsFreshUnlessTheSessionIsKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "--keep-session" : "fresh");
    // A short period makes a session that is still open show itself within about 20 ms.
    std::vector<std::string> args = {"--period", "20"};
    if (keep) args.push_back("--keep-session");
    Sim sim(args, 0, kNoLog);
    {
      TcpClient first = connectTo(sim);
      ASSERT_TRUE(first.handshake());
    }  // gone without CLOSE
    TcpClient second = connectTo(sim);
    if (keep) {
      // Status packets without asking: the stale session; CLOSE, then a new handshake.
      EXPECT_TRUE(second.readStatus(after()));
      ASSERT_TRUE(second.send(proto::encodeCommand(cmd::CLOSE)));
    } else {
      // The first thing the server says is the echo, not a status packet.
      ASSERT_TRUE(second.send(proto::encodeCommand(cmd::SYNC0)));
      // readPacket takes whatever comes first, so a status packet left over from the old session
      // would be returned here and fail the comparison with the echo.
      const auto p = second.readPacket(after());
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, Bytes{cmd::SYNC0});
    }
    // Reached from both branches. In the fresh case the server has already echoed one SYNC0, so
    // the handshake also has to succeed when it starts again from the first step.
    EXPECT_TRUE(second.handshake());
    EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
  }
}

TEST_F(SimProcess, OneClientAtATimeTheNextWaitsInTheBacklog) {
  Sim sim;
  // Optional so that a.reset() below can close A's socket at a chosen moment while B stays
  // connected.
  auto a = std::make_optional(connectTo(sim));
  ASSERT_TRUE(a->handshake());
  TcpClient b = connectTo(sim);
  // Both connect and send succeed although nobody serves B: the kernel completes the connection in
  // the listen queue and keeps the bytes until the emulator accepts.
  ASSERT_TRUE(b.send(proto::encodeCommand(cmd::SYNC0)));
  // A command from A sent after B connected: B's connection is not served meanwhile.
  ASSERT_TRUE(a->send(proto::encodeIntCommand(cmd::SOUNDTOG, 0)));
  ASSERT_TRUE(sim.log().waitFor(isPacket("SOUNDTOG")));
  // A look without waiting (0 ms). It means something only because the SOUNDTOG line was awaited
  // first: the emulator was at work after B had connected, and still just one connect is logged.
  EXPECT_EQ(sim.log().waitForCount(isEvent("connect"), 2, after(0ms)).size(), 1u);

  a.reset();
  const auto echo = b.readPacket(after());
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, Bytes{cmd::SYNC0});
  std::vector<std::string> events;
  for (const Json& j : sim.log().lines()) {
    if (j.value("event", "") != "packet") events.push_back(j.value("event", "?"));
  }
  // The order is the point: A's drop comes before B's connect. Packet lines were filtered out
  // above, so the commands themselves do not matter here.
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "open", "drop", "connect"}));
}

TEST_F(SimProcess, ClientsThatOnlySendCloseAndReconnectAreServed) {
  Sim sim;
  // Each client is destroyed at the end of its round, so the three connections come and go one
  // after another with nothing read from them.
  for (int i = 0; i < 3; ++i) {
    TcpClient c = connectTo(sim);
    ASSERT_TRUE(c.send(proto::encodeCommand(cmd::CLOSE)));
  }
  TcpClient c = connectTo(sim);
  EXPECT_TRUE(c.handshake());
  // Command 2 in a fresh wait state is SYNC2 out of order, logged and not answered.
  EXPECT_EQ(sim.log().waitForCount(isEvent("drop"), 3).size(), 3u);
}

TEST_F(SimProcess, LogLinesAreJsonWithTimeEventAndPacketFields) {
  Sim sim;
  // Declared outside the block because it is compared with the first log line after the client is
  // gone.
  std::string peer;
  {
    TcpClient c = connectTo(sim);
    peer = localAddress(c);
    ASSERT_TRUE(c.handshake());
    Bytes badChecksum = proto::encodeIntCommand(cmd::ENABLE, 1);
    // Flipping one bit in the last checksum byte keeps header and length valid, so the emulator
    // still sees a whole packet, only one whose checksum does not match.
    badChecksum.back() ^= 0x01;
    ASSERT_TRUE(c.send(
        concat({proto::encodeIntCommand(cmd::RVEL, -15), proto::encodeStringCommand(cmd::SAY, "hi"),
                proto::frame(Bytes{cmd::VEL2, 0x05, 0x0A}), badChecksum,
                proto::encodeCommand(cmd::CLOSE)})));
    // Awaited while the client is still connected, so the drop line comes from the hang-up at the
    // end of the block and stands after close.
    ASSERT_TRUE(sim.log().waitFor(isEvent("close")));
  }
  // The drop is the last line of this session. Reading the log before it is there would make the
  // full comparison below depend on timing.
  ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));

  const std::set<std::string> kinds{"connect", "packet", "open",    "close",
                                    "drop",    "say",    "watchdog"};
  // Times may repeat but must not run backwards from one line to the next.
  double lastT = 0;
  std::vector<std::string> seen;
  for (Json j : sim.log().lines()) {  // a copy: a missing key reads as null, not out of bounds
    // A discarded value is what a failed parse leaves behind. The test stops here because the
    // lookups below need an object.
    ASSERT_FALSE(j.is_discarded());
    SCOPED_TRACE(j.dump());
    ASSERT_TRUE(j["t"].is_number_float());
    EXPECT_GE(j["t"].get<double>(), lastT);
    lastT = j["t"];
    const std::string event = j.value("event", "");
    EXPECT_TRUE(kinds.count(event));
    if (event != "packet") {
      seen.push_back(event);
      continue;
    }
    EXPECT_TRUE(j["command"].is_number_integer());
    EXPECT_TRUE(j["checksum_ok"].is_boolean());
    // A packet line carries at most one form of argument: arg for an integer, text for a string,
    // raw for other bytes. The three booleans are added up to check that.
    const int args = static_cast<int>(j.contains("arg")) + static_cast<int>(j.contains("text")) +
                     static_cast<int>(j.contains("raw"));
    EXPECT_LE(args, 1);
    // Each packet is folded into one short string so that the whole session can be compared at
    // once. Name RVEL with arg -15 becomes "RVEL -15"; VEL2 with the bytes 0x05 0x0A has raw
    // [5,10] and becomes "VEL2 [5,10]"; a failed checksum adds " bad".
    std::string entry = j.value("name", "?");
    // Appended piece by piece: g++ 12 at -O3 warns falsely about `" " + std::string`.
    if (j.contains("arg")) entry.append(" ").append(std::to_string(j["arg"].get<int>()));
    if (j.contains("text")) entry.append(" '").append(j["text"].get<std::string>()).append("'");
    if (j.contains("raw")) entry.append(" ").append(j["raw"].dump());
    if (!j.value("checksum_ok", true)) entry += " bad";
    seen.push_back(entry);
  }
  // Besides the contents this fixes the order: the line for a command comes before the event it
  // causes, as in OPEN then open, SAY then say, CLOSE then close. The SYNC steps, OPEN and PULSE
  // come from handshake().
  EXPECT_EQ(seen, (std::vector<std::string>{"connect", "SYNC0", "SYNC1", "SYNC2", "OPEN", "open",
                                            "PULSE", "RVEL -15", "SAY 'hi'", "say", "VEL2 [5,10]",
                                            "ENABLE 1 bad", "CLOSE", "close", "drop"}));
  const auto lines = sim.log().lines();
  EXPECT_EQ(lines.front().value("peer", ""), peer);
  EXPECT_EQ(lines.back().value("reason", ""), "client closed");
}

// Each fault is checked from the client's side alone: which steps were answered, in which order,
// and whether status packets followed.
TEST_F(SimProcess, FaultsLeaveTheirStepUnanswered) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> answers;  // non-status packet types, in order
    // OPEN has no answer packet of its own; it shows by status packets starting. So "--no-answer
    // open" keeps the answers 0, 1, 2 and sets this to false.
    bool status;
  };
  const Case cases[] = {
      {{}, {0, 1, 2}, true},
      {{"--silent"}, {}, false},
      {{"--no-answer", "sync0"}, {1, 2}, true},
      {{"--no-answer", "sync1"}, {0, 2}, true},
      {{"--no-answer", "sync2"}, {0, 1}, true},
      {{"--no-answer", "open"}, {0, 1, 2}, false},
      {{"--no-answer", "sync0", "--no-answer", "open"}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sim sim(c.args, 0, kNoLog);
    TcpClient client = connectTo(sim);
    // All four steps are sent without waiting for answers, since the faults withhold some of them
    // and handshake() could not get through.
    for (std::uint8_t step : {cmd::SYNC0, cmd::SYNC1, cmd::SYNC2, cmd::OPEN}) {
      ASSERT_TRUE(client.send(proto::encodeCommand(step)));
    }
    // Half-closing makes the emulator drop us after it has handled all four.
    client.shutdownWrite();
    // Works only because of the half-close above: with a session open, status packets would go on
    // and there would be no end to read up to.
    const auto packets = client.readPacketsUntilEnd(after());
    ASSERT_TRUE(packets);
    std::vector<int> answers;
    bool status = false;
    for (const Bytes& p : *packets) {
      if (proto::isStatusType(p[0])) {
        status = true;
      } else {
        // Once the status stream has begun, no handshake answer may follow. This catches answers
        // that are late, which the two results compared below would not show.
        EXPECT_FALSE(status) << "an answer after a status packet";
        answers.push_back(p[0]);
      }
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
  }
}

// The log is shared by both rounds of one emulator, so round 2 expects two drops in it. Two rounds
// are needed to show that the packet count starts again with each connection.
TEST_F(SimProcess, DropAfterClosesRightAfterNStatusPacketsEachConnection) {
  for (const unsigned n : {0u, 1u, 3u}) {
    SCOPED_TRACE(n);
    Sim sim({"--drop-after", std::to_string(n), "--period", "20"});
    for (std::size_t round = 1; round <= 2; ++round) {
      TcpClient c = connectTo(sim);
      unsigned statusPackets = 0;
      // With n = 0 the link is closed before a handshake could finish, so nothing is sent and the
      // read below must find the end at once. With n = 3 the handshake reads one packet and the
      // loop below the other two.
      if (n > 0) {
        ASSERT_TRUE(c.handshake());  // reads the first status packet
        ++statusPackets;
      }
      const auto rest = c.readPacketsUntilEnd(after());
      ASSERT_TRUE(rest);
      for (const Bytes& p : *rest) {
        EXPECT_TRUE(proto::isStatusType(p[0]));
        ++statusPackets;
      }
      EXPECT_EQ(statusPackets, n);
      const auto drops = sim.log().waitForCount(isEvent("drop"), round);
      ASSERT_EQ(drops.size(), round);
      EXPECT_EQ(drops.back().value("reason", ""), "drop-after");
    }
    EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
  }
}

TEST_F(SimProcess, StallAfterStopsSendingButKeepsReading) {
  Sim sim({"--stall-after", "2", "--period", "20"});
  TcpClient c = connectTo(sim);
  ASSERT_TRUE(c.handshake());
  // The handshake read the first status packet and this is the second, so the limit of 2 is
  // reached and nothing more may arrive.
  ASSERT_TRUE(c.readStatus(after()));
  // A live server would echo this SYNC0 after the CLOSE; a stalled one logs it and is quiet.
  ASSERT_TRUE(c.send(concat({proto::encodeCommand(cmd::CLOSE), proto::encodeCommand(cmd::SYNC0)})));
  // Half-closing lets the emulator read both commands and then the end of the stream, while this
  // side can still receive anything wrongly sent.
  c.shutdownWrite();
  const auto rest = c.readPacketsUntilEnd(after());
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
  // Together with the empty read above this separates stalled from dead: the command arrived and
  // was logged, but not echoed.
  EXPECT_TRUE(sim.log().waitFor(isPacket("SYNC0")));
  const auto drop = sim.log().waitFor(isEvent("drop"));
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->value("reason", ""), "client closed");
}

// The faults disturb the byte stream but not the packets in it, so the decoder has to find its way
// back to every packet boundary.
TEST_F(SimProcess, GarbageAndTrickleStillCarryEveryStatusPacket) {
  const std::vector<std::string> cases[] = {
      {"--garbage", "--seed", "7"}, {"--trickle"}, {"--garbage", "--seed", "3", "--trickle"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--period", "10"});
    Sim sim(all, 0, kNoLog);
    TcpClient c = connectTo(sim);
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.send(proto::encodeIntCommand(cmd::ENABLE, 1)));
    ASSERT_TRUE(c.send(proto::encodeIntCommand(cmd::VEL, 500)));
    ASSERT_TRUE(c.readStatusUntil(moving, after()));
    // More packets after the first moving one, so that the decoder has to stay in step for a while
    // and not just once.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.readStatus(after())) << i;
    const auto& stats = c.decoder().stats();
    // Each row that has --garbage has it in first place; a new row must keep to that.
    const bool garbage = args.front() == "--garbage";
    // Checked in both directions: garbage must have been skipped where it was asked for, and with
    // --trickle alone the counters must stay at zero, since splitting packets adds no bytes.
    EXPECT_EQ(stats.skippedBytes > 0, garbage);
    EXPECT_EQ(stats.badChecksum > 0, garbage);
    EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
  }
}

// Each refusal has the same shape: status 2, empty stdout and one line on stderr with the
// program's name in front. The wording after the name is left open.
TEST_F(SimProcess, BadOptionsExitWithStatus2AndOneLine) {
  testsupport::TempDir dir;
  // This wall has a "from" but no "to".
  const std::string badWorld = dir.write("bad.json", "{\"walls\": [{\"from\": [0, 0]}]}");
  // A box 1 m x 1 m: room for one robot only.
  const std::string box =
      dir.write("box.json", R"({"walls": [{"from": [-500, -500], "to": [500, -500]},
      {"from": [500, -500], "to": [500, 500]}, {"from": [500, 500], "to": [-500, 500]},
      {"from": [-500, 500], "to": [-500, -500]}]})");
  // Among the rows are values just past a limit, such as 65536 for a 16-bit port, options whose
  // value is missing, such as a bare --log, and combinations that are refused together, such as
  // --robots 2 in the small box.
  const std::vector<std::string> cases[] = {
      {"--bogus"},
      {"stray"},
      {"--port", "70000"},
      {"--port", "eighty"},
      {"--period", "0"},
      {"--no-answer", "sync3"},
      {"--drop-after", "-1"},
      {"--name", "a name of more than nineteen bytes"},
      {"--name", "eighteen-bytes-xyz", "--robots", "10"},  // robot 9: 18 + 2 bytes
      {"--log"},
      {"--world", "/nonexistent/world.json"},
      {"--world", badWorld},
      {"--world", std::string(testsupport::kWorldsDir) + "/corridor.json", "--device"},
      {"--device", "/dev/null", "--port", "8101"},
      {"--device", "/dev/null", "--drop-after", "1"},
      {"--idle-timeout", "-1"},
      {"--idle-timeout", "soon"},
      {"--speed", "0.5"},
      {"--speed", "51"},
      {"--speed", "fast"},
      {"--world", "nowhere"},
      {"--session-timeout", "-1"},
      {"--session-timeout", "later"},
      {"--robots", "0"},
      {"--robots", "36"},
      {"--robots", "2", "--fault-robot", "2"},
      {"--port", "65535", "--robots", "2"},
      {"--view", "65536"},
      {"--view", "1", "--host", "no.such.host.invalid"},
      {"--device", "/dev/null", "--robots", "2"},
      {"--world", box, "--robots", "2"},
      {"--foxglove", "65536"},
      {"--foxglove-teleop"},  // only with --foxglove
      {"--foxglove-origin", "https://app.foxglove.dev"},
      {"--replay", "field.jsonl", "--foxglove", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // run() returns once the process has ended, so an option accepted by mistake leaves an
    // emulator running and shows as a missing result.
    const auto r = testsupport::run(simCommand(args));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ExitStatus::exitedWith(2));
    EXPECT_EQ(r->out, "");
    // rfind with start position 0 can match only at the beginning, which makes it a starts-with
    // test.
    EXPECT_EQ(r->err.rfind("robot-sim: ", 0), 0u) << r->err;
    // One newline in all, and the last character is a newline: together that is exactly one
    // complete line.
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
    EXPECT_EQ(r->err.back(), '\n');
  }
  const auto help = testsupport::run(simCommand({"--help"}));
  ASSERT_TRUE(help);
  EXPECT_EQ(help->status, ExitStatus::exitedWith(0));
  // A new option has to be added to this list by hand, or its help text goes unchecked.
  for (const char* option : {"--host",
                             "--port",
                             "--name",
                             "--class",
                             "--subclass",
                             "--period",
                             "--keep-session",
                             "--log",
                             "--silent",
                             "--no-answer",
                             "--drop-after",
                             "--stall-after",
                             "--garbage",
                             "--seed",
                             "--trickle",
                             "--idle-timeout",
                             "--world",
                             "--device",
                             "--robots",
                             "--fault-robot",
                             "--view",
                             "--version",
                             "--replay",
                             "--speed",
                             "--foxglove",
                             "--foxglove-origin",
                             "--foxglove-teleop",
                             "--session-timeout"}) {
    EXPECT_NE(help->out.find(option), std::string::npos) << option;
  }
  // The project's one version, as the library's header has it.
  const auto version = testsupport::run(simCommand({"--version"}));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, ExitStatus::exitedWith(0));
  // The macro has to expand to a string literal, because it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(version->out, "robot-sim " PROJECT_VERSION_STRING "\n");
  EXPECT_EQ(version->err, "");
}

// All three signals must lead to the same orderly end: exit status 0, the client's link closed,
// and a last drop line giving shutdown as the reason.
TEST_F(SimProcess, SigtermSigintAndSighupEndCleanlyWithAClientConnected) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Sim sim;
    TcpClient c = connectTo(sim);
    ASSERT_TRUE(c.handshake());
    EXPECT_EQ(sim.stop(sig), ExitStatus::exitedWith(0));
    EXPECT_TRUE(c.readPacketsUntilEnd(after()));  // the link was closed, not left hanging
    // No waiting is needed here: stop() has already returned the exit status, so the log is
    // complete.
    const auto lines = sim.log().lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("event", ""), "drop");
    EXPECT_EQ(lines.back().value("reason", ""), "shutdown");
  }
}

TEST_F(SimProcess, ClientsThatSayNothingValidBeforeTheHandshakeAreDropped) {
  Bytes badChecksum = proto::encodeCommand(cmd::SYNC0);
  badChecksum.back() ^= 0x01;
  const struct {
    const char* name;
    // Empty for the silent client; the send below then has nothing to transmit and must still
    // succeed.
    Bytes sent;
  } cases[] = {{"silent", {}}, {"noise", {0x00, 0x17, 0xFA, 0x42}}, {"bad checksum", badChecksum}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({"--idle-timeout", "0.2"});
    TcpClient client = connectTo(sim);
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_TRUE(client.readPacketsUntilEnd(after()));  // the emulator hung up
    ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));
    std::vector<std::string> events;
    for (const Json& j : sim.log().lines()) {
      if (j.value("event", "") != "packet") events.push_back(j.value("event", "?"));
    }
    // The packet filter matters for the bad checksum row, where the emulator may log a packet
    // line. Such a packet must not count as a sign of life, so the events are the same in all
    // three rows.
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "idle", "drop"}));
    EXPECT_EQ(sim.log().lines().back().value("reason", ""), "idle");
    // The next client is served.
    TcpClient next = connectTo(sim);
    EXPECT_TRUE(next.handshake());
  }
}

// World files that must be refused at once, with one line, and without building a tree
// first: resident memory grows by less than 32 MiB over that of robot-sim refusing a
// one-line file (the bracket flood took 309 MB when the tree was built before the check).
struct BadWorldFile {
  const char* name;
  // A function and not file contents, because the fifo row has to create something other than a
  // regular file.
  std::function<void(const std::string& path)> make;
  std::string line;  // after "robot-sim: world PATH: "
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's namespace.
// Failure messages then show the row's name instead of a dump of the object's bytes.
void PrintTo(const BadWorldFile& row, std::ostream* os) { *os << row.name; }

class BadWorld : public ::testing::TestWithParam<BadWorldFile> {};

// The kernel reports the largest resident size among the children waited for so far, in KiB on
// Linux. The value never falls, so the difference of two calls grows only if a child in between
// used more than all before it.
long maxChildRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

TEST_P(BadWorld, IsRefusedAtOnceInLittleMemory) {
  const BadWorldFile& row = GetParam();
  testsupport::TempDir dir;
  const auto refuse = [](const std::string& path) {
    // The limit turns a hang into a failure: opening a fifo for reading blocks while nobody writes
    // to it, and the result then comes back empty.
    return testsupport::run(simCommand({"--port", "0", "--world", path}), after(20s));
  };
  const auto small = refuse(dir.write("small.json", "[]"));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->status, ExitStatus::exitedWith(2)) << small->err;
  // Must be taken after the small file was refused and before the real one is tried. That run
  // covers the cost of the program itself, which leaves the cost of the bad file as the
  // difference.
  const long baseline = maxChildRssKiB();

  const std::string path = dir.file("world.json");
  row.make(path);
  const auto result = refuse(path);
  ASSERT_TRUE(result) << "robot-sim did not end";
  EXPECT_EQ(result->status, ExitStatus::exitedWith(2));
  EXPECT_EQ(result->err, "robot-sim: world " + path + ": " + row.line + "\n");
  EXPECT_LT(maxChildRssKiB() - baseline, 32 * 1024) << "KiB at most " << maxChildRssKiB();
}

// Binary mode and std::string keep every byte, NUL included. The temporary stream is closed at the
// end of the statement, so the file is complete before robot-sim opens it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The bracket flood has 4194303 bytes, one below 4 MiB, so the size check lets it through and the
// depth check must stop it at the 65th bracket, column 65. The larger file has 4194305 bytes, one
// too many. The NUL text gives its length, 10, because a plain C string would end after "{}"; the
// NUL is the third byte, hence column 3.
INSTANTIATE_TEST_SUITE_P(
    SimProcess, BadWorld,
    ::testing::Values(
        BadWorldFile{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                     "not a regular file"},
        BadWorldFile{"BracketFlood",
                     [](const std::string& p) { writeFile(p, std::string((4 << 20) - 1, '[')); },
                     "line 1, column 65: nested deeper than 64 levels"},
        BadWorldFile{"LargerThan4MiB",
                     [](const std::string& p) { writeFile(p, std::string((4 << 20) + 1, ' ')); },
                     "larger than 4 MiB"},
        BadWorldFile{"DuplicateKey",
                     [](const std::string& p) { writeFile(p, R"({"walls": [], "walls": [1]})"); },
                     "duplicate key \"walls\""},
        BadWorldFile{"BytesAfterANul",
                     [](const std::string& p) { writeFile(p, std::string("{}\0garbage", 10)); },
                     "line 1, column 3: a NUL byte (JSON text has none)"}),
    [](const ::testing::TestParamInfo<BadWorldFile>& row) { return std::string(row.param.name); });

// 5 s from the connection to OPEN, whatever the client sends meanwhile; then the link is
// closed and the next client served.
struct SlowHandshake {
  const char* name;
  std::vector<std::string> args;
  Bytes every100ms;  // sent until the emulator hangs up
};

void PrintTo(const SlowHandshake& row, std::ostream* os) { *os << row.name; }

class HandshakeLimit : public ::testing::TestWithParam<SlowHandshake> {};

TEST_P(HandshakeLimit, ClosesTheClientFiveSecondsAfterItConnected) {
  const SlowHandshake& row = GetParam();
  Sim sim(row.args);
  TcpClient c = connectTo(sim);
  const auto giveUp = after(60s);
  // Ends when the emulator hangs up. The 60 s limit keeps a missing timeout from blocking the
  // test, which then fails on the missing log line.
  while (!c.endOfStream() && std::chrono::steady_clock::now() < giveUp) {
    if (!row.every100ms.empty() && !c.send(row.every100ms)) break;
    // The packet itself is not needed. The read drains echoes and lets endOfStream() notice the
    // hang-up, and when nothing arrives it waits up to 100 ms, so the silent row does not spin.
    c.readPacket(after(100ms));
  }
  ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));
  const auto lines = sim.log().lines();
  std::map<std::string, double> at;
  // emplace keeps the first time seen for each event name; a later line with the same name does
  // not replace it.
  for (const Json& j : lines) at.emplace(j.value("event", ""), j.value("t", 0.0));
  ASSERT_TRUE(at.count("connect") && at.count("handshake_timeout"));
  // The limit counts from the accept, a moment before the connect line is stamped (more than
  // 10 ms on a loaded machine).
  EXPECT_GE(at["handshake_timeout"] - at["connect"], 4.9);
  EXPECT_EQ(lines.back().value("reason", ""), "handshake timeout");
  EXPECT_EQ(sim.log().count(isEvent("handshake_timeout")), 1u);
  EXPECT_TRUE(sim.process().waitForError(" left (handshake timeout)"));
  TcpClient next = connectTo(sim);
  EXPECT_TRUE(next.handshake());
}

// The first row keeps sending valid packets, which must not extend the limit. The second sends
// nothing with --idle-timeout 0, so the client is still there when the five seconds are up and the
// reason must be the handshake and not idleness.
INSTANTIATE_TEST_SUITE_P(
    SimProcess, HandshakeLimit,
    ::testing::Values(SlowHandshake{"Sync0OverAndOver", {}, proto::encodeCommand(cmd::SYNC0)},
                      SlowHandshake{"SilentWithoutIdleTimeout", {"--idle-timeout", "0"}, {}}),
    [](const ::testing::TestParamInfo<SlowHandshake>& row) { return std::string(row.param.name); });

// The idle timeout applies before the handshake only. The 0.8 s of silence below is eight times
// the 0.1 s set here, and neither an idle nor a drop line may appear.
TEST_F(SimProcess, AnOpenSessionOutlivesTheIdleTimeout) {
  Sim sim({"--idle-timeout", "0.1", "--period", "20"});
  TcpClient c = connectTo(sim);
  ASSERT_TRUE(c.handshake());
  // 40 status packets: 0.8 s without a word from the client, well inside the watchdog.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c.readStatus(after())) << i;
  EXPECT_EQ(sim.log().count(isEvent("idle")), 0u);
  EXPECT_EQ(sim.log().count(isEvent("drop")), 0u);
}

TEST_F(SimProcess, ALogThatCannotBeWrittenEndsTheRunWithStatus1) {
  // /dev/full can be opened, but each write to it fails with "No space left on device". So the
  // options are accepted and the failure comes only when the first line is written.
  testsupport::Process sim(simCommand({"--port", "0", "--log", "/dev/full"}));
  const auto port = sim.readLine(after());
  ASSERT_TRUE(port);
  auto c = TcpClient::connect(static_cast<std::uint16_t>(std::stoi(*port)), after());
  ASSERT_TRUE(c);  // the connect event is the first line written
  EXPECT_EQ(sim.wait(after()), ExitStatus::exitedWith(1));
  const std::string& err = sim.err();
  const std::string expected =
      "robot-sim: cannot write the log /dev/full: No space left on device\n";
  // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap around to a
  // huge offset.
  ASSERT_GE(err.size(), expected.size()) << err;
  EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;  // after "listening on"
}

TEST_F(SimProcess, ClientsArriveAndLeaveWithOneStderrLineEach) {
  Sim sim({"--drop-after", "2"}, 0, kNoLog);
  std::string first, second;
  {
    TcpClient c = connectTo(sim);
    first = localAddress(c);
    ASSERT_TRUE(c.send(proto::encodeCommand(cmd::SYNC0)));
    // Waiting for the echo proves that the emulator has accepted this client before the socket
    // closes at the end of the block.
    ASSERT_TRUE(c.readPacket(after()));
  }  // gone
  const std::string left = "robot-sim: client " + first + " left (client closed)\n";
  // Awaited before the second client connects, which keeps the four lines in a fixed order for the
  // comparison below.
  ASSERT_TRUE(sim.process().waitForError(left));
  {
    TcpClient c = connectTo(sim);
    second = localAddress(c);
    ASSERT_TRUE(c.handshake());
    EXPECT_TRUE(c.readPacketsUntilEnd(after()));  // dropped after two status packets
  }
  const std::string dropped = "robot-sim: client " + second + " left (drop-after)\n";
  ASSERT_TRUE(sim.process().waitForError(dropped));
  const std::string& err = sim.process().err();
  // Searched for as one piece, so the four lines must follow each other directly with nothing
  // printed between them.
  const std::string expected = "robot-sim: client " + first + " connected\n" + left +
                               "robot-sim: client " + second + " connected\n" + dropped;
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(err.rfind("robot-sim: listening on 127.0.0.1 port ", 0), 0u) << err;
}

TEST_F(SimProcess, WorldFileWallsStopTheRobotWithTheStallBits) {
  Sim sim({"--world", std::string(testsupport::kWorldsDir) + "/corridor.json", "--period", "20"}, 0,
          kNoLog);
  TcpClient c = connectTo(sim);
  ASSERT_TRUE(c.handshake());
  ASSERT_TRUE(c.send(
      concat({proto::encodeIntCommand(cmd::ENABLE, 1), proto::encodeIntCommand(cmd::VEL, 2000)})));
  // 6.79 m to the end wall at 2 m/s; a PULSE every tenth packet keeps the watchdog quiet.
  std::optional<proto::StatusPacket> s;
  // Computed once, so the 30 s cover the whole drive and not each packet.
  const auto deadline = after(std::chrono::seconds(30));
  // Ends either when a stall or bumper bit is set or when no packet came before the deadline. The
  // assertion after the loop tells the two apart, which is why s is declared outside.
  for (int n = 1; (s = c.readStatus(deadline)) && s->stallAndBumpers == 0; ++n) {
    if (n % 10 == 0) {
      ASSERT_TRUE(c.send(proto::encodeCommand(cmd::PULSE)));
    }
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(s->xPos, 6790);
  EXPECT_EQ(s->stallAndBumpers, 0xFF01);
  EXPECT_EQ(s->type, proto::kTypeStatusStopped);
  EXPECT_EQ(sim.stop(), ExitStatus::exitedWith(0));
}

// The ports of a robot-sim with several robots, from its "listening on" lines.
std::vector<std::uint16_t> portsOf(Sim& sim, std::size_t n) {
  std::vector<std::uint16_t> ports;
  sim.process().waitUntil([&] {
    // The condition is checked again as more output arrives, and each time the text is scanned
    // from its start, so earlier finds must be cleared or they would be counted twice.
    ports.clear();
    const std::string& err = sim.process().err();
    for (std::size_t at = err.find("listening on "); at != std::string::npos;
         at = err.find("listening on ", at + 1)) {
      const auto p = err.find(" port ", at);
      // A line without its newline may be cut in the middle of the number: "port 81" could be the
      // start of 8101. Such a line waits for the next pass.
      if (p == std::string::npos || err.find('\n', p) == std::string::npos) break;
      // Skips the six characters of " port ", so that atoi starts at the first digit and stops at
      // the newline.
      ports.push_back(static_cast<std::uint16_t>(std::atoi(err.c_str() + p + 6)));
    }
    return ports.size() == n;
  });
  if (ports.size() != n) throw std::runtime_error("robot-sim did not listen on all ports");
  return ports;
}

// Robot 1 stands 700 mm to the right of robot 0 (-y); their side sonars (7 and 0) see each
// other's body at 376 mm instead of the wall.
TEST_F(SimProcess, EachRobotSeesTheOthersInItsSonar) {
  const struct {
    int robots;
    // Alone, robot 0 reads 2000 - 130 = 1870 mm on both sides. With a second robot only the
    // reading of sonar 7 changes, so sonar 0 serves as the control.
    int sonar0, sonar7;  // robot 0's readings
  } cases[] = {{1, 2000 - 130, 2000 - 130}, {2, 2000 - 130, 376}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.robots);
    Sim sim({"--robots", std::to_string(c.robots), "--period", "10"});
    const auto ports = portsOf(sim, static_cast<std::size_t>(c.robots));
    auto robot0 = TcpClient::connect(ports[0], after());
    ASSERT_TRUE(robot0 && robot0->handshake());
    // Collected over several packets, because one status packet need not carry all the sonars. A
    // newer reading replaces an older one of the same number.
    std::map<int, int> seen;
    ASSERT_TRUE(robot0->readStatusUntil(
        [&](const proto::StatusPacket& s) {
          for (const auto& r : s.sonar) seen[r.number] = r.range;
          return seen.count(0) && seen.count(7);
        },
        after()));
    EXPECT_EQ(seen[0], c.sonar0);
    EXPECT_EQ(seen[7], c.sonar7);
  }
}

// SYNC2 tells the robots apart: {k} is the index, and without it several robots get -K.
TEST_F(SimProcess, EachRobotAnswersSync2WithItsName) {
  const struct {
    std::vector<std::string> args;
    // One name for each robot in index order. Its length is also the number of ports to wait for,
    // so it has to match --robots, or be 1 where that option is absent.
    std::vector<std::string> names;
  } cases[] = {
      {{}, {"robot-sim"}},
      {{"--name", "Rover"}, {"Rover"}},
      {{"--robots", "3"}, {"robot-sim-0", "robot-sim-1", "robot-sim-2"}},
      {{"--robots", "2", "--name", "r{k}-{k}"}, {"r0-0", "r1-1"}},
      {{"--name", "unit {k}"}, {"unit 0"}},
      {{"--robots", "12", "--name", "{k}"},
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sim sim(c.args);
    const auto ports = portsOf(sim, c.names.size());
    for (std::size_t k = 0; k < c.names.size(); ++k) {
      auto client = TcpClient::connect(ports[k], after());
      ASSERT_TRUE(client);
      // A successful handshake returns the identity from the SYNC2 answer, which is where the name
      // is read.
      const auto identity = client->handshake();
      ASSERT_TRUE(identity);
      EXPECT_EQ(identity->name, c.names[k]);
    }
  }
}

// Both clients hold open sessions at the same time, unlike two clients of one robot, where the
// second has to wait. The robots share one world, so a move ordered by one client shows in the
// other's sonar.
TEST_F(SimProcess, SeveralRobotsServeTheirClientsAtOnceAndMoveApart) {
  Sim sim({"--robots", "2", "--period", "10"});
  const auto ports = portsOf(sim, 2);
  auto a = TcpClient::connect(ports[0], after());
  auto b = TcpClient::connect(ports[1], after());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->handshake());
  ASSERT_TRUE(b->handshake());
  // Robot 1 drives away from robot 0 (it turns to face -y): robot 0's sonar 7 sees it farther off.
  ASSERT_TRUE(b->send(proto::encodeIntCommand(cmd::ENABLE, 1)));
  ASSERT_TRUE(b->send(proto::encodeIntCommand(cmd::RVEL, -90)));
  ASSERT_TRUE(
      b->readStatusUntil([](const proto::StatusPacket& s) { return s.thPos <= -1000; }, after()));
  // The turn is stopped before the drive starts, or the robot would move in an arc and might not
  // leave robot 0's side.
  ASSERT_TRUE(b->send(proto::encodeIntCommand(cmd::RVEL, 0)));
  ASSERT_TRUE(b->send(proto::encodeIntCommand(cmd::VEL, 500)));
  ASSERT_TRUE(a->readStatusUntil(
      [](const proto::StatusPacket& s) {
        for (const auto& r : s.sonar) {
          // With both robots at their starting places sonar 7 reads 376 mm, so a range above 600
          // means that robot 1 has moved off by more than 200 mm. Packets without sonar 7 are
          // passed over.
          if (r.number == 7 && r.range > 600) return true;
        }
        return false;
      },
      after()));
  ASSERT_TRUE(a->send(proto::encodeCommand(cmd::CLOSE)));
  ASSERT_TRUE(b->send(proto::encodeCommand(cmd::CLOSE)));
  // Both closes must be in the log before it is read. The clients stay connected until the end of
  // the test, so no drop lines are expected below.
  EXPECT_EQ(sim.log().waitForCount(isEvent("close"), 2).size(), 2u);
  // Lines of the two robots can interleave in any order. Only the order within one port is fixed,
  // so the events are grouped by port before they are compared.
  std::map<int, std::vector<std::string>> perPort;
  for (const Json& j : sim.log().lines()) {
    if (j.value("event", "") != "packet") {
      perPort[j.value("port", 0)].push_back(j.value("event", "?"));
    }
  }
  const std::vector<std::string> session{"connect", "open", "close"};
  EXPECT_EQ(perPort,
            (std::map<int, std::vector<std::string>>{{ports[0], session}, {ports[1], session}}));
}

TEST_F(SimProcess, FaultsGoToEveryRobotOrToTheOneAsked) {
  const struct {
    std::vector<std::string> args;
    // Whether robot 0 and robot 1 answer the SYNC0. --fault-robot names the faulty one, so with 1
    // it is robot 0 that still answers.
    bool answers0, answers1;
  } cases[] = {
      {{"--silent"}, false, false},
      {{"--silent", "--fault-robot", "1"}, true, false},
      {{"--silent", "--fault-robot", "0"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args{"--robots", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Sim sim(args, 0, kNoLog);
    const auto ports = portsOf(sim, 2);
    for (const std::size_t k : {0u, 1u}) {
      auto client = TcpClient::connect(ports[k], after());
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->send(proto::encodeCommand(cmd::SYNC0)));
      // Makes the emulator close the link after the SYNC0, so the read below ends for a silent
      // robot as well as for an answering one.
      client->shutdownWrite();
      const auto packets = client->readPacketsUntilEnd(after());
      ASSERT_TRUE(packets);
      EXPECT_EQ(!packets->empty(), k == 0 ? c.answers0 : c.answers1) << "robot " << k;
    }
  }
}

// The view's threads end with the emulator, also while a browser holds an event stream open.
TEST_F(SimProcess, SignalsEndTheViewWithAnEventStreamOpen) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Sim sim({"--view", "0"}, 0, kNoLog);
    std::uint16_t viewPort = 0;
    // Port 0 leaves the choice of port to the system, so the test has to read it from stderr. The
    // line counts only when its newline is there, as a partial number would give a wrong port.
    ASSERT_TRUE(sim.process().waitUntil([&] {
      const std::string& err = sim.process().err();
      const auto at = err.find("view on http://127.0.0.1:");
      if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
      // 25 is the length of the text searched for above, so the conversion starts at the port's
      // first digit. The two have to change together.
      viewPort = static_cast<std::uint16_t>(std::atoi(err.c_str() + at + 25));
      return true;
    }));
    auto stream = TcpClient::connect(viewPort, after());
    ASSERT_TRUE(stream);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(stream->send(Bytes(request.begin(), request.end())));
    std::string got;
    // Read byte by byte up to the first event, so that the stream is known to be running when the
    // signal is sent and no read waits for bytes that may not come.
    while (got.find("data: {") == std::string::npos) {
      const auto byte = stream->readExactly(1, after());
      ASSERT_TRUE(byte) << got;
      got.push_back(static_cast<char>((*byte)[0]));
    }
    EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
    EXPECT_EQ(sim.stop(sig), ExitStatus::exitedWith(0));
    // Discards whatever was sent before the shutdown. A read also fails at its deadline, so
    // endOfStream() below confirms that the connection was really closed.
    while (stream->readExactly(1, after())) {
    }
    EXPECT_TRUE(stream->endOfStream());
  }
}

}  // namespace

namespace {

// Every regular file in `dir` (links not followed) with its bytes.
std::map<std::string, std::string> contents(const testsupport::TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // is_regular_file() looks through a link to its target, so links have to be excluded
    // separately.
    if (e.is_regular_file() && !e.is_symlink()) {
      files[e.path().lexically_relative(dir.path()).string()] = testsupport::readFile(e.path());
    }
  }
  return files;
}

// A --log that is an input, a link or a directory: one line, status 2, nothing touched.
struct BadLog {
  const char* name;
  // Given the scratch directory with world.json, replay.jsonl and other.txt: the options.
  std::function<std::vector<std::string>(const testsupport::TempDir&)> args;
  std::string says;  // after "robot-sim: --log PATH: "
};

// The hard link rows matter because such a file has a path of its own and is no symbolic link:
// only its identity or its link count gives it away. For other.txt two names share one file, hence
// "1 other".
const BadLog kBadLogs[] = {
    {"SameFileAsTheWorld",
     [](const auto& d) {
       return std::vector<std::string>{"--world", d.file("world.json"), "--log",
                                       d.file("world.json")};
     },
     "is the --world file"},
    {"SameFileAsTheReplay",
     [](const auto& d) {
       return std::vector<std::string>{"--replay", d.file("replay.jsonl"), "--log",
                                       d.file("replay.jsonl")};
     },
     "is the --replay file"},
    {"SymlinkToTheWorld",
     [](const auto& d) {
       std::filesystem::create_symlink(d.file("world.json"), d.file("link"));
       return std::vector<std::string>{"--world", d.file("world.json"), "--log", d.file("link")};
     },
     "is a symbolic link"},
    {"SymlinkToAnotherFile",
     [](const auto& d) {
       std::filesystem::create_symlink(d.file("other.txt"), d.file("link"));
       return std::vector<std::string>{"--log", d.file("link")};
     },
     "is a symbolic link"},
    {"DanglingSymlink",  // would create its target
     [](const auto& d) {
       std::filesystem::create_symlink(d.file("created"), d.file("link"));
       return std::vector<std::string>{"--log", d.file("link")};
     },
     "is a symbolic link"},
    {"HardLinkToTheWorld",
     [](const auto& d) {
       std::filesystem::create_hard_link(d.file("world.json"), d.file("hard"));
       return std::vector<std::string>{"--world", d.file("world.json"), "--log", d.file("hard")};
     },
     "is the --world file"},
    {"HardLinkToAnotherFile",
     [](const auto& d) {
       std::filesystem::create_hard_link(d.file("other.txt"), d.file("hard"));
       return std::vector<std::string>{"--log", d.file("hard")};
     },
     "has 1 other hard link(s)"},
    {"Directory",
     [](const auto& d) {
       std::filesystem::create_directory(d.file("dir"));
       return std::vector<std::string>{"--log", d.file("dir")};
     },
     "is a directory"},
};

class BadLogFile : public ::testing::TestWithParam<BadLog> {};

TEST_P(BadLogFile, IsRefusedWithStatus2AndEveryFileKeepsItsBytes) {
  testsupport::TempDir dir;
  dir.write("world.json",
            testsupport::readFile(std::string(testsupport::kWorldsDir) + "/corridor.json"));
  dir.write("replay.jsonl", "{\"format\":\"robot-record\",\"version\":1}\n");
  dir.write("other.txt", "not a log\n");
  std::vector<std::string> argv{"--port", "0"};
  const auto args = GetParam().args(dir);
  argv.insert(argv.end(), args.begin(), args.end());
  // Taken after args() has made its links and before the run, so only what robot-sim does can make
  // a difference. A file it creates shows as an additional key, a truncated one as changed bytes.
  const auto before = contents(dir);
  const auto r = testsupport::run(simCommand(argv));
  ASSERT_TRUE(r) << "robot-sim ran on";
  EXPECT_EQ(r->status, ExitStatus::exitedWith(2)) << r->err;
  EXPECT_EQ(r->out, "");
  // Only the start of the line is compared, so more text may follow the reason.
  EXPECT_EQ(r->err.rfind("robot-sim: --log " + args.back() + ": " + GetParam().says, 0), 0u)
      << r->err;
  EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;
  EXPECT_EQ(contents(dir), before);
}

// The row names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BadLogFile, ::testing::ValuesIn(kBadLogs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SimProcess, APlainExistingLogFileIsReplaced) {
  testsupport::TempDir dir;
  const std::string log = dir.write("sim.jsonl", "an older run's lines\n");
  testsupport::Process sim(simCommand({"--port", "0", "--log", log}));
  const auto port = sim.readLine(after());
  ASSERT_TRUE(port) << sim.err();
  auto c = TcpClient::connect(static_cast<std::uint16_t>(std::stoi(*port)), after());
  ASSERT_TRUE(c && c->handshake());
  // Waits until the new run has written its lines, so that the signal does not arrive before there
  // is something to check.
  ASSERT_TRUE(testsupport::LogFile(log).waitFor(isEvent("open")));
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(), ExitStatus::exitedWith(0));
  const std::string now = testsupport::readFile(log);
  // The old text must be gone and the file must begin with a new line, which rules out both
  // appending and leaving the old file as it was.
  EXPECT_EQ(now.find("older"), std::string::npos) << now;
  EXPECT_EQ(now.rfind("{\"t\":", 0), 0u) << now;
}

// A client with an open session that stops sending (SIGSTOP, a hung program) loses the
// robot after --session-timeout; one that keeps talking keeps it.
TEST_F(SimProcess, AnOpenSessionWhoseClientFallsSilentIsDropped) {
  Sim sim({"--session-timeout", "2", "--period", "50"});
  const auto silentEvents = [&sim] { return sim.log().count(isEvent("silent")); };
  {
    TcpClient talking = connectTo(sim);
    ASSERT_TRUE(talking.handshake());
    // 80 status packets (4 s, twice the timeout), a PULSE after every fourth (0.2 s).
    for (int i = 1; i <= 80; ++i) {
      ASSERT_TRUE(talking.readStatus(after())) << i;
      if (i % 4 == 0) {
        ASSERT_TRUE(talking.send(proto::encodeCommand(cmd::PULSE)));
      }
    }
    EXPECT_EQ(silentEvents(), 0u);
  }
  // The first client's drop must be logged before the second connects, so that the emulator is
  // free and the two sessions do not overlap in the log.
  ASSERT_TRUE(sim.log().waitFor(isEvent("drop")));
  TcpClient silent = connectTo(sim);
  ASSERT_TRUE(silent.handshake());
  EXPECT_TRUE(silent.readPacketsUntilEnd(after()));  // the emulator hung up
  // Searches by reason as well, because the log already holds the talking client's drop and a
  // search for the event alone would find that one.
  const auto drop = sim.log().waitFor([](const Json& j) {
    return j.value("event", "") == "drop" && j.value("reason", "") == "silent";
  });
  ASSERT_TRUE(drop);
  EXPECT_EQ(silentEvents(), 1u);
  const auto event = sim.log().waitFor(isEvent("silent"));
  ASSERT_TRUE(event);
  // Exact comparison of doubles works here because 2.0 has an exact binary form.
  EXPECT_EQ(event->value("seconds", 0.0), 2.0);
  // The robot is free for the next client.
  TcpClient next = connectTo(sim);
  EXPECT_TRUE(next.handshake());
}

}  // namespace
