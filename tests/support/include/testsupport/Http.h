// testsupport: raw HTTP/1.1 requests to robot-sim's view, byte for byte as written.
//
//   HttpReply{status, head, body}     status 0: no status line came back
//   httpExchange(port, request, deadline)
//                                     sends `request` (whole, as given) on a new connection and
//                                     reads the answer until the server closes or the
//                                     deadline; nullopt when it cannot connect
//   httpRequest(port, method, target, headers, body, deadline)
//                                     the same with the request built: "Connection: close"
//                                     and Content-Length (for a body) added to `headers`
//                                     (each "Name: value")
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/Process.h"

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // A header's value (name case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
};

std::optional<HttpReply> httpExchange(std::uint16_t port, const std::string& request,
                                      Deadline deadline = after());
std::optional<HttpReply> httpRequest(std::uint16_t port, const std::string& method,
                                     const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body = "", Deadline deadline = after());

}  // namespace testsupport
