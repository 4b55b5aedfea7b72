// The view's write endpoints, apart from the HTTP transport: which requests may act on the
// world (Host, Origin, content type, size) and what their JSON bodies ask for. The checks
// stand between any page the browser shows and the robots: a request from another site or
// a rebound DNS name must never reach ViewControl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "robotsim/ViewControl.h"

namespace robotsim::view {

inline constexpr std::size_t kMaxWriteBody = 4096;  // bytes of JSON a write request may carry

struct Reply {
  int status = 200;
  std::string body;  // one line of JSON: {"ok": true} or {"error": "..."}
};

Reply errorReply(int status, std::string_view message);

// Host header values (lower case, host:port) that name the view bound to host:port: the
// address as given; for a loopback bind also localhost, 127.0.0.1 and [::1]; for a wildcard
// bind (0.0.0.0, ::) those and the numeric addresses of this machine's interfaces.
std::vector<std::string> acceptedHosts(const std::string& host, std::uint16_t port);

// Why a request on any other route is refused (403), or nullopt. The Host must name the view
// (no page on a rebound DNS name reads the state); a loopback name without the port is
// taken too where the loopback names are (only a program sends that: a browser names the
// port unless it is 80).
std::optional<Reply> refuseRead(std::optional<std::string_view> host,
                                const std::vector<std::string>& accepted, std::uint16_t port);

// The path (no query) is one of the write routes, whatever the method.
bool isWritePath(std::string_view path);

struct WriteHeaders {
  std::string_view method;
  std::optional<std::string_view> host, origin, contentType;
  std::optional<std::uint64_t> contentLength;  // as declared; nullopt: none (or chunked)
};

// Why a request on a write path is refused before its body is read (405, 403, 415, 413),
// or nullopt when the body may be read.
std::optional<Reply> refuseWrite(const WriteHeaders& headers,
                                 const std::vector<std::string>& accepted);

// Parses the body for the route at `path` and submits it. `control` null: 503.
Reply handleWrite(std::string_view path, std::string_view body, ViewControl* control,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace robotsim::view
