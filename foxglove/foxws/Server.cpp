#include "foxws/Server.h"

#include <algorithm>
#include <atomic>
#include <utility>
// (Boost 1.74's Asio uses std::exchange without including it.)
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

namespace foxws {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Json = nlohmann::ordered_json;
using Text = std::shared_ptr<const std::string>;
using namespace std::chrono_literals;

constexpr int kIoThreads = 2;
constexpr std::string_view kSubprotocol = "foxglove.websocket.v1";
constexpr auto kReportEvery = 10s;
constexpr auto kDropWarningEvery = 10s;
constexpr auto kAcceptBackoff = 100ms;
constexpr int kWarning = 1, kError = 2;  // the status levels used

// WebSocket opcodes (RFC 6455).
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                       kPong = 0xA;
constexpr std::uint16_t kGoingAway = 1001, kProtocolError = 1002, kTooBig = 1009;

// A failure that can repeat thousands of times a second is reported once per period.
class Throttle {
 public:
  explicit Throttle(Clock::duration every) : every_(every) {}
  // How many to report now (this one included), or 0 while the period lasts.
  unsigned long count(Clock::time_point now) {
    ++count_;
    if (reported_ && now < *reported_ + every_) return 0;
    reported_ = now;
    return std::exchange(count_, 0);
  }

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> reported_;
  unsigned long count_ = 0;
};

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && (out.back() == ' ' || out.back() == '/')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

std::string newSessionId() {
  std::random_device rd;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", rd(), rd(), rd(), rd());
  return buf;
}

bool listsSubprotocol(std::string_view field) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    std::string_view item = field.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

std::string statusJson(int level, const std::string& message, std::string_view id = {}) {
  Json r{{"op", "status"}, {"level", level}, {"message", message}};
  if (!id.empty()) r["id"] = id;
  return r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The header of an unmasked frame (a server's) of `size` payload bytes.
void appendFrameHeader(std::string& out, std::uint8_t opcode, std::size_t size) {
  out += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
    }
  }
}

void appendLittle(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(const Options& o, std::vector<Channel> c, ClientChannels* p)
      : options(o), channels(std::move(c)), clients(p) {}

  void accept();
  std::vector<std::shared_ptr<Connection>> live();
  bool originAccepted(std::string_view origin) const;
  bool known(std::uint32_t channel) const {
    return channel < subscribers.size() && channelKnown[channel];
  }
  void count(std::uint32_t channel, int delta) { subscribers[channel].fetch_add(delta); }

  const Options options;
  const std::vector<Channel> channels;
  ClientChannels* const clients;
  std::vector<std::string> accepted;     // Host values naming this server
  std::vector<std::string> originHosts;  // lower case host:port
  std::vector<std::string> origins;      // lower case
  std::uint16_t port = 0;
  std::string serverInfo, advertise;
  // Subscriptions per channel id, over every connection.
  std::vector<std::atomic<int>> subscribers;
  std::vector<bool> channelKnown;
  std::atomic<int> connections{0};
  Throttle acceptFailures{kReportEvery};

  std::mutex mutex;
  std::condition_variable gone;               // a connection ended (for the stop)
  std::list<std::weak_ptr<Connection>> list;  // under mutex

  std::vector<std::thread> io;
  asio::io_context ioc{kIoThreads};
  Tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  asio::thread_pool worker{1};  // ClientChannels::take, which may block
};

// One client, on a strand of its own: the HTTP upgrade (Beast), then the protocol's frames,
// written and read here so that a client's waiting messages go out in one write.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Tcp::socket socket)
      : server_(server),
        ws_(std::move(socket)),
        timer_(ws_.get_executor()),
        byChannel_(server.subscribers.size()) {}
  ~Connection() {
    for (const auto& [id, channel] : subscriptions_) server_.count(channel, -1);
    server_.connections.fetch_sub(1);
    { const std::lock_guard lock(server_.mutex); }  // the stop's wait cannot miss this
    server_.gone.notify_all();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  auto executor() { return ws_.get_executor(); }

  void start() {
    setDeadline(Clock::now() + Server::kHandshakeTime);
    watch();
    parser_.header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
    http::async_read(
        socket(), buffer_, parser_,
        [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRequest(ec); });
  }

  // Messages of one moment (any thread).
  void deliver(const std::shared_ptr<const std::vector<Message>>& batch) {
    asio::post(executor(), [self = shared_from_this(), batch] {
      if (!self->open_) return;
      ++self->batches_;
      for (const Message& m : *batch) self->queue(m);
      self->warnDropped();
      self->writeNext();
    });
  }

  void status(int level, const std::string& message, const std::string& id) {
    asio::post(executor(), [self = shared_from_this(), level, message, id] {
      if (!self->open_) return;
      self->answer(statusJson(level, message, id));
      self->writeNext();
    });
  }

  // From the destructor of the server (any thread): a close frame after the write under way.
  void shutdown() {
    asio::post(executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->open_) return self->cut();
      self->writeNext();
    });
  }

 private:
  Tcp::socket& socket() { return ws_.next_layer(); }
  void setDeadline(Clock::time_point t) { timer_.expires_at(t); }
  void clearDeadline() { timer_.expires_at(Clock::time_point::max()); }
  void watch() {
    timer_.async_wait([self = shared_from_this()](ErrorCode) {
      if (!self->socket().is_open()) return;
      if (self->timer_.expiry() <= Clock::now()) return self->cut();
      self->watch();
    });
  }
  void cut() {
    open_ = false;
    ErrorCode ignored;
    socket().shutdown(Tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    timer_.cancel();
  }

  // A refusal of the upgrade: one HTTP answer, then closed.
  void refuse(http::status status, const std::string& why) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::connection, "close");
    res->body() = Json{{"error", why}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    res->prepare_payload();
    http::async_write(socket(), *res,
                      [self = shared_from_this(), res](ErrorCode, std::size_t) { self->cut(); });
  }

  void onRequest(ErrorCode ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(http::status::request_header_fields_too_large,
                    "the request header is too large");
    }
    if (ec) return cut();
    const auto& req = parser_.get();
    const auto field = [&req](http::field f) -> std::optional<std::string_view> {
      const auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return sv(it->value());
    };
    if (!hostAccepted(field(http::field::host), server_.accepted, server_.port)) {
      return refuse(http::status::forbidden, "the Host header does not name this server");
    }
    if (const auto origin = field(http::field::origin);
        origin && !server_.originAccepted(*origin)) {
      return refuse(http::status::forbidden,
                    "connections from another site are refused (see --foxglove-origin)");
    }
    if (!websocket::is_upgrade(req)) {
      return refuse(http::status::upgrade_required,
                    "this port speaks the Foxglove WebSocket protocol (foxglove.websocket.v1)");
    }
    const auto protocols = field(http::field::sec_websocket_protocol);
    if (!protocols || !listsSubprotocol(*protocols)) {
      return refuse(http::status::bad_request,
                    "the only subprotocol spoken here is foxglove.websocket.v1");
    }
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Server::kHandshakeTime);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [name = server_.options.name](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, "foxglove.websocket.v1");
          res.set(http::field::server, name);
        }));
    // Beast answers the upgrade; the frames after it are this class's.
    ws_.async_accept(req, [self = shared_from_this()](ErrorCode accepted) {
      if (accepted) return self->cut();
      self->onOpen();
    });
  }

  void onOpen() {
    clearDeadline();
    // The kernel's part of what a slow client holds, fixed rather than autotuned.
    ErrorCode ignored;
    socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(Server::kSendBuffer)),
                        ignored);
    socket().set_option(Tcp::no_delay(true), ignored);
    open_ = true;
    answer(server_.serverInfo);
    answer(server_.advertise);
    // Bytes a client sent right behind its request.
    const auto rest = buffer_.cdata();
    in_.assign(static_cast<const char*>(rest.data()),
               static_cast<const char*>(rest.data()) + rest.size());
    buffer_.consume(buffer_.size());
    writeNext();
    if (!parseInput()) return;
    read();
  }

  void read() {
    const std::size_t have = in_.size();
    in_.resize(have + kReadChunk);
    socket().async_read_some(asio::buffer(in_.data() + have, kReadChunk),
                             [self = shared_from_this(), have](ErrorCode ec, std::size_t n) {
                               self->in_.resize(have + (ec ? 0 : n));
                               if (ec || !self->socket().is_open()) return self->cut();
                               if (!self->parseInput()) return;
                               self->writeNext();
                               if (self->open_) self->read();
                             });
  }

  // Takes every whole frame of in_; false when the connection ends.
  bool parseInput() {
    std::size_t at = 0;
    bool go = true;
    while (go) {
      const std::size_t left = in_.size() - at;
      if (left < 2) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + at);
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t opcode = p[0] & 0x0F;
      if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0) {
        fail(kProtocolError, "a client's frames are masked and use no extension");
        return false;
      }
      std::size_t header = 2;
      std::uint64_t size = p[1] & 0x7F;
      if (size == 126) {
        header = 4;
        if (left < header) break;
        size = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
      } else if (size == 127) {
        header = 10;
        if (left < header) break;
        size = 0;
        for (int i = 0; i < 8; ++i) size = size << 8 | p[2 + i];
      }
      if (size > Server::kMaxClientMessage || message_.size() + size > Server::kMaxClientMessage) {
        fail(kTooBig, "a message is larger than 64 KiB");
        return false;
      }
      if (left < header + 4 + size) break;
      const std::uint8_t* mask = p + header;
      const std::uint8_t* payload = mask + 4;
      std::string data(static_cast<std::size_t>(size), '\0');
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      at += header + 4 + static_cast<std::size_t>(size);
      go = frame(fin, opcode, std::move(data));
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    return go && open_;
  }

  // One frame; false when the connection ends.
  bool frame(bool fin, std::uint8_t opcode, std::string data) {
    if (opcode >= kClose) {
      if (!fin || data.size() > 125) {
        fail(kProtocolError, "a control frame is whole and at most 125 bytes");
        return false;
      }
      if (opcode == kClose) {
        if (closeSent_) {
          cut();
          return false;
        }
        // The client closes: its code echoed, then closed once written.
        closing_ = true;
        closeCode_ = data.size() >= 2 ? std::string(data, 0, 2) : std::string{};
        closeAfterWrite_ = true;
        writeNext();
        return false;
      }
      if (opcode == kPing) control_.emplace_back(kPong, std::move(data));
      return true;  // pongs are not asked for: ignored
    }
    if (opcode == kContinuation) {
      if (messageOpcode_ == 0) {
        fail(kProtocolError, "a continuation frame without a message");
        return false;
      }
      message_ += data;
    } else if (opcode == kText || opcode == kBinary) {
      if (messageOpcode_ != 0) {
        fail(kProtocolError, "a new message inside another");
        return false;
      }
      messageOpcode_ = opcode;
      message_ = std::move(data);
    } else {
      fail(kProtocolError, "an unknown opcode");
      return false;
    }
    if (!fin) return true;
    const std::uint8_t kind = std::exchange(messageOpcode_, 0);
    const std::string whole = std::move(message_);
    message_.clear();
    if (kind == kText) {
      onText(whole);
    } else {
      onBinary(whole);
    }
    return open_;
  }

  // A close frame saying why, then cut.
  void fail(std::uint16_t code, const std::string& why) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload += why;
    closing_ = true;
    closeCode_ = payload;
    closeAfterWrite_ = true;
    writeNext();
  }

  void onText(std::string_view text) {
    const Json m = Json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("op") || !m["op"].is_string()) {
      return error("not a JSON object with an \"op\"");
    }
    const std::string op = m["op"].get<std::string>();
    try {
      if (op == "subscribe") return subscribe(m.at("subscriptions"));
      if (op == "unsubscribe") return unsubscribe(m.at("subscriptionIds"));
      if (op == "advertise") return clientAdvertise(m.at("channels"));
      if (op == "unadvertise") {
        for (const Json& id : m.at("channelIds")) clientChannels_.erase(id.get<std::uint32_t>());
        return;
      }
    } catch (const Json::exception& e) {
      return error(op + ": malformed: " + e.what());
    }
    error("operation " + op + " is not supported by " + server_.options.name);
  }

  void subscribe(const Json& list) {
    for (const Json& s : list) {
      const auto id = s.at("id").get<std::uint32_t>();
      const auto channel = s.at("channelId").get<std::uint32_t>();
      if (subscriptions_.contains(id)) {
        error("subscription id " + std::to_string(id) + " is already in use");
        continue;
      }
      if (!server_.known(channel)) {
        error("no channel " + std::to_string(channel));
        continue;
      }
      subscriptions_[id] = channel;
      byChannel_[channel].push_back(id);
      server_.count(channel, 1);
      if (server_.options.latched && channel == server_.options.latched->channel) {
        pending_[id] = {batches_, {*server_.options.latched}};
      }
    }
  }

  void unsubscribe(const Json& list) {
    for (const Json& idValue : list) {
      const auto id = idValue.get<std::uint32_t>();
      const auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) {
        error("no subscription " + std::to_string(id));
        continue;
      }
      server_.count(it->second, -1);
      std::erase(byChannel_[it->second], id);
      subscriptions_.erase(it);
      pending_.erase(id);
    }
  }

  std::string teleopOff() const {
    return "teleop is off: " + server_.options.name + " was started without --foxglove-teleop";
  }

  void clientAdvertise(const Json& list) {
    for (const Json& c : list) {
      const auto id = c.at("id").get<std::uint32_t>();
      const std::string topic = c.at("topic").get<std::string>();
      if (!server_.clients) {
        error(teleopOff(), "teleop");
        continue;
      }
      std::string why;
      const int target = server_.clients->accept(topic, c.at("encoding").get<std::string>(), why);
      if (target < 0) {
        error(why, "teleop");
        continue;
      }
      clientChannels_[id] = target;
    }
  }

  void onBinary(std::string_view bytes) {
    if (bytes.size() < 5 || bytes[0] != 1) {
      return error("a binary message from a client is opcode 1, channel id, payload");
    }
    std::uint32_t channel = 0;
    std::memcpy(&channel, bytes.data() + 1, 4);  // little-endian, as the host
    const auto it = clientChannels_.find(channel);
    if (it == clientChannels_.end()) {
      return error(server_.clients ? "no client channel " + std::to_string(channel) : teleopOff(),
                   "teleop");
    }
    const std::string_view payload = bytes.substr(5);
    if (std::string why = server_.clients->check(it->second, payload); !why.empty()) {
      return error(why, "teleop");
    }
    // One at a time per client: a newer message replaces one not yet taken.
    nextTake_.emplace(it->second, std::string(payload));
    if (!taking_) take();
  }

  void take() {
    if (!nextTake_) return;
    taking_ = true;
    auto next = std::move(*nextTake_);
    nextTake_.reset();
    asio::post(server_.worker, [self = shared_from_this(), next = std::move(next)] {
      std::string why = self->server_.clients->take(next.first, next.second);
      asio::post(self->executor(), [self, why = std::move(why)] {
        self->taking_ = false;
        if (!self->open_) return;
        if (!why.empty()) self->error(why, "teleop");
        self->writeNext();
        self->take();
      });
    });
  }

  void error(const std::string& message, std::string_view id = {}) {
    answer(statusJson(kError, message, id));
  }

  void answer(std::string text) {
    if (answers_.size() >= Server::kMaxQueuedAnswers) return cut();
    answers_.push_back(std::move(text));
  }

  void queue(const Message& m) {
    if (m.channel >= byChannel_.size()) return;
    for (const std::uint32_t id : byChannel_[m.channel]) {
      Waiting& w = pending_[id];
      // Messages of one batch (a tick's log lines) all wait; an older batch's are replaced.
      if (w.batch != batches_) {
        dropped_ += w.messages.size();
        w.messages.clear();
        w.batch = batches_;
      }
      w.messages.push_back(m);
    }
  }

  void warnDropped() {
    if (dropped_ > 0 && dropWarnings_.count(Clock::now()) > 0) {
      answer(statusJson(kWarning,
                        std::to_string(dropped_) + " messages dropped: this client reads slower " +
                            "than " + server_.options.name +
                            " publishes, and only the newest message of each subscription waits",
                        "dropped"));
      dropped_ = 0;
    }
  }

  // Everything waiting, as frames in one buffer and one write: control frames, statuses,
  // then every subscription's message; the close frame last when closing.
  void writeNext() {
    if (writing_ || !open_) return;
    out_.clear();
    for (const auto& [opcode, payload] : control_) {
      appendFrameHeader(out_, opcode, payload.size());
      out_ += payload;
    }
    control_.clear();
    for (const std::string& text : answers_) {
      appendFrameHeader(out_, kText, text.size());
      out_ += text;
    }
    answers_.clear();
    for (auto& [id, w] : pending_) {
      for (const Message& m : w.messages) {
        appendFrameHeader(out_, kBinary, 1 + 4 + 8 + m.json->size());
        out_ += static_cast<char>(1);  // message data
        appendLittle(out_, id, 4);
        appendLittle(out_, m.ns, 8);
        out_ += *m.json;
      }
      w.messages.clear();  // the entry and its room stay for the next batch
    }
    bool closes = false;
    if (closing_ && !closeSent_) {
      std::string payload = closeCode_;
      if (!closeAfterWrite_) {
        payload.clear();
        payload += static_cast<char>(kGoingAway >> 8);
        payload += static_cast<char>(kGoingAway & 0xFF);
        payload += server_.options.name + " stops";
      }
      appendFrameHeader(out_, kClose, payload.size());
      out_ += payload;
      closeSent_ = closes = true;
    }
    if (out_.empty()) return;
    writing_ = true;
    setDeadline(Clock::now() +
                (closes ? std::chrono::duration_cast<Clock::duration>(Server::kCloseTime)
                        : std::chrono::duration_cast<Clock::duration>(Server::kWriteTime)));
    asio::async_write(socket(), asio::buffer(out_),
                      [self = shared_from_this(), closes](ErrorCode ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->cut();
                        if (closes) {
                          // Answered a client's close, or wait for its answer to ours.
                          if (self->closeAfterWrite_) return self->cut();
                          return;
                        }
                        self->clearDeadline();
                        self->writeNext();
                      });
  }

  static constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

  Server::Impl& server_;
  websocket::stream<Tcp::socket> ws_;  // the upgrade only
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::vector<char> in_;  // bytes read, not yet whole frames
  std::string message_;   // a fragmented message so far
  std::uint8_t messageOpcode_ = 0;
  std::string out_;  // the write under way
  bool open_ = false, writing_ = false, closing_ = false, closeSent_ = false;
  bool closeAfterWrite_ = false;  // the close frame answers the client's, or a failure
  std::string closeCode_;
  std::map<std::uint32_t, std::uint32_t> subscriptions_;  // subscription id -> channel id
  std::vector<std::vector<std::uint32_t>> byChannel_;     // channel id -> subscription ids
  struct Waiting {
    std::uint64_t batch = 0;
    std::vector<Message> messages;
  };
  std::map<std::uint32_t, Waiting> pending_;  // subscription id -> its newest batch's messages
  std::uint64_t batches_ = 0;
  std::vector<std::pair<std::uint8_t, std::string>> control_;
  std::vector<std::string> answers_;
  std::map<std::uint32_t, int> clientChannels_;  // client channel id -> target
  std::optional<std::pair<int, std::string>> nextTake_;
  bool taking_ = false;
  std::uint64_t dropped_ = 0;
  Throttle dropWarnings_{kDropWarningEvery};
};

bool Server::Impl::originAccepted(std::string_view origin) const {
  const std::string o = lower(origin);
  if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
  constexpr std::string_view kScheme = "http://";
  if (!o.starts_with(kScheme)) return false;
  const std::string host = o.substr(kScheme.size());
  return std::find(accepted.begin(), accepted.end(), host) != accepted.end() ||
         std::find(originHosts.begin(), originHosts.end(), host) != originHosts.end();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mutex);
  for (auto it = list.begin(); it != list.end();) {
    if (auto c = it->lock()) {
      out.push_back(std::move(c));
      ++it;
    } else {
      it = list.erase(it);
    }
  }
  return out;
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (const auto n = acceptFailures.count(Clock::now())) {
        std::fprintf(
            stderr, "%s: foxglove: accept failed: %s (%sretrying every 100 ms)\n",
            options.name.c_str(), ec.message().c_str(),
            n == 1 ? "" : (std::to_string(n) + " times since the last such line; ").c_str());
      }
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](ErrorCode waited) {
        if (!waited) accept();
      });
      return;
    }
    if (connections.fetch_add(1) >= Server::kMaxConnections) {
      connections.fetch_sub(1);
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 41\r\nConnection: close\r\n\r\n{\"error\":\"too many Foxglove "
          "connections\"}";
      ErrorCode ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy), ignored);
      socket.close(ignored);
    } else {
      auto c = std::make_shared<Connection>(*this, std::move(socket));
      {
        std::lock_guard lock(mutex);
        list.push_back(c);
      }
      asio::dispatch(c->executor(), [c] { c->start(); });
    }
    accept();
  });
}

Server::Server(const Options& options, std::vector<Channel> channels, ClientChannels* clients)
    : impl_(std::make_unique<Impl>(options, std::move(channels), clients)) {
  Impl& s = *impl_;
  ErrorCode ec;
  Tcp::resolver resolver(s.ioc);
  const auto found =
      resolver.resolve(options.host, std::to_string(options.port), Tcp::resolver::passive, ec);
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
    throw std::runtime_error("cannot listen for Foxglove on " + options.host + " port " +
                             std::to_string(options.port) + ": " + why);
  }
  s.port = s.acceptor.local_endpoint().port();
  s.accepted = acceptedHosts(options.host, s.port);
  for (const std::string& h : options.originHosts) s.originHosts.push_back(lower(h));
  for (const std::string& o : options.origins) s.origins.push_back(lower(o));
  std::uint32_t top = 0;
  for (const Channel& c : s.channels) top = std::max(top, c.id);
  s.subscribers = std::vector<std::atomic<int>>(top + 1);
  s.channelKnown.assign(top + 1, false);
  Json list = Json::array();
  for (const Channel& c : s.channels) {
    s.channelKnown[c.id] = true;
    list.push_back({{"id", c.id},
                    {"topic", c.topic},
                    {"encoding", "json"},
                    {"schemaName", c.schemaName},
                    {"schema", c.schema},
                    {"schemaEncoding", "jsonschema"}});
  }
  s.advertise = Json{{"op", "advertise"}, {"channels", std::move(list)}}.dump();
  Json capabilities = Json::array();
  if (clients) capabilities.push_back("clientPublish");
  s.serverInfo = Json{{"op", "serverInfo"},
                      {"name", options.name},
                      {"capabilities", std::move(capabilities)},
                      {"supportedEncodings", {"json"}},
                      {"metadata", Json::object()},
                      {"sessionId", newSessionId()}}
                     .dump();
  s.accept();
  for (int i = 0; i < kIoThreads; ++i) s.io.emplace_back([&s] { s.ioc.run(); });
}

Server::~Server() {
  Impl& s = *impl_;
  asio::post(s.acceptor.get_executor(), [&s] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  for (const auto& c : s.live()) c->shutdown();
  {
    std::unique_lock lock(s.mutex);
    s.gone.wait_until(lock, Clock::now() + kCloseTime, [&s] { return s.connections.load() == 0; });
  }
  s.ioc.stop();
  for (std::thread& t : s.io) t.join();
  s.worker.stop();
  s.worker.join();
}

std::uint16_t Server::port() const { return impl_->port; }

const std::vector<Channel>& Server::channels() const { return impl_->channels; }

bool Server::subscribed(std::uint32_t channel) const {
  return impl_->known(channel) && impl_->subscribers[channel].load() > 0;
}

bool Server::anySubscribed() const {
  for (const Channel& c : impl_->channels) {
    if (impl_->subscribers[c.id].load() > 0) return true;
  }
  return false;
}

void Server::publish(const std::shared_ptr<const std::vector<Message>>& batch) {
  if (batch->empty()) return;
  for (const auto& c : impl_->live()) c->deliver(batch);
}

void Server::broadcastStatus(int level, const std::string& message, std::string_view id) {
  for (const auto& c : impl_->live()) c->status(level, message, std::string(id));
}

}  // namespace foxws
