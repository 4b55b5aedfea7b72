#include "robotsim/ViewServer.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

#include "robotsim/ViewRoutes.h"

namespace robotsim {
namespace {

// Sent when nothing new was published for a while, so that the page can tell a quiet
// emulator from one it cannot reach, and a dead peer is noticed soon.
constexpr auto kHeartbeat = std::chrono::seconds(1);

void noStore(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

ViewServer::ViewServer(const std::string& host, std::uint16_t port, ViewBoard& board,
                       ViewControl* control)
    : board_(board), control_(control), http_(std::make_unique<httplib::Server>()) {
  auto streams = std::make_shared<std::atomic<int>>(0);
  // One request per connection: no idle keep-alive connection holds a thread or delays the
  // shutdown.
  http_->set_keep_alive_max_count(1);
  http_->set_read_timeout(5, 0);
  http_->set_write_timeout(5, 0);
  http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 4); };

  http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
    noStore(res);
    res.set_content(kViewPage, kViewPageSize, "text/html; charset=utf-8");
  });
  http_->Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    noStore(res);
    res.set_content(board_.stateJson(), "application/json");
  });
  http_->Get("/api/events", [this, streams](const httplib::Request&, httplib::Response& res) {
    noStore(res);
    if (streams->fetch_add(1) >= kMaxStreams) {
      streams->fetch_sub(1);
      res.status = 503;
      res.set_content("too many event streams\n", "text/plain");
      return;
    }
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
          const auto next = board_.waitNewer(*seen, std::chrono::steady_clock::now() + kHeartbeat);
          if (board_.stopped()) {
            sink.done();
            return true;
          }
          std::string message = "event: alive\ndata: {}\n\n";
          if (next) {
            *seen = next->first;
            message = "data: " + next->second + "\n\n";
          }
          return sink.write(message.data(), message.size());
        },
        [streams](bool) { streams->fetch_sub(1); });
  });

  http_->set_payload_max_length(view::kMaxWriteBody);
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    noStore(res);
    res.set_content(
        view::errorReply(res.status, res.status == 413 ? "the body is larger than 4096 bytes"
                                                       : "no such endpoint")
            .body,
        "application/json");
  });
  const auto write = [this](const httplib::Request& req, httplib::Response& res) {
    noStore(res);
    if (!view::isWritePath(req.path)) {
      res.status = 404;
      res.set_content(view::errorReply(404, "no such endpoint").body, "application/json");
      return;
    }
    std::string values[3];
    const auto header = [&req, &values](int i,
                                        const char* name) -> std::optional<std::string_view> {
      if (!req.has_header(name)) return std::nullopt;
      values[i] = req.get_header_value(name);
      return values[i];
    };
    view::WriteHeaders h{req.method, header(0, "Host"), header(1, "Origin"),
                         header(2, "Content-Type"), std::nullopt};
    auto reply = view::refuseWrite(h, accepted_);
    if (!reply) {
      reply = view::handleWrite(req.path, req.body, control_,
                                std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    res.status = reply->status;
    if (reply->status == 405) res.set_header("Allow", "POST");
    res.set_content(reply->body, "application/json");
  };
  const char* writeRoutes = R"(/api/(robots/[0-9]+/(place|drive)|pause|resume|trails/clear))";
  http_->Post(writeRoutes, write);
  http_->Put(writeRoutes, write);
  http_->Delete(writeRoutes, write);
  http_->Patch(writeRoutes, write);
  http_->Get(R"(/api/(robots/[0-9]+/(place|drive)|pause|resume|trails/clear))", write);

  errno = 0;
  const int bound =
      port == 0 ? http_->bind_to_any_port(host) : (http_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    const int err = errno;
    throw std::runtime_error("cannot listen for the view on " + host + " port " +
                             std::to_string(port) +
                             (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  }
  port_ = static_cast<std::uint16_t>(bound);
  accepted_ = view::acceptedHosts(host, port_);
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ = std::thread([this, ended = std::move(ended)]() mutable {
    http_->listen_after_bind();
    ended.set_value();
  });
}

ViewServer::~ViewServer() {
  board_.stop();
  // stop() does nothing before the thread has entered the accept loop: ask again until the
  // loop has ended.
  do {
    http_->stop();
  } while (ended_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  thread_.join();
}

}  // namespace robotsim
