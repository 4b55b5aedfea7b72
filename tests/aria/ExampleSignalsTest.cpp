// The C++ examples, built as a user builds them, ended by a signal while the robot drives:
// robot-sim sees CLOSE, the robot stands still 100 ms after it (robot-sim's clock, its true
// state from the view), and the program ends with 128 + N.
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Http.h"
#include "testsupport/Sim.h"

using testsupport::after;
using testsupport::isEvent;
using testsupport::Json;
using testsupport::Sim;
using namespace std::chrono_literals;

namespace {

struct Example {
  const char* name;
  std::vector<std::string> argv;  // PORT for robot-sim's port
};

// Robot-sim's true state (GET /api/state of its view).
Json trueState(std::uint16_t view) {
  const auto reply = testsupport::httpRequest(
      view, "GET", "/api/state", {"Host: 127.0.0.1:" + std::to_string(view)}, "", after());
  if (!reply || reply->status != 200) throw std::runtime_error("no state from the view");
  return Json::parse(reply->body);
}

// The first state for which `done` holds, polled until the deadline; null if none.
Json pollState(std::uint16_t view, const std::function<bool(const Json&)>& done,
               testsupport::Deadline deadline = after(20s)) {
  for (;;) {
    Json s = trueState(view);
    if (done(s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(20ms);  // the view's state changes every 50 ms
  }
}

bool driving(const Json& s) {
  const Json& r = s["robots"][0];
  return r["leftVelocity"].get<double>() != 0 || r["rightVelocity"].get<double>() != 0;
}

class ExampleSignals : public ::testing::TestWithParam<std::tuple<Example, int>> {};

TEST_P(ExampleSignals, CloseArrivesAndTheRobotStops) {
  const auto& [example, sig] = GetParam();
  Sim sim({"--view", "0"});
  ASSERT_TRUE(sim.process().waitForError("view on http://127.0.0.1:"));
  std::smatch m;
  const std::string err = sim.process().err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("view on http://127\\.0\\.0\\.1:(\\d+)/")));
  const auto view = static_cast<std::uint16_t>(std::stoi(m[1]));

  std::vector<std::string> argv = example.argv;
  for (auto& a : argv) {
    if (a == "PORT") a = std::to_string(sim.port());
  }
  testsupport::Process program(argv);
  ASSERT_FALSE(pollState(view, driving).is_null()) << program.err();
  ASSERT_TRUE(program.signal(sig));
  const auto status = program.wait();
  EXPECT_EQ(status, testsupport::ExitStatus::exitedWith(128 + sig)) << program.err();
  EXPECT_NE(program.err().find("closed the robot connection"), std::string::npos) << program.err();

  const auto close = sim.log().waitFor(isEvent("close"));
  ASSERT_TRUE(close) << "no CLOSE reached robot-sim";
  const double closedAt = (*close)["t"].get<double>();
  const Json later =
      pollState(view, [&](const Json& s) { return s["t"].get<double>() >= closedAt + 0.1; });
  ASSERT_FALSE(later.is_null());
  EXPECT_FALSE(driving(later)) << later["robots"][0].dump();
  EXPECT_EQ(later["robots"][0]["session"], "wait");
}

const Example kExamples[] = {
    {"first", {testsupport::kExampleFirst, "127.0.0.1", "PORT"}},
    {"drive", {testsupport::kExampleDrive, "tcp", "127.0.0.1", "PORT", "60"}},
    {"square", {testsupport::kExampleSquare, "127.0.0.1", "PORT"}},
};

INSTANTIATE_TEST_SUITE_P(EachExampleEachSignal, ExampleSignals,
                         ::testing::Combine(::testing::ValuesIn(kExamples),
                                            ::testing::Values(SIGINT, SIGTERM)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) +
                                  (std::get<1>(p.param) == SIGINT ? "_SIGINT" : "_SIGTERM");
                         });

}  // namespace
