// The view's HTTP side in this process, over loopback: the write endpoints reach ViewControl
// only from the view's own page, with a well-formed body.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "robotsim/ViewRoutes.h"
#include "robotsim/ViewServer.h"
#include "testsupport/Http.h"
#include "testsupport/TcpClient.h"

namespace {

using robotsim::ViewCommand;
using testsupport::after;
using testsupport::httpRequest;

// Starts a real view server inside the test process, sends it HTTP requests over loopback, and
// checks both the reply and what arrived at the ViewControl behind it. Served bundles a board and
// a server on a free port. The header helpers then fill that port into the request, so Host and
// Origin can name the view. FakeControl records commands and returns a preset answer, while
// StuckControl holds each command until its deadline so that shutdown can be tested with work
// pending. The control is called on a thread other than the test's, so both fakes guard their
// state with a mutex.
class FakeControl : public robotsim::ViewControl {
 public:
  robotsim::ViewCommandResult submit(const ViewCommand& command,
                                     std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mutex_);
    got_.push_back(command);
    return result_;
  }
  // Returns a copy made under the lock, so the test can go on reading it while the server thread
  // may still append.
  std::vector<ViewCommand> got() const {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Sets the answer for later submits, so call it before sending the request. Until then submit
  // returns a default-constructed result, which the good-request test expects to come out as 200
  // with an ok body.
  void answer(robotsim::ViewCommandResult r) {
    std::lock_guard lock(mutex_);
    result_ = std::move(r);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ViewCommand> got_;
  robotsim::ViewCommandResult result_;
};

// The server accepts requests as soon as this is built. A null control gives a view that still
// serves reads but answers writes with 503. The control is passed as a plain pointer, so the test
// declares it before Served to make it outlive the server.
struct Served {
  explicit Served(robotsim::ViewControl* control)
      : board(std::make_shared<const robotsim::World>(robotsim::World::defaultRoom()),
              std::chrono::steady_clock::now()),
        view("127.0.0.1", 0, board, control) {}
  // Must stay declared before view: members are built in this order, so the board exists when the
  // server is given it, and they are destroyed in reverse, so the server goes first.
  robotsim::ViewBoard board;
  // Bound to port 0, so the system picks a free port. Tests read the real one from view.port().
  robotsim::ViewServer view;
};

// "{P}" in a header stands for the view's port.
std::vector<std::string> withPort(std::vector<std::string> headers, std::uint16_t port) {
  for (std::string& h : headers) {
    for (auto at = h.find("{P}"); at != std::string::npos; at = h.find("{P}")) {
      h.replace(at, 3, std::to_string(port));
    }
  }
  return headers;
}

// The headers of a write sent by the view's own page. They keep the placeholder because the port
// is known only once a server runs, so pass them through withPort before sending.
const std::vector<std::string> kPage = {"Host: 127.0.0.1:{P}", "Origin: http://127.0.0.1:{P}",
                                        "Content-Type: application/json"};

// One accepted request and the command it must turn into. The test compares every field listed
// there, so a field the request does not carry must still hold its ViewCommand default.
struct Good {
  const char* name;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  ViewCommand want;
};

// Sets only the fields a placement carries. The velocities keep their defaults, so a server that
// filled them in as well would fail the comparison.
ViewCommand place(int k, double x, double y, double th) {
  ViewCommand c;
  c.kind = ViewCommand::Kind::Place;
  c.robot = k;
  c.x = x;
  c.y = y;
  c.thDeg = th;
  return c;
}
ViewCommand drive(int k, double v, double w) {
  ViewCommand c;
  c.kind = ViewCommand::Kind::Drive;
  c.robot = k;
  c.velocity = v;
  c.rotVelocity = w;
  return c;
}
// For commands that carry no robot or numbers: everything but the kind stays at its default, the
// robot index included.
ViewCommand plain(ViewCommand::Kind kind) {
  ViewCommand c;
  c.kind = kind;
  return c;
}

TEST(ViewWrite, GoodRequestsReachTheControlAsTheirCommand) {
  FakeControl control;
  Served served(&control);
  const std::uint16_t port = served.view.port();
  // Several rows sit exactly on a limit to show that it is inclusive: robot 34, x of 1e6, heading
  // and turn rate of -360, speed of 2000. The refusal table further down holds values just past
  // them, such as 35, 1000001, 361 and 2001. Keep the two tables in step when a limit changes.
  const Good cases[] = {
      {"place", "/api/robots/0/place", kPage, R"({"x": 100, "y": -200.5, "th": 90})",
       place(0, 100, -200.5, 90)},
      {"place the last robot", "/api/robots/34/place", kPage, R"({"th": -360, "x": 1e6, "y": 0})",
       place(34, 1e6, 0, -360)},
      {"drive at the limits", "/api/robots/1/drive", kPage, R"({"v": 2000, "w": -360})",
       drive(1, 2000, -360)},
      {"stop", "/api/robots/10/drive", kPage, R"({"v": 0, "w": 0})", drive(10, 0, 0)},
      {"pause, empty body", "/api/pause", kPage, "", plain(ViewCommand::Kind::Pause)},
      {"resume, {}", "/api/resume", kPage, "{}", plain(ViewCommand::Kind::Resume)},
      {"clear trails", "/api/trails/clear", kPage, " { } ", plain(ViewCommand::Kind::ClearTrails)},
      {"localhost, charset, no Origin",
       "/api/pause",
       {"Host: LocalHost:{P}", "Content-Type: Application/JSON; charset=utf-8"},
       "",
       plain(ViewCommand::Kind::Pause)},
      {"[::1]",
       "/api/pause",
       {"Host: [::1]:{P}", "Origin: http://[::1]:{P}", "Content-Type: application/json"},
       "",
       plain(ViewCommand::Kind::Pause)},
  };
  std::size_t submitted = 0;
  for (const Good& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = httpRequest(port, "POST", c.target, withPort(c.headers, port), c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->head << "\n" << reply->body;
    EXPECT_EQ(reply->body, R"({"ok":true})");
    EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    const auto got = control.got();
    // Each request must add exactly one command: none lost, none submitted twice. It also has to
    // be an ASSERT, since back() on the next line needs a non-empty vector.
    ASSERT_EQ(got.size(), ++submitted);
    const ViewCommand& cmd = got.back();
    EXPECT_EQ(cmd.kind, c.want.kind);
    EXPECT_EQ(cmd.robot, c.want.robot);
    // Exact comparison works for these doubles because the numbers in the JSON and in the expected
    // command are all exactly representable, -200.5 among them.
    EXPECT_EQ(cmd.x, c.want.x);
    EXPECT_EQ(cmd.y, c.want.y);
    EXPECT_EQ(cmd.thDeg, c.want.thDeg);
    EXPECT_EQ(cmd.velocity, c.want.velocity);
    EXPECT_EQ(cmd.rotVelocity, c.want.rotVelocity);
  }
}

TEST(ViewWrite, TheControlsAnswerGoesBackAsStatusAndOneLineError) {
  FakeControl control;
  Served served(&control);
  const std::uint16_t port = served.view.port();
  // Set before the request goes out, so that this refusal is what submit returns. The text must
  // come back unchanged inside the error object.
  control.answer({409, "robot 1 has a client: it cannot be driven from the page"});
  const auto reply =
      httpRequest(port, "POST", "/api/robots/1/drive", withPort(kPage, port), R"({"v":1,"w":0})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 409);
  EXPECT_EQ(reply->body, R"({"error":"robot 1 has a client: it cannot be driven from the page"})");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
}

TEST(ViewWrite, WithoutAControlTheWriteEndpointsAnswer503) {
  Served served(nullptr);
  const std::uint16_t port = served.view.port();
  // The request is otherwise acceptable, with the page's headers and an empty object as body, so
  // the 503 can come only from the missing control.
  const auto reply = httpRequest(port, "POST", "/api/pause", withPort(kPage, port), "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_NE(reply->body.find("\"error\""), std::string::npos) << reply->body;
}

struct Refused {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  int status;
};

const std::vector<std::string> kJson = {"Content-Type: application/json"};
std::vector<std::string> page(std::vector<std::string> replaced) {
  std::vector<std::string> out = replaced;
  for (const std::string& h : kPage) {
    const std::string name = h.substr(0, h.find(':'));
    const bool given = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& r) {
      // rfind from position 0 is a prefix test. The colon is part of the prefix so that a longer
      // header name starting with the same letters does not count as a replacement.
      return r.rfind(name + ":", 0) == 0 || r == "-" + name;
    });
    if (!given) out.push_back(h);
  }
  // The "-Name" markers have done their work in the loop above and must not be sent as headers.
  std::erase_if(out, [](const std::string& h) { return h.rfind('-', 0) == 0; });
  return out;
}

TEST(ViewWrite, RequestsFromElsewhereOrMalformedAreRefusedAndNothingIsSubmitted) {
  FakeControl control;
  Served served(&control);
  const std::uint16_t port = served.view.port();
  // Inside this test the name means the request path and hides the place() helper.
  const std::string place = "/api/robots/0/place";
  const std::string pose = R"({"x": 1, "y": 2, "th": 3})";
  // Rows change as little as possible from an accepted request, so the status points at one rule.
  // The oversize body is valid JSON behind 5000 spaces, so only its length can refuse it. Bodies
  // with a NUL are built with an explicit length, because a string made from a bare literal would
  // end at the NUL. The row for a missing page under a foreign Host expects 403 rather than 404,
  // so the Host check must come before the route lookup.
  const Refused cases[] = {
      {"foreign Origin", "POST", place, page({"Origin: http://evil.example"}), pose, 403},
      {"foreign Origin, same port", "POST", place, page({"Origin: http://evil.example:{P}"}), pose,
       403},
      {"Origin null", "POST", place, page({"Origin: null"}), pose, 403},
      {"Origin https", "POST", place, page({"Origin: https://127.0.0.1:{P}"}), pose, 403},
      {"rebound name in Host", "POST", place,
       page({"Host: evil.example:{P}", "Origin: http://evil.example:{P}"}), pose, 403},
      {"Host without port", "POST", place, page({"Host: 127.0.0.1", "-Origin"}), pose, 403},
      {"Host on another port", "POST", place, page({"Host: 127.0.0.1:1", "-Origin"}), pose, 403},
      {"no Content-Type", "POST", place, page({"-Content-Type"}), pose, 415},
      {"form post", "POST", place, page({"Content-Type: application/x-www-form-urlencoded"}), pose,
       415},
      {"text/plain", "POST", place, page({"Content-Type: text/plain"}), pose, 415},
      {"oversize", "POST", place, page({}), std::string(5000, ' ') + pose, 413},
      {"not JSON", "POST", place, page({}), "{\"x\": 1,", 400},
      {"an array", "POST", place, page({}), "[1, 2, 3]", 400},
      {"unknown key", "POST", place, page({}), R"({"x": 1, "y": 2, "th": 3, "z": 0})", 400},
      {"missing key", "POST", place, page({}), R"({"x": 1, "y": 2})", 400},
      {"duplicate key", "POST", place, page({}), R"({"x": 1, "y": 2, "th": 3, "x": 4})", 400},
      {"number as string", "POST", place, page({}), R"({"x": "1", "y": 2, "th": 3})", 400},
      {"boolean", "POST", place, page({}), R"({"x": true, "y": 2, "th": 3})", 400},
      {"overflow", "POST", place, page({}), R"({"x": 1e400, "y": 2, "th": 3})", 400},
      {"beyond the world", "POST", place, page({}), R"({"x": 1000001, "y": 2, "th": 3})", 400},
      {"heading out of range", "POST", place, page({}), R"({"x": 1, "y": 2, "th": 361})", 400},
      {"too fast", "POST", "/api/robots/0/drive", page({}), R"({"v": 2001, "w": 0})", 400},
      {"turning too fast", "POST", "/api/robots/0/drive", page({}), R"({"v": 0, "w": -360.5})",
       400},
      {"pause with a key", "POST", "/api/pause", page({}), R"({"now": 1})", 400},
      // The JSON parser stops at a NUL: what follows must not pass unseen.
      {"JSON then NUL and junk", "POST", place, page({}), pose + std::string("\0junk", 5), 400},
      {"{} then NUL", "POST", "/api/pause", page({}), std::string("{}\0", 3), 400},
      {"K leading zero", "POST", "/api/robots/01/place", page({}), pose, 404},
      {"K past the limit", "POST", "/api/robots/35/place", page({}), pose, 404},
      {"K negative", "POST", "/api/robots/-1/place", page({}), pose, 404},
      {"K with sign", "POST", "/api/robots/+1/place", page({}), pose, 404},
      {"K empty", "POST", "/api/robots//place", page({}), pose, 404},
      {"unknown action", "POST", "/api/robots/0/fly", page({}), pose, 404},
      {"GET on a POST route", "GET", "/api/pause", page({}), "", 405},
      // Reads too: a page on a rebound name must not read the state, the world or the page.
      {"rebound name reading the page", "GET", "/", {"Host: evil.example:{P}"}, "", 403},
      {"rebound name reading the state", "GET", "/api/state", {"Host: evil.example:{P}"}, "", 403},
      {"rebound name reading the stream",
       "GET",
       "/api/events",
       {"Host: evil.example:{P}"},
       "",
       403},
      {"rebound name reading the world", "GET", "/api/world", {"Host: evil.example:{P}"}, "", 403},
      {"rebound name without port", "GET", "/api/state", {"Host: evil.example"}, "", 403},
      {"reading the state on another port", "GET", "/api/state", {"Host: 127.0.0.1:1"}, "", 403},
      {"reading with no Host", "GET", "/api/world", {}, "", 403},
      {"a missing page, foreign Host", "GET", "/nothing", {"Host: evil.example:{P}"}, "", 403},
      {"PUT on a POST route", "PUT", place, page({}), pose, 405},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = httpRequest(port, c.method, c.target, withPort(c.headers, port), c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->head << "\n" << reply->body;
    // Every refusal, whatever its status, has the same shape: a JSON object that starts with the
    // error key and stays on one line.
    EXPECT_EQ(reply->body.rfind("{\"error\":", 0), 0u) << reply->body;
    EXPECT_EQ(reply->body.find('\n'), std::string::npos) << reply->body;
  }
  // Checked once after all rows, so a request that was refused in its reply but still passed on to
  // the control fails here.
  EXPECT_TRUE(control.got().empty());
}

// Reads with a Host that names the view, with or without the port for loopback names (a
// program, not a browser, leaves it out).
TEST(ViewRead, HostsNamingTheViewAreServed) {
  Served served(nullptr);
  const std::uint16_t port = served.view.port();
  const struct {
    std::string target, host;
  } cases[] = {
      {"/", "127.0.0.1:{P}"},      {"/api/state", "LocalHost:{P}"}, {"/api/world", "[::1]:{P}"},
      {"/api/state", "127.0.0.1"}, {"/api/world", "localhost"},     {"/", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    const auto reply = httpRequest(port, "GET", c.target, withPort({"Host: " + c.host}, port), "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->head << "\n" << reply->body;
  }
}

// The page and every file it loads, followed from its links and imports: each is served with
// the type a browser needs (a module script of another type is not run), so a file of the page
// left out of the embedding shows here as a 404; a name beside them is not found.
TEST(ViewRead, ThePageAndEveryFileItLoadsAreServedWithTheirType) {
  Served served(nullptr);
  const std::uint16_t port = served.view.port();
  const auto get = [port](const std::string& target) {
    return httpRequest(port, "GET", target, withPort({"Host: 127.0.0.1:{P}"}, port), "");
  };
  // Captures the value of a src or href. Colons are excluded, so an address with a scheme is not
  // followed. The backslash before the last quote keeps the parenthesis and quote from closing the
  // raw string early.
  const std::regex link(R"((?:src|href)="([^":]+)\")");
  // Captures the file name after "./" in an import or export; multiline lets the caret match at
  // each line start. The path must stand on the same line as the keyword for the walk to follow
  // it.
  const std::regex import(R"(^(?:import|export)[^\n]*?["']\./([^"']+)["'])", std::regex::multiline);
  std::deque<std::string> next{"/"};
  std::set<std::string> seen{"/"};
  while (!next.empty()) {
    const std::string target = next.front();
    next.pop_front();
    SCOPED_TRACE(target);
    const auto reply = get(target);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    const std::string type = reply->header("Content-Type");
    const auto ends = [&target](const char* suffix) { return target.ends_with(suffix); };
    // The last branch is a text no server sends, so a file with an unexpected extension fails here
    // and names itself in the message.
    EXPECT_EQ(type, target == "/"  ? "text/html; charset=utf-8"
                    : ends(".js")  ? "text/javascript; charset=utf-8"
                    : ends(".css") ? "text/css; charset=utf-8"
                                   : "a type for " + target);
    const std::regex& refs = target == "/" ? link : import;
    // The iterators point into the reply's body and at the chosen regex, so both must outlive this
    // loop.
    for (auto it = std::sregex_iterator(reply->body.begin(), reply->body.end(), refs);
         it != std::sregex_iterator(); ++it) {
      // References are relative to the root, so "main.js" becomes the target "/main.js".
      const std::string name = std::string("/").append((*it)[1].str());
      // A name is queued only the first time it is seen, which ends the walk even when modules
      // import each other.
      if (seen.insert(name).second) next.push_back(name);
    }
  }
  // The page, its style, the entry module and the modules it imports, not fewer.
  EXPECT_GE(seen.size(), 4u);
  // Targets match exactly: the page answers to "/" but not to "/index.html", and a trailing slash
  // makes a different name.
  for (const char* missing : {"/nope.js", "/index.html", "/view/main.js", "/main.js/"}) {
    const auto reply = get(missing);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << missing;
  }
}

// Which Host values name the view, by what --host says.
TEST(ViewWrite, AcceptedHostsFollowTheBindAddress) {
  const struct {
    std::string host;
    std::uint16_t port;
    std::vector<std::string> in, out;
  } cases[] = {
      {"127.0.0.1",
       8102,
       {"127.0.0.1:8102", "localhost:8102", "[::1]:8102"},
       {"127.0.0.1", "localhost:8101", "0.0.0.0:8102"}},
      {"::1", 8102, {"[::1]:8102", "localhost:8102", "127.0.0.1:8102"}, {"::1:8102"}},
      {"LocalHost", 9, {"localhost:9", "127.0.0.1:9"}, {"localhost"}},
      {"0.0.0.0",
       8102,
       {"0.0.0.0:8102", "127.0.0.1:8102", "localhost:8102"},
       {"evil.example:8102"}},
      {"192.0.2.7", 8102, {"192.0.2.7:8102"}, {"localhost:8102", "127.0.0.1:8102"}},
      {"127.0.0.1", 80, {"127.0.0.1:80", "127.0.0.1", "localhost"}, {"evil.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    const std::vector<std::string> accepted = robotsim::view::acceptedHosts(c.host, c.port);
    // Both lists are samples: an accepted name that appears in neither goes unnoticed.
    for (const std::string& h : c.in) {
      EXPECT_NE(std::find(accepted.begin(), accepted.end(), h), accepted.end()) << h;
    }
    for (const std::string& h : c.out) {
      EXPECT_EQ(std::find(accepted.begin(), accepted.end(), h), accepted.end()) << h;
    }
  }
}

// An emulator that never takes a command: each submit waits for its whole deadline.
class StuckControl : public robotsim::ViewControl {
 public:
  robotsim::ViewCommandResult submit(const ViewCommand&,
                                     std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    called_.notify_all();
    // The predicate is always false, so neither a spurious wakeup nor a notify ends the wait
    // before the deadline. Waiting releases the mutex, which lets waitForCall and calls run
    // meanwhile.
    called_.wait_until(lock, deadline, [] { return false; });
    return {503, "the emulator did not take it in time"};
  }
  bool waitForCall(testsupport::Deadline deadline) {
    std::unique_lock lock(mutex_);
    // The count is tested before waiting, so a call that came in earlier returns true at once.
    // False means the deadline passed without one.
    return called_.wait_until(lock, deadline, [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
};

TEST(ViewWrite, StoppingDropsCommandsNotStartedAndCallsTheControlNoMore) {
  StuckControl control;
  // Held in an optional so that the test can destroy the server at a chosen moment, while the
  // control and the clients live on.
  std::optional<Served> served(std::in_place, &control);
  const std::uint16_t port = served->view.port();
  // Written out by hand because the test must send without waiting for a reply. The body is empty,
  // which pause accepts.
  std::string request = "POST /api/pause HTTP/1.1\r\nContent-Length: 0\r\n";
  for (const std::string& h : withPort(kPage, port)) request += h + "\r\n";
  request += "\r\n";
  std::vector<testsupport::TcpClient> clients;
  for (int i = 0; i < 5; ++i) {
    auto c = testsupport::TcpClient::connect(port, after());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(proto::Bytes(request.begin(), request.end())));
    clients.push_back(std::move(*c));
  }
  // Without this wait the server could be stopped before any command had started, and the count
  // below would be 0 instead of 1.
  ASSERT_TRUE(control.waitForCall(after()));
  // Destroys the server with one command inside submit and the other requests already sent.
  served.reset();
  // The command under way ran out its time; the four behind it never reached the control.
  EXPECT_EQ(control.calls(), 1);
  for (auto& c : clients) {
    // Only the end of the stream matters here, not what was read: an empty optional would mean
    // that the connection was still open at the deadline.
    EXPECT_TRUE(c.readPacketsUntilEnd(after())) << "a connection outlived the view";
  }
}

}  // namespace
