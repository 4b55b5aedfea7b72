/*
 * Speaks just enough HTTP/1.x to test a server: httpRequest builds the request text, and
 * httpExchange sends it over a new TcpClient and collects bytes until the peer closes or the
 * deadline passes. The reply is then cut at the first blank line into head and body, and
 * HttpReply::header searches that head on demand. Content-Length and chunked framing in the reply
 * are not interpreted.
 */
#include "testsupport/Http.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "testsupport/TcpClient.h"

namespace testsupport {

std::string HttpReply::header(const std::string& name) const {
  std::string lowerHead = head;
  // The leading line break anchors the name at the start of a line, so "Length" does not match
  // inside "Content-Length".
  std::string key = "\r\n" + name + ":";
  const auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(lowerHead);
  lower(key);
  const auto at = lowerHead.find(key);
  if (at == std::string::npos) return "";
  auto from = at + key.size();
  while (from < head.size() && head[from] == ' ') ++from;
  // The last header has no line break after it; the count then exceeds what is left and substr
  // stops at the end.
  return head.substr(from, head.find("\r\n", from) - from);
}

std::optional<HttpReply> httpExchange(std::uint16_t port, const std::string& request,
                                      Deadline deadline) {
  auto client = TcpClient::connect(port, deadline);
  if (!client) return std::nullopt;
  // The server may answer and close before it has read everything (a refused body).
  client->send(proto::Bytes(request.begin(), request.end()));
  std::string got;
  char buf[4096];
  for (;;) {
    if (!detail::waitFd(client->fd(), POLLIN, deadline)) break;
    const ssize_t n = recv(client->fd(), buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  HttpReply reply;
  const auto end = got.find("\r\n\r\n");
  reply.head = got.substr(0, end);
  if (end != std::string::npos) reply.body = got.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight-character version and a
  // space.
  if (got.rfind("HTTP/1.", 0) == 0 && got.size() > 12) reply.status = std::atoi(got.c_str() + 9);
  return reply;
}

std::optional<HttpReply> httpRequest(std::uint16_t port, const std::string& method,
                                     const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body, Deadline deadline) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  // httpExchange reads until the connection ends; on a kept-alive one it would wait out the
  // deadline.
  request += "Connection: close\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return httpExchange(port, request, deadline);
}

}  // namespace testsupport
