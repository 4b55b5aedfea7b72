// The live view over HTTP: the page, GET /api/state, the server-sent event stream
// /api/events, which only read the ViewBoard, and the write endpoints (ViewRoutes.h), which
// go to a ViewControl.
//
// Boost.Beast over Asio rather than a thread-per-connection server: two I/O threads serve
// every connection with asynchronous operations, so a slow or hostile client holds a bounded
// amount of memory (header and body limits), one descriptor among kMaxConnections and no
// thread, and every request has a deadline. Stopping does not wait for any client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "robotsim/ViewBoard.h"
#include "robotsim/ViewControl.h"

namespace robotsim {

class ViewServer {
 public:
  // At most this many event streams at once, so that pages and /api/state stay served.
  static constexpr int kMaxStreams = 8;
  // Connections at once, streams included; the next ones are closed as soon as accepted.
  static constexpr int kMaxConnections = 64;
  // A request's line and header fields together, and how many fields.
  static constexpr std::size_t kMaxHeaderBytes = std::size_t{16} * 1024;
  static constexpr std::size_t kMaxHeaderFields = 100;
  // From the connection (or the end of the previous answer) to the end of the request's body.
  static constexpr std::chrono::seconds kRequestTime{10};

  // Binds host:port (0: the kernel picks) and starts serving. `control` takes the write
  // endpoints' commands (null: they answer 503); it is called on a thread of the view's own
  // and must outlive this object. Throws std::runtime_error when it cannot listen.
  ViewServer(const std::string& host, std::uint16_t port, ViewBoard& board, ViewControl* control);
  // Stops the board, closes every connection and joins the threads, without waiting for
  // any client.
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  std::uint16_t port() const;

  struct Impl;  // sockets, threads and connections, in ViewServer.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// A file of the page, embedded at build time from sim/view/: index.html as "/", the style and
// the ES modules beside it as "/NAME".
struct ViewFile {
  std::string_view path;
  std::string_view type;  // the Content-Type
  std::string_view bytes;
};
// The one served at `path`, or null.
const ViewFile* findViewFile(std::string_view path);

}  // namespace robotsim
