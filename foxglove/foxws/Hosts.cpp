/*
 * Decides which Host header values name this server. acceptedHosts() builds a sorted list of
 * lower-case strings, without duplicates, from the bind address and the port, and hostAccepted()
 * trims and lowers a request's value before it looks there. Both sides must be spelled alike, or a
 * valid request is refused.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "foxws/Server.h"
#include "foxws/Text.h"

namespace foxws {
namespace {

// A colon in the host marks an IPv6 address, which needs brackets: "::1" with port 80 becomes
// "[::1]:80".
std::string withPort(const std::string& host, std::uint16_t port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return lower(h) + ":" + std::to_string(port);
}

std::string numeric(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

// For IPv4 the whole 127 block counts, not just 127.0.0.1.
bool isLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

bool isWildcard(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return sa->sa_family == AF_INET6 &&
         IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

}  // namespace

std::vector<std::string> acceptedHosts(const std::string& host, std::uint16_t port) {
  std::set<std::string> out{withPort(host, port)};
  bool loopback = false, wildcard = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    // Stays true only if every address found is loopback, while a single wildcard address is
    // enough for the other flag. If the name does not resolve, both stay false and the list holds
    // just the host as given.
    loopback = found != nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next) {
      loopback = loopback && isLoopback(a->ai_addr);
      wildcard = wildcard || isWildcard(a->ai_addr);
      out.insert(withPort(numeric(a->ai_addr), port));
    }
    freeaddrinfo(found);
  }
  if (loopback || wildcard) {
    for (const char* name : {"localhost", "127.0.0.1", "::1"}) out.insert(withPort(name, port));
  }
  ifaddrs* interfaces = nullptr;
  if (wildcard && getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
      if (i->ifa_addr &&
          (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
        out.insert(withPort(numeric(i->ifa_addr), port));
      }
    }
    freeifaddrs(interfaces);
  }
  // A browser leaves out the default port.
  if (port == 80) {
    // Cuts at the last colon, since IPv6 has others: "[::1]:80" becomes "[::1]". The loop runs
    // over a copy because it inserts into the set.
    for (const std::string& h : std::vector<std::string>(out.begin(), out.end())) {
      out.insert(h.substr(0, h.rfind(':')));
    }
  }
  return {out.begin(), out.end()};
}

bool hostAccepted(std::optional<std::string_view> host, const std::vector<std::string>& accepted,
                  std::uint16_t port) {
  const auto known = [&accepted](const std::string& h) {
    return std::find(accepted.begin(), accepted.end(), h) != accepted.end();
  };
  if (!host) return false;
  const std::string h = lower(trim(*host));
  if (known(h)) return true;
  // The port is added and the result looked up again, so a bare "localhost" passes only where
  // "localhost:port" is in the list.
  return (h == "localhost" || h == "127.0.0.1" || h == "[::1]") &&
         known(h + ":" + std::to_string(port));
}

}  // namespace foxws
