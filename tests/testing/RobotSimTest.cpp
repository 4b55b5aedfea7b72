// aria::testing::RobotSim itself: starting, ports, failures, the log and its parser.
#include <aria/testing/RobotSim.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Aria.h"

namespace {

using aria::testing::isEvent;
using aria::testing::isPacket;
using aria::testing::Json;
using aria::testing::Options;
using aria::testing::RobotSim;

// Robots are opened one after another, each over a connection of its own, and robot k is sent the
// speed 100 + k. The logs can therefore be told apart: robot 2 must show "VEL 102" and no command
// meant for robot 0 or 1.
TEST(RobotSim, EveryRobotHasAPortOfItsOwnAndAnswers) {
  RobotSim sim(Options().robots(3));
  ASSERT_EQ(sim.ports().size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    ArTcpConnection c;
    ASSERT_EQ(c.open("127.0.0.1", sim.port(k)), ArTcpConnection::OPEN_OK) << k;
    ArRobot robot;
    robot.setDeviceConnection(&c);
    ASSERT_TRUE(robot.blockingConnect()) << k;
    robot.comInt(ArCommands::VEL, static_cast<std::int16_t>(100 + k));
    robot.stopRunning();
    // The count covers the CLOSE packets of all the robots so far, hence k + 1 and not 1. Waiting
    // for it also makes sure that robot k's log has its last entry before it is compared.
    ASSERT_TRUE(sim.waitForCount(isPacket("CLOSE"), k + 1).size() == k + 1);
    EXPECT_EQ(sim.commands(k),
              (std::vector<std::string>{"VEL " + std::to_string(100 + k), "CLOSE"}));
  }
}

// Reaching FAIL() means the constructor accepted the option. The exception text must quote
// "sync7", so that the user can see which argument was refused.
TEST(RobotSim, ABadOptionThrowsWithRobotSimsMessage) {
  try {
    RobotSim sim(Options().args({"--no-answer", "sync7"}));
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("sync7"), std::string::npos) << e.what();
  }
}

// The failure has to come out of the constructor itself, so a test does not go on with a simulator
// that was not started.
TEST(RobotSim, AMissingBinaryThrows) {
  EXPECT_THROW(RobotSim(Options().binary("/nonexistent/robot-sim")), std::runtime_error);
}

// The second call finds the process already ended and must still give the same status, so stop()
// can be repeated.
TEST(RobotSim, StopReportsHowItEnded) {
  RobotSim sim;
  EXPECT_EQ(sim.stop(), 0);  // robot-sim ends with 0 on SIGTERM
  EXPECT_EQ(sim.stop(), 0);
}

// Nothing connects here, so no "open" event can arrive. The wait must come back with a false
// result after 300 ms instead of throwing or blocking.
TEST(RobotSim, WaitForGivesUpAtItsTimeout) {
  RobotSim sim;
  EXPECT_FALSE(sim.waitFor(isEvent("open"), std::chrono::milliseconds(300)));
}

// One input line and whether it should parse. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct ParseCase {
  const char* name;
  const char* line;
  bool valid;
};

class JsonLine : public ::testing::TestWithParam<ParseCase> {};

// A parse that fails is recognised by its null result, which is why the valid lines are all
// objects.
TEST_P(JsonLine, ParsesWhatRobotSimWritesAndRejectsTheRest) {
  const Json j = Json::parse(GetParam().line);
  EXPECT_EQ(!j.isNull(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, JsonLine,
    ::testing::Values(
        ParseCase{
            "Packet",
            R"({"t":0.0131,"port":8101,"event":"packet","command":11,"name":"VEL","arg":-200,"checksum_ok":true})",
            true},
        ParseCase{"Say", R"({"event":"say","tones":[{"ms":2080,"tone":105}],"x":[]})", true},
        ParseCase{"Escapes", R"({"peer":"a\"b\\c\u00e9","n":null,"f":false})", true},
        ParseCase{"Truncated", R"({"t":0.01,"event":"pa)", false},
        ParseCase{"Trailing", R"({"a":1} x)", false}, ParseCase{"Empty", "", false},
        ParseCase{"BadEscape", R"({"a":"\u12"})", false}),
    [](const ::testing::TestParamInfo<ParseCase>& c) { return std::string(c.param.name); });

TEST(JsonLine, FieldsReadBack) {
  const Json j = Json::parse(
      R"({"event":"packet","name":"VEL2","raw":[5,-10],"checksum_ok":true,"peer":"a\"b"})");
  EXPECT_TRUE(isPacket("VEL2")(j));
  EXPECT_EQ(j["raw"].array().size(), 2u);
  EXPECT_EQ(j["raw"].array()[1].integer(), -10);
  EXPECT_EQ(j["peer"].string(), "a\"b");
  // Looking up an absent key gives a null value that can itself be looked into, so a chain of keys
  // needs no check at each step.
  EXPECT_TRUE(j["missing"]["deeper"].isNull());
}

// Hostile input: nesting deep enough to exhaust the stack is refused, not recursed into.
TEST(JsonLine, DeepNestingIsRefused) {
  // The brackets are balanced, so depth is the one reason to refuse this text. The 60 levels below
  // must still parse, which keeps the limit from being set too low.
  EXPECT_TRUE(Json::parse(std::string(100000, '[') + std::string(100000, ']')).isNull());
  EXPECT_FALSE(Json::parse(std::string(60, '[') + std::string(60, ']')).isNull());
}

}  // namespace
