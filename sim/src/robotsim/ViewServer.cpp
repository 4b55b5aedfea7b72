#include "robotsim/ViewServer.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "robotsim/Throttle.h"
#include "robotsim/ViewRoutes.h"

namespace robotsim {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

constexpr int kIoThreads = 2;
// Sent when nothing new was published for a while, so that the page can tell a quiet
// emulator from one it cannot reach, and a dead peer is noticed soon.
constexpr auto kHeartbeat = 1s;
constexpr auto kAnswerTime = 10s;  // to write an answer (the page is the largest)
constexpr auto kEventTime = 5s;    // to write one event: a stream that reads nothing is cut
// After an answer to a request whose body was not read: what is still sent is read and
// dropped for this long, so that closing does not reset the connection before the client
// has read the answer.
constexpr auto kLingerTime = 1s;
constexpr std::size_t kLingerBytes = std::size_t{64} * 1024;
constexpr auto kSubmitTime = 500ms;  // for the emulator to take a command
// accept() out of descriptors: wait before trying again, rather than spin on a listening
// socket that stays readable.
constexpr auto kAcceptBackoff = 100ms;
constexpr auto kReportEvery = 10s;

using Message = std::shared_ptr<const std::string>;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view beast(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

class Connection;

struct ViewServer::Impl {
  Impl(ViewBoard& b, ViewControl* c) : board(b), control(c) {}

  void accept();
  void pumpEvents();
  void addStream(const std::shared_ptr<Connection>& stream);

  ViewBoard& board;
  ViewControl* const control;
  std::vector<std::string> accepted;  // Host values that name this view
  std::uint16_t port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> streams{0};
  Throttle acceptFailures{kReportEvery};  // only touched by the accept handler

  // The event pump waits for the board while streams are open, and hands each state to
  // them on the I/O threads.
  std::mutex pumpMutex;
  std::condition_variable pumpWake;
  bool stopping = false;
  std::list<std::weak_ptr<Connection>> streamList;  // under pumpMutex

  std::thread pump;
  std::vector<std::thread> io;
  // Destroyed after everything below and before everything above: the handlers it still
  // holds release their connections, which count themselves out above.
  asio::io_context ioc{kIoThreads};
  Tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  // Runs ViewControl::submit, which blocks. Destroyed first: the commands it dropped at stop
  // hold connections, whose sockets need `ioc` still there.
  asio::thread_pool worker{1};
};

namespace {

bool networkError(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::bad_descriptor ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

}  // namespace

// One client connection, on a strand of its own: one request, its answer, then closed
// (or, for /api/events, a stream of events until either side ends it).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ViewServer::Impl& server, Tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Connection() {
    if (streaming_) server_.streams.fetch_sub(1);
    server_.connections.fetch_sub(1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the connection's strand.
  void start() {
    setDeadline(Clock::now() + ViewServer::kRequestTime);
    watch();
    parser_.header_limit(static_cast<std::uint32_t>(ViewServer::kMaxHeaderBytes));
    // The body limit depends on the route: set once the header is known, nothing read yet.
    // (Not boost::none: Boost 1.74 compares a Content-Length with it as if it were 0.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        socket_, buffer_, parser_,
        [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onHeader(ec); });
  }

  Tcp::socket::executor_type executor() { return socket_.get_executor(); }

  // An event for the stream (from the pump, any thread).
  void send(const Message& message) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), message] {
      if (!self->socket_.is_open()) return;
      if (self->writing_) {
        // A reader that lags gets the newest state, not a backlog; a heartbeat never
        // replaces a state.
        if (!self->pending_ || message->front() == 'd') self->pending_ = message;
        return;
      }
      self->writeEvent(message);
    });
  }

 private:
  // The deadline of whatever is under way; the watchdog closes the socket when it passes.
  void setDeadline(Clock::time_point t) { timer_.expires_at(t); }
  void clearDeadline() { timer_.expires_at(Clock::time_point::max()); }
  void watch() {
    timer_.async_wait([self = shared_from_this()](ErrorCode) {
      if (!self->socket_.is_open()) return;
      if (self->timer_.expiry() <= Clock::now()) {
        self->close();
        return;
      }
      self->watch();
    });
  }
  void close() {
    ErrorCode ignored;
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  void onHeader(ErrorCode ec) {
    if (ec == http::error::header_limit) {
      return answer(431, view::errorReply(431, "the request header is larger than 16384 bytes"));
    }
    if (ec == http::error::buffer_overflow) {
      return answer(431, view::errorReply(431, "the request header is too large"));
    }
    if (ec) {
      if (networkError(ec)) return close();
      return answer(400, view::errorReply(400, "malformed request: " + ec.message()));
    }
    const auto& req = parser_.get();
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) >
        ViewServer::kMaxHeaderFields) {
      return answer(431, view::errorReply(431, "more than 100 header fields"));
    }
    const std::string_view target = sv(req.target());
    path_ = std::string(target.substr(0, target.find('?')));
    const bool body = !parser_.is_done();
    const auto field = [&req](http::field f) -> std::optional<std::string_view> {
      const auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return sv(it->value());
    };
    if (view::isWritePath(path_)) {
      const auto length = parser_.content_length();
      view::WriteHeaders h{sv(req.method_string()), field(http::field::host),
                           field(http::field::origin), field(http::field::content_type),
                           length ? std::optional<std::uint64_t>(*length) : std::nullopt};
      if (auto refused = view::refuseWrite(h, server_.accepted)) {
        return answer(refused->status, *refused, refused->status == 405 ? "POST" : "");
      }
      // Without one, "no body" and "a body we were not told the size of" look alike.
      if (!length) {
        return answer(
            411, view::errorReply(411, "a write request needs a Content-Length (0 for no body)"));
      }
      if (!body) return submit("");
      parser_.body_limit(view::kMaxWriteBody);
      http::async_read(
          socket_, buffer_, parser_, [self = shared_from_this()](ErrorCode read, std::size_t) {
            if (read == http::error::body_limit) {
              return self->answer(413, view::errorReply(413, "the body is larger than 4096 bytes"));
            }
            if (read) return self->close();
            self->submit(self->parser_.get().body());
          });
      return;
    }
    if (auto refused = view::refuseRead(field(http::field::host), server_.accepted, server_.port)) {
      return answer(refused->status, *refused);
    }
    const ViewFile* file = findViewFile(path_);
    if (!file && path_ != "/api/state" && path_ != "/api/events" && path_ != "/api/world") {
      return answer(404, view::errorReply(404, "no such endpoint"));
    }
    if (req.method() != http::verb::get) {
      return answer(405, view::errorReply(405, "only GET is allowed here"), "GET");
    }
    if (body) {
      return parser_.content_length()
                 ? answer(413, view::errorReply(413, "this endpoint takes no body"))
                 : answer(411, view::errorReply(411, "this endpoint takes no body"));
    }
    if (file) return answer(200, {200, std::string(file->bytes)}, "", file->type);
    if (path_ == "/api/state") return answer(200, {200, server_.board.stateJson()});
    if (path_ == "/api/world") return answerWorld();
    startStream();
  }

  void submit(std::string body) {
    clearDeadline();
    const auto deadline = Clock::now() + kSubmitTime;
    asio::post(server_.worker, [self = shared_from_this(), body = std::move(body), deadline] {
      view::Reply reply = view::handleWrite(self->path_, body, self->server_.control, deadline);
      asio::post(self->socket_.get_executor(),
                 [self, reply = std::move(reply)] { self->answer(reply.status, reply); });
    });
  }

  void answer(int status, const view::Reply& reply, std::string_view allow = "",
              std::string_view type = "application/json") {
    if (!socket_.is_open()) return;
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, beast(type));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::connection, "close");
    if (!allow.empty()) res->set(http::field::allow, beast(allow));
    res->body() = reply.body;
    res->prepare_payload();
    setDeadline(Clock::now() + kAnswerTime);
    http::async_write(socket_, *res, [self = shared_from_this(), res](ErrorCode ec, std::size_t) {
      if (ec || self->parser_.is_done()) return self->close();
      self->linger();
    });
  }

  // The world never changes while robot-sim runs: a strong ETag (its id) lets a page that
  // holds it skip the megabytes.
  void answerWorld() {
    const auto& req = parser_.get();
    const std::string tag = "\"" + server_.board.worldId() + "\"";
    const auto match = req.find(http::field::if_none_match);
    const bool same = match != req.end() && sv(match->value()).find(tag) != std::string_view::npos;
    auto res = std::make_shared<http::response<http::string_body>>(
        same ? http::status::not_modified : http::status::ok, 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-cache");
    res->set(http::field::etag, beast(tag));
    res->set("X-Content-Type-Options", "nosniff");
    res->set(http::field::connection, "close");
    if (!same) res->body() = server_.board.worldJson();
    res->prepare_payload();
    setDeadline(Clock::now() + kAnswerTime);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](ErrorCode, std::size_t) { self->close(); });
  }

  void linger() {
    ErrorCode ignored;
    socket_.shutdown(Tcp::socket::shutdown_send, ignored);
    setDeadline(Clock::now() + kLingerTime);
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void startStream() {
    if (server_.streams.fetch_add(1) >= ViewServer::kMaxStreams) {
      server_.streams.fetch_sub(1);
      return answer(503, view::errorReply(503, "too many event streams"));
    }
    streaming_ = true;
    clearDeadline();
    // No length and no chunks: the events run until the connection closes.
    writeEvent(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\ndata: " +
        server_.board.stateJson() + "\n\n"));
    // The client sends nothing more: anything it does (its end, or bytes) ends the stream.
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](ErrorCode, std::size_t) { self->close(); });
    server_.addStream(shared_from_this());
  }

  void writeEvent(const Message& message) {
    writing_ = true;
    setDeadline(Clock::now() + kEventTime);
    asio::async_write(socket_, asio::buffer(*message),
                      [self = shared_from_this(), message](ErrorCode ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        self->clearDeadline();
                        if (self->pending_) self->writeEvent(std::exchange(self->pending_, {}));
                      });
  }

  ViewServer::Impl& server_;
  Tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_{ViewServer::kMaxHeaderBytes + view::kMaxWriteBody};
  http::request_parser<http::string_body> parser_;
  std::string path_;
  std::array<char, 4096> scratch_{};
  std::size_t drained_ = 0;
  bool streaming_ = false;
  bool writing_ = false;
  Message pending_;
};

void ViewServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      const auto now = Clock::now();
      if (const auto n = acceptFailures.count(now)) {
        std::fprintf(stderr, "robot-sim: view: accept failed: %s (%sretrying every 100 ms)\n",
                     ec.message().c_str(), Throttle::since(*n).c_str());
      }
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](ErrorCode waited) {
        if (!waited) accept();
      });
      return;
    }
    if (connections.fetch_add(1) >= kMaxConnections) {
      connections.fetch_sub(1);
      // Refused at once; a word first if it fits in the socket's buffer.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 37\r\nConnection: close\r\n\r\n{\"error\":\"too many view "
          "connections\"}";
      ErrorCode ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy), ignored);
      socket.close(ignored);
    } else {
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      asio::dispatch(connection->executor(), [connection] { connection->start(); });
    }
    accept();
  });
}

void ViewServer::Impl::addStream(const std::shared_ptr<Connection>& stream) {
  {
    std::lock_guard lock(pumpMutex);
    streamList.push_back(stream);
  }
  pumpWake.notify_one();
}

void ViewServer::Impl::pumpEvents() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(pumpMutex);
      pumpWake.wait(lock, [this] { return stopping || streams.load() > 0; });
      if (stopping) return;
    }
    const auto next = board.waitNewer(seen, Clock::now() + kHeartbeat);
    if (board.stopped()) return;
    Message message;
    if (next) {
      seen = next->first;
      message = std::make_shared<const std::string>("data: " + next->second + "\n\n");
    } else {
      message = std::make_shared<const std::string>("event: alive\ndata: {}\n\n");
    }
    std::vector<std::shared_ptr<Connection>> to;
    {
      std::lock_guard lock(pumpMutex);
      for (auto it = streamList.begin(); it != streamList.end();) {
        if (auto s = it->lock()) {
          to.push_back(std::move(s));
          ++it;
        } else {
          it = streamList.erase(it);
        }
      }
    }
    for (const auto& s : to) s->send(message);
  }
}

ViewServer::ViewServer(const std::string& host, std::uint16_t port, ViewBoard& board,
                       ViewControl* control)
    : impl_(std::make_unique<Impl>(board, control)) {
  Impl& s = *impl_;
  ErrorCode ec;
  Tcp::resolver resolver(s.ioc);
  const auto found = resolver.resolve(host, std::to_string(port), Tcp::resolver::passive, ec);
  std::string why = ec ? ec.message() : "no address";
  for (const auto& entry : found) {
    ErrorCode e;
    s.acceptor.open(entry.endpoint().protocol(), e);
    if (!e) s.acceptor.set_option(Tcp::acceptor::reuse_address(true), e);
    if (!e) s.acceptor.bind(entry.endpoint(), e);
    if (!e) s.acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) break;
    why = e.message();
    ErrorCode ignored;
    s.acceptor.close(ignored);
  }
  if (!s.acceptor.is_open()) {
    throw std::runtime_error("cannot listen for the view on " + host + " port " +
                             std::to_string(port) + ": " + why);
  }
  s.port = s.acceptor.local_endpoint().port();
  s.accepted = view::acceptedHosts(host, s.port);
  s.accept();
  s.pump = std::thread([&s] { s.pumpEvents(); });
  for (int i = 0; i < kIoThreads; ++i) s.io.emplace_back([&s] { s.ioc.run(); });
}

ViewServer::~ViewServer() {
  Impl& s = *impl_;
  impl_->board.stop();
  {
    std::lock_guard lock(s.pumpMutex);
    s.stopping = true;
  }
  s.pumpWake.notify_all();
  s.pump.join();
  s.ioc.stop();
  for (std::thread& t : s.io) t.join();
  // Commands not started are dropped; the one under way ends by its deadline (kSubmitTime).
  s.worker.stop();
  s.worker.join();
}

std::uint16_t ViewServer::port() const { return impl_->port; }

extern const ViewFile kViewFiles[];
extern const std::size_t kViewFileCount;

const ViewFile* findViewFile(std::string_view path) {
  for (std::size_t i = 0; i < kViewFileCount; ++i) {
    if (kViewFiles[i].path == path) return &kViewFiles[i];
  }
  return nullptr;
}

}  // namespace robotsim
