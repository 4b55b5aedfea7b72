// The live view over HTTP (cpp-httplib on threads of its own): the page, GET /api/state and
// the server-sent event stream /api/events. It only reads the ViewBoard.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "robotsim/ViewBoard.h"
#include "robotsim/ViewControl.h"

namespace httplib {
class Server;
}

namespace robotsim {

class ViewServer {
 public:
  // At most this many event streams at once, so that pages and /api/state stay served.
  static constexpr int kMaxStreams = 8;

  // Binds host:port (0: the kernel picks) and starts serving. `control` takes the write
  // endpoints' commands; null: they answer 503. Throws std::runtime_error when it cannot
  // listen.
  ViewServer(const std::string& host, std::uint16_t port, ViewBoard& board, ViewControl* control);
  // Stops: ends every event stream, closes the socket and joins the threads.
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  ViewBoard& board_;
  ViewControl* control_;
  std::vector<std::string> accepted_;  // Host values that name this view
  std::unique_ptr<httplib::Server> http_;
  std::uint16_t port_ = 0;
  std::future<void> ended_;  // ready once the accept loop has returned
  std::thread thread_;
};

// The page, embedded at build time from sim/view/index.html.
extern const char kViewPage[];
extern const std::size_t kViewPageSize;

}  // namespace robotsim
