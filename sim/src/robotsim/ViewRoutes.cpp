/*
 * Turns a write request of the view into a ViewCommand, or into a JSON error with an HTTP status.
 * The work is split in two: refuseWrite judges the headers alone, so a refusal needs no body read,
 * and handleWrite then parses the body and submits the command. handleWrite checks neither Host
 * nor Origin nor content type, so refuseWrite must have passed first. Routing and handling both
 * read robot paths through robotIndex, which keeps them agreed on what a valid index is. Nothing
 * is kept between calls.
 */
#include "robotsim/ViewRoutes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "foxws/Server.h"
#include "foxws/Text.h"
#include "robotsim/Fleet.h"
#include "robotsim/Robot.h"

namespace robotsim::view {
namespace {

using Json = nlohmann::json;
using foxws::lower;
using foxws::trim;

constexpr double kMaxCoordinate = 1e6;  // mm, as far as a world file may reach

// The robot index of "/api/robots/K/<action>": K in 0..kMaxRobots-1, decimal, no sign or
// leading zero.
std::optional<int> robotIndex(std::string_view path, std::string_view& action) {
  constexpr std::string_view kPrefix = "/api/robots/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view k = path.substr(0, slash);
  // Set before the index is checked, so it has meaning only when a value is returned. It is a view
  // into the caller's path and lives no longer than that.
  action = path.substr(slash + 1);
  // Two digits at most keep the sum below 100, so it cannot overflow. Refusing "07" leaves each
  // robot a single path.
  if (k.empty() || k.size() > 2 || (k.size() > 1 && k[0] == '0')) return std::nullopt;
  int value = 0;
  for (const char c : k) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value >= Fleet::kMaxRobots) return std::nullopt;
  return value;
}

// One expected key of a body. parseFields writes through `into`, which must point at a live double
// during the call.
struct Field {
  const char* key;
  double limit;  // |value| <= limit
  const char* unit;
  double* into;
};

// A JSON object with exactly these keys, each a finite number within its limit; else the
// reason why not.
std::optional<std::string> parseFields(std::string_view body, std::vector<Field> fields) {
  std::set<std::string> seen;
  bool duplicate = false;
  const Json::parser_callback_t noDuplicates = [&](int depth, Json::parse_event_t event,
                                                   Json& parsed) {
    // The parsed object keeps one value per key, so a repeat can be noticed only while parsing.
    // Depth 1 is the outermost object; keys nested deeper are not tracked, since a nested object
    // fails the number check anyway.
    if (event == Json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning false would drop the element from the result.
    return true;
  };
  // The JSON parser takes a NUL for the end of its input and would ignore what follows.
  if (body.find('\0') != std::string_view::npos) return "the body holds a NUL byte";
  // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
  const Json j = Json::parse(body, noDuplicates, false);
  if (j.is_discarded()) return "the body is not JSON";
  if (!j.is_object()) return "the body must be a JSON object";
  if (duplicate) return "a key appears twice";
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    // With no fields expected, none_of is true for whatever key comes, so only {} passes.
    if (std::none_of(fields.begin(), fields.end(),
                     [&key](const Field& f) { return key == f.key; })) {
      return "unknown key " + Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  // Values are stored as they pass: {"x":5,"y":"a"} writes 5 to x and then fails on y. After an
  // error the caller must not use the targets.
  for (const Field& f : fields) {
    const auto it = j.find(f.key);
    if (it == j.end()) return std::string("missing \"") + f.key + "\"";
    if (!it->is_number()) return std::string("\"") + f.key + "\" must be a number";
    const double v = it->get<double>();
    // The limit itself is allowed: for "th", -360 passes and 360.5 is refused.
    if (!std::isfinite(v) || std::abs(v) > f.limit) {
      return std::string("\"") + f.key + "\" must be within +-" + Json(f.limit).dump() + " " +
             f.unit;
    }
    *f.into = v;
  }
  return std::nullopt;
}

}  // namespace

Reply errorReply(int status, std::string_view message) {
  // A message from elsewhere may hold bytes that are not UTF-8: replaced, never thrown on.
  return {status, Json{{"error", std::string(message)}}.dump(-1, ' ', false,
                                                             Json::error_handler_t::replace)};
}

std::vector<std::string> acceptedHosts(const std::string& host, std::uint16_t port) {
  return foxws::acceptedHosts(host, port);
}

std::optional<Reply> refuseRead(std::optional<std::string_view> host,
                                const std::vector<std::string>& accepted, std::uint16_t port) {
  if (foxws::hostAccepted(host, accepted, port)) return std::nullopt;
  return errorReply(403, "the Host header does not name this view");
}

bool isWritePath(std::string_view path) {
  if (path == "/api/pause" || path == "/api/resume" || path == "/api/trails/clear") return true;
  std::string_view action;
  // Tests that an index was found, not its value, so robot 0 counts. "/api/robots/0/place/x" gives
  // the action "place/x" and is no write path.
  return robotIndex(path, action) && (action == "place" || action == "drive");
}

std::optional<Reply> refuseWrite(const WriteHeaders& h, const std::vector<std::string>& accepted) {
  if (h.method != "POST") return errorReply(405, "only POST is allowed here");
  const auto known = [&accepted](const std::string& host) {
    return std::find(accepted.begin(), accepted.end(), host) != accepted.end();
  };
  // The accepted names are lower case and compared whole, port included, hence the lowering and
  // trimming.
  if (!h.host || !known(lower(trim(*h.host)))) {
    return errorReply(403, "the Host header does not name this view");
  }
  // Browsers send Origin with a POST; other programs may leave it out, and then Host alone
  // decides. The Origin "null" lacks the scheme and is refused.
  if (h.origin) {
    constexpr std::string_view kScheme = "http://";
    const std::string origin = lower(trim(*h.origin));
    if (origin.substr(0, kScheme.size()) != kScheme || !known(origin.substr(kScheme.size()))) {
      return errorReply(403, "requests from another site are refused");
    }
  }
  // Parameters are cut off first: "application/json; charset=utf-8" passes. Required even for
  // routes without a body, because a plain HTML form cannot send this type.
  if (!h.contentType ||
      lower(trim(h.contentType->substr(0, h.contentType->find(';')))) != "application/json") {
    return errorReply(415, "the body must be sent as application/json");
  }
  // An undeclared length passes here; the server answers that case with 411 itself.
  if (h.contentLength && *h.contentLength > kMaxWriteBody) {
    return errorReply(413, "the body is larger than 4096 bytes");
  }
  return std::nullopt;
}

// Blocks in submit until the command is answered or refused, so the server calls it on its worker
// thread, not on an I/O thread.
Reply handleWrite(std::string_view path, std::string_view body, ViewControl* control,
                  std::chrono::steady_clock::time_point deadline) {
  // Checks the bytes received, whatever length the header declared.
  if (body.size() > kMaxWriteBody) return errorReply(413, "the body is larger than 4096 bytes");
  ViewCommand command;
  std::optional<std::string> bad;
  std::string_view action;
  if (const auto k = robotIndex(path, action)) {
    command.robot = *k;
    if (action == "place") {
      command.kind = ViewCommand::Kind::Place;
      bad = parseFields(body, {{"x", kMaxCoordinate, "mm", &command.x},
                               {"y", kMaxCoordinate, "mm", &command.y},
                               {"th", 360, "degrees", &command.thDeg}});
    } else if (action == "drive") {
      command.kind = ViewCommand::Kind::Drive;
      bad = parseFields(body, {{"v", Robot::kMaxTransVel, "mm/s", &command.velocity},
                               {"w", Robot::kMaxRotVel, "deg/s", &command.rotVelocity}});
    } else {
      return errorReply(404, "no such endpoint");
    }
  } else {
    if (path == "/api/pause") {
      command.kind = ViewCommand::Kind::Pause;
    } else if (path == "/api/resume") {
      command.kind = ViewCommand::Kind::Resume;
    } else if (path == "/api/trails/clear") {
      command.kind = ViewCommand::Kind::ClearTrails;
    } else {
      return errorReply(404, "no such endpoint");
    }
    // These routes carry no values: an empty body and {} are both accepted.
    if (!body.empty()) bad = parseFields(body, {});
  }
  // Must come before submit, as the command may be half filled. It also means a malformed body
  // gets 400 even when the view is read-only.
  if (bad) return errorReply(400, *bad);
  if (!control) return errorReply(503, "this view is read-only");
  const ViewCommandResult result = control->submit(command, deadline);
  if (result.httpStatus == 200) return {200, R"({"ok":true})"};
  return errorReply(result.httpStatus,
                    result.message.empty() ? "refused by the emulator" : result.message);
}

}  // namespace robotsim::view
