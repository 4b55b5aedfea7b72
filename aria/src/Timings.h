// Every wait of the library in one place. The defaults are what programs get; the library's
// tests pick shorter (or, where an attempt must last, longer) values.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace aria_detail {

struct Timings {
  using Millis = std::chrono::milliseconds;
  Millis openTimeout{5000};   // connect() to the server, all addresses together
  Millis stepWait{1000};      // each handshake step waits this long for its answer ...
  int stepSends = 3;          // ... and is sent at most this many times
  int staleCloses = 2;        // CLOSEs sent to a server still streaming an old session
  Millis staleDrain{300};     // after such a CLOSE, for the old stream to stop
  Millis firstStatus{2000};   // from OPEN to the first status packet
  Millis pulse{500};          // a PULSE goes out when nothing was sent for this long
  Millis linkTimeout{2000};   // no valid packet for this long: the link is lost
  Millis sendDeadline{1000};  // one whole packet onto the socket
  Millis callbackWait{3000};  // a stop or shutdown waits this long for a running callback
};

namespace timings_detail {
inline std::mutex mu;
inline Timings current;
}  // namespace timings_detail

// The values in force. Read once at the start of each attempt or cycle.
inline Timings timings() {
  std::lock_guard lock(timings_detail::mu);
  return timings_detail::current;
}

// Replaces them; meant for tests, before any robot is connecting or running.
inline void setTimings(const Timings& t) {
  std::lock_guard lock(timings_detail::mu);
  timings_detail::current = t;
}

// "1 s", "250 ms": a duration as the library's messages print it.
inline std::string describe(std::chrono::milliseconds d) {
  const auto n = d.count();
  return n % 1000 == 0 ? std::to_string(n / 1000) + " s" : std::to_string(n) + " ms";
}

}  // namespace aria_detail
