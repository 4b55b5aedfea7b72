/*
 * Serves Foxglove WebSocket clients and feeds them the board's states. The accept loop hands a
 * socket to a connection, which checks the HTTP upgrade, sends the server info and channel list,
 * then reads requests while writing one message at a time. The pump thread formats a new state
 * once, for subscribed channels only, and posts the shared batch to the connections' strands,
 * where a newer message replaces one still waiting for the same subscription. Connection state is
 * handled on the strand without a lock; the subscriber counts are atomic because the pump reads
 * them from its own thread. Drive commands go through a worker, since submitting them blocks.
 */
#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "robotsim/FoxgloveServerImpl.h"
#include "robotsim/ViewRoutes.h"

namespace robotsim {
namespace {

using namespace foxnet;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Text = std::shared_ptr<const std::string>;
using namespace std::chrono_literals;

constexpr std::string_view kSubprotocol = "foxglove.websocket.v1";
constexpr auto kDropWarningEvery = 10s;
// The deadline given to submit. The worker has a single thread, so one client's slow command
// delays the others' commands too.
constexpr auto kSubmitTime = 500ms;
// The log line in accept() spells this out as 100 ms; change both together.
constexpr auto kAcceptBackoff = 100ms;
constexpr auto kHeartbeat = 1s;  // the pump's wait for a new state, so that it notices a stop

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Walks a comma-separated header value and compares each item, trimmed of spaces, exactly: "a,
// foxglove.websocket.v1" fails on "a", then matches the second item.
bool listsSubprotocol(std::string_view field) {
  while (!field.empty()) {
    const auto comma = field.find(',');
    // Without a comma this is substr(0, npos), the whole rest, so the last item is compared before
    // the loop breaks.
    std::string_view item = field.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

// The message can quote what a client sent. With the replace handler, dump substitutes invalid
// UTF-8 instead of throwing.
std::string statusJson(int level, const std::string& message, std::string_view id = {}) {
  Record r{{"op", "status"}, {"level", level}, {"message", message}};
  if (!id.empty()) r["id"] = id;
  return r.dump(-1, ' ', false, Record::error_handler_t::replace);
}

constexpr int kWarning = 1, kError = 2;  // the status levels used

}  // namespace

// One client, on a strand of its own: the HTTP upgrade, then the protocol until either side
// closes.
class FoxgloveConnection : public std::enable_shared_from_this<FoxgloveConnection> {
 public:
  // timer_ takes its executor from ws_, so ws_ has to stay declared before it.
  FoxgloveConnection(FoxgloveServer::Impl& server, Tcp::socket socket)
      : server_(server), ws_(std::move(socket)), timer_(ws_.get_executor()) {}
  // Gives back what the connection still held: its share of the subscriber counts, so the pump
  // stops formatting for it, and the slot that accept() reserved.
  ~FoxgloveConnection() {
    for (const auto& [id, channel] : subscriptions_) server_.count(channel, -1);
    server_.connections.fetch_sub(1);
    { const std::lock_guard lock(server_.mutex); }  // the stop's wait cannot miss this
    server_.gone.notify_all();
  }
  FoxgloveConnection(const FoxgloveConnection&) = delete;
  FoxgloveConnection& operator=(const FoxgloveConnection&) = delete;

  auto executor() { return ws_.get_executor(); }

  // Must run on the strand. The deadline is set before watch(), because a fresh timer counts as
  // expired and would cut the connection at once. It covers the request, a refusal's answer and
  // the WebSocket handshake, until onOpen() clears it.
  void start() {
    setDeadline(Clock::now() + FoxgloveServer::kHandshakeTime);
    watch();
    parser_.header_limit(static_cast<std::uint32_t>(FoxgloveServer::kMaxHeaderBytes));
    http::async_read(
        ws_.next_layer(), buffer_, parser_,
        [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRequest(ec); });
  }

  // Messages of one state (from the pump, any thread).
  void deliver(const std::shared_ptr<const std::vector<foxglove::Message>>& batch) {
    // The batch is shared with the other clients and must stay unchanged. All its messages are
    // queued before writing starts.
    asio::post(executor(), [self = shared_from_this(), batch] {
      if (!self->open_) return;
      for (const foxglove::Message& m : *batch) self->queue(m);
      self->writeNext();
    });
  }

  // From the destructor of the server (any thread): a close frame after the write under way.
  void shutdown() {
    // Before the upgrade is complete no close frame can be sent, so the socket is just cut. With a
    // write under way, its completion calls writeNext(), which sees closing_ and sends the close
    // frame.
    asio::post(executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->open_) return self->cut();
      if (!self->writing_) self->sendClose();
    });
  }

 private:
  // Moving the expiry cancels the pending wait, so watch() wakes and waits again for the new time.
  void setDeadline(Clock::time_point t) { timer_.expires_at(t); }
  void clearDeadline() { timer_.expires_at(Clock::time_point::max()); }
  // One wait chain serves all the deadlines. It ignores the error code and decides by state: a
  // closed socket ends the chain, a passed expiry cuts the connection, and anything else means
  // that the deadline was moved.
  void watch() {
    timer_.async_wait([self = shared_from_this()](ErrorCode) {
      if (!self->ws_.next_layer().is_open()) return;
      if (self->timer_.expiry() <= Clock::now()) return self->cut();
      self->watch();
    });
  }
  // Can be called more than once, as a failed read and a failed write may both end here; socket
  // errors are ignored. Cancelling the timer wakes watch(), which finds the socket closed and lets
  // go of its reference to the connection.
  void cut() {
    open_ = false;
    ErrorCode ignored;
    ws_.next_layer().shutdown(Tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    timer_.cancel();
  }

  // A refusal of the upgrade: one HTTP answer, then closed.
  void refuse(http::status status, const std::string& why) {
    // The write refers to the response until it completes, so the handler holds a reference to it.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::connection, "close");
    res->body() = view::errorReply(static_cast<int>(status), why).body;
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res,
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
    // The Host and Origin checks come before the upgrade check, so a request that fails them gets
    // 403 even if it is no WebSocket request.
    if (auto refused = view::refuseRead(field(http::field::host), server_.accepted, server_.port)) {
      return refuse(http::status::forbidden, "the Host header does not name this server");
    }
    // A request without an Origin header passes, as programs other than browsers commonly send
    // none.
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
        std::chrono::duration_cast<std::chrono::nanoseconds>(FoxgloveServer::kHandshakeTime);
    // A client that only listens may stay silent for as long as it likes. Slow clients are caught
    // by the deadline on each write instead.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The chosen subprotocol has to be named in the reply, since a client that asked for one may
    // otherwise drop the connection.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, "foxglove.websocket.v1");
      res.set(http::field::server, "robot-sim");
    }));
    // A longer message makes the read fail, which cuts the connection.
    ws_.read_message_max(FoxgloveServer::kMaxClientMessage);
    ws_.auto_fragment(false);
    ws_.async_accept(req, [self = shared_from_this()](ErrorCode accepted) {
      if (accepted) return self->cut();
      self->onOpen();
    });
  }

  void onOpen() {
    clearDeadline();
    // The kernel's part of what a slow client holds, fixed rather than autotuned.
    ErrorCode ignored;
    ws_.next_layer().set_option(
        asio::socket_base::send_buffer_size(static_cast<int>(FoxgloveServer::kSendBuffer)),
        ignored);
    open_ = true;
    // Both go through the answer queue, which keeps their order and puts them ahead of any channel
    // data.
    answer(server_.serverInfo);
    answer(server_.advertise);
    writeNext();
    read();
  }

  // One read is outstanding at a time. The handlers get a view into in_, which is valid only until
  // the consume below, so they must copy what they keep.
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return self->cut();
      const auto data = self->in_.cdata();
      const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      if (self->ws_.got_text()) {
        self->onText(bytes);
      } else {
        self->onBinary(bytes);
      }
      self->in_.consume(self->in_.size());
      // Sends the answers that the handlers queued. If too many of them were waiting, the
      // connection has been cut and no further read starts.
      self->writeNext();
      if (self->open_) self->read();
    });
  }

  void onText(std::string_view text) {
    // Parsing reports failure by a discarded value, while the at() and get() calls further on
    // throw and are caught below. Entries of a list handled before the malformed one stay in
    // effect.
    const Record m = Record::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !m.contains("op") || !m["op"].is_string()) {
      return error("not a JSON object with an \"op\"");
    }
    const std::string op = m["op"].get<std::string>();
    try {
      if (op == "subscribe") return subscribe(m.at("subscriptions"));
      if (op == "unsubscribe") return unsubscribe(m.at("subscriptionIds"));
      if (op == "advertise") return clientAdvertise(m.at("channels"));
      if (op == "unadvertise") {
        // An id that was never advertised is ignored without an error.
        for (const Record& id : m.at("channelIds")) clientChannels_.erase(id.get<std::uint32_t>());
        return;
      }
    } catch (const Record::exception& e) {
      return error(op + ": malformed: " + e.what());
    }
    error("operation " + op + " is not supported by robot-sim");
  }

  // A bad entry gets an error status and is skipped; the rest of the list is still handled.
  void subscribe(const Record& list) {
    for (const Record& s : list) {
      const auto id = s.at("id").get<std::uint32_t>();
      const auto channel = s.at("channelId").get<std::uint32_t>();
      if (subscriptions_.contains(id)) {
        error("subscription id " + std::to_string(id) + " is already in use");
        continue;
      }
      // Ids run from 1 to the number of channels, so with 12 channels 0 and 13 are refused.
      // count() indexes its array unchecked and relies on this.
      if (channel == 0 || channel > server_.channels.size()) {
        error("no channel " + std::to_string(channel));
        continue;
      }
      subscriptions_[id] = channel;
      server_.count(channel, 1);
      // The world never changes: every new subscriber gets it at once.
      if (channel == server_.world.channel) pending_[id] = server_.world;
    }
  }

  void unsubscribe(const Record& list) {
    for (const Record& idValue : list) {
      const auto id = idValue.get<std::uint32_t>();
      const auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) {
        error("no subscription " + std::to_string(id));
        continue;
      }
      // The count needs the channel from the entry, so it comes before the erase. The waiting
      // message goes too, or it would be sent for a subscription that has ended.
      server_.count(it->second, -1);
      subscriptions_.erase(it);
      pending_.erase(id);
    }
  }

  // Accepts channels for teleop only. Advertising an id again points it at the new robot.
  void clientAdvertise(const Record& list) {
    for (const Record& c : list) {
      const auto id = c.at("id").get<std::uint32_t>();
      const std::string topic = c.at("topic").get<std::string>();
      if (!server_.teleop) {
        error("teleop is off: robot-sim was started without --foxglove-teleop", "teleop");
        continue;
      }
      const int k = foxglove::teleopRobot(topic);
      // Two channels belong to the world and the log and five to each robot: 17 channels make (17
      // - 2) / 5 = 3 robots, so K may be 0 to 2.
      if (k < 0 || static_cast<std::size_t>(k) >= (server_.channels.size() - 2) / 5) {
        error("robot-sim takes only /robotK/cmd_vel, K a robot, not " + topic, "teleop");
        continue;
      }
      if (c.at("encoding").get<std::string>() != "json") {
        error(topic + ": only the json encoding is taken", "teleop");
        continue;
      }
      clientChannels_[id] = k;
    }
  }

  // Takes one velocity: an opcode byte, four bytes of channel id, then the JSON. Errors are
  // answered with a status and leave the connection open.
  void onBinary(std::string_view bytes) {
    if (bytes.size() < 5 || bytes[0] != 1) {
      return error("a binary message from a client is opcode 1, channel id, payload");
    }
    std::uint32_t channel = 0;
    std::memcpy(&channel, bytes.data() + 1, 4);  // little-endian, as the host
    const auto it = clientChannels_.find(channel);
    // Entries are made only while teleop is on, so finding one also means that server_.teleop is
    // not null when drive() uses it.
    if (it == clientChannels_.end()) {
      return error(server_.teleop ? "no client channel " + std::to_string(channel)
                                  : "teleop is off: robot-sim was started without "
                                    "--foxglove-teleop",
                   "teleop");
    }
    std::string why;
    const auto v = foxglove::parseVelocity(bytes.substr(5), why);
    if (!v) return error(why, "teleop");
    ViewCommand command;
    command.kind = ViewCommand::Kind::Drive;
    command.robot = it->second;
    command.velocity = v->mmPerSecond;
    command.rotVelocity = v->degPerSecond;
    // One command at a time per client: a newer velocity replaces one not yet taken.
    nextDrive_ = command;
    // With a command already under way, its completion calls drive() and picks this one up. If B
    // and C arrive while A is being submitted, C replaces B and goes next.
    if (!driving_) drive();
  }

  // Submits the waiting command on the worker, because submit blocks and would hold up this
  // client's reads and writes. The result is posted back to the strand, where driving_ and the
  // queues may be touched. driving_ keeps it to one submission per client.
  void drive() {
    if (!nextDrive_) return;
    driving_ = true;
    const ViewCommand command = *std::exchange(nextDrive_, std::nullopt);
    asio::post(server_.worker, [self = shared_from_this(), command] {
      const ViewCommandResult result =
          self->server_.teleop->submit(command, Clock::now() + kSubmitTime);
      asio::post(self->executor(), [self, result] {
        self->driving_ = false;
        // A client that has gone ends the chain here, and a velocity still waiting is not
        // submitted.
        if (!self->open_) return;
        if (result.httpStatus != 200) self->error("teleop: " + result.message, "teleop");
        self->writeNext();
        self->drive();
      });
    });
  }

  void error(const std::string& message, std::string_view id = {}) {
    answer(statusJson(kError, message, id));
  }

  // A client that keeps asking without reading the replies is cut once the queue is full, so
  // callers must expect open_ to be false afterwards.
  void answer(std::string text) {
    if (answers_.size() >= FoxgloveServer::kMaxQueuedAnswers) return cut();
    answers_.push_back(std::make_shared<const std::string>(std::move(text)));
  }

  // Keeps at most one waiting message per subscription. Two subscriptions to the same channel each
  // get their own copy.
  void queue(const foxglove::Message& m) {
    for (const auto& [id, channel] : subscriptions_) {
      if (channel != m.channel) continue;
      auto [it, fresh] = pending_.try_emplace(id, m);
      if (!fresh) {
        it->second = m;
        ++dropped_;
      }
    }
    // While the throttle holds the warning back, dropped_ keeps growing, so the next warning
    // reports the sum since the last one.
    if (dropped_ > 0) {
      if (const auto n = dropWarnings_.count(Clock::now())) {
        answer(statusJson(kWarning,
                          std::to_string(dropped_) +
                              " messages dropped: this client reads slower than robot-sim "
                              "publishes, and only the newest message of each subscription "
                              "waits",
                          "dropped"));
        dropped_ = 0;
      }
    }
  }

  // Starts the next write if none is under way, since the stream allows only one at a time.
  // Answers go before channel data, and once closing_ is set nothing but the close frame follows.
  void writeNext() {
    if (writing_ || !open_) return;
    if (closing_) return sendClose();
    Text next;
    bool binary = false;
    if (!answers_.empty()) {
      next = answers_.front();
      answers_.pop_front();
    } else if (!pending_.empty()) {
      // Round robin over the subscriptions, so that a busy channel cannot starve another.
      auto it = pending_.upper_bound(lastSent_);
      // With 2, 5 and 9 waiting and 5 sent last, 9 goes next, then the search wraps round to 2.
      if (it == pending_.end()) it = pending_.begin();
      lastSent_ = it->first;
      const foxglove::Message& m = it->second;
      // Opcode at byte 0, subscription id at 1 to 4, timestamp at 5 to 12, JSON from 13 on. The
      // numbers are copied in the host's byte order.
      std::string frame(1 + 4 + 8 + m.json->size(), '\0');
      frame[0] = 1;
      const std::uint32_t sub = it->first;
      const std::uint64_t ns = m.ns;
      std::memcpy(frame.data() + 1, &sub, 4);
      std::memcpy(frame.data() + 5, &ns, 8);
      std::memcpy(frame.data() + 13, m.json->data(), m.json->size());
      next = std::make_shared<const std::string>(std::move(frame));
      // Once framed the message no longer waits, so a newer one arriving during the write is not
      // counted as a drop.
      pending_.erase(it);
      binary = true;
    } else {
      return;
    }
    writing_ = true;
    ws_.text(!binary);
    setDeadline(Clock::now() + FoxgloveServer::kWriteTime);
    // The handler holds next because the write reads from its buffer until it completes.
    ws_.async_write(asio::buffer(*next),
                    [self = shared_from_this(), next](ErrorCode ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->cut();
                      self->clearDeadline();
                      self->writeNext();
                    });
  }

  // Call only with no write under way. closeSent_ keeps it to one close frame, and the deadline
  // cuts a client that does not answer it.
  void sendClose() {
    if (!open_ || closeSent_) return;
    closeSent_ = true;
    setDeadline(Clock::now() + FoxgloveServer::kCloseTime);
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "robot-sim stops"),
                    [self = shared_from_this()](ErrorCode) { self->cut(); });
  }

  FoxgloveServer::Impl& server_;
  websocket::stream<Tcp::socket> ws_;
  asio::steady_timer timer_;
  // Used for the HTTP request; WebSocket messages are read into in_.
  boost::beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  boost::beast::flat_buffer in_;
  // open_ is true from the finished handshake until cut(); writing_ spans one async_write;
  // closing_ asks for a close as soon as the writer is free.
  bool open_ = false, writing_ = false, closing_ = false, closeSent_ = false;
  std::map<std::uint32_t, std::uint32_t> subscriptions_;  // subscription id -> channel id
  std::map<std::uint32_t, foxglove::Message> pending_;    // subscription id -> newest message
  std::uint32_t lastSent_ = 0;
  std::deque<Text> answers_;
  std::map<std::uint32_t, int> clientChannels_;  // client channel id -> robot K
  std::optional<ViewCommand> nextDrive_;
  bool driving_ = false;
  std::uint64_t dropped_ = 0;
  Throttle dropWarnings_{kDropWarningEvery};
};

// Accepts one socket at a time, each on a new strand that the connection's handlers then run on.
// The loop ends when the acceptor is closed.
void FoxgloveServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (const auto n = acceptFailures.count(Clock::now())) {
        std::fprintf(stderr, "robot-sim: foxglove: accept failed: %s (%sretrying every 100 ms)\n",
                     ec.message().c_str(), Throttle::since(*n).c_str());
      }
      // Waits before trying again, since an error that persists, such as running out of file
      // descriptors, would otherwise make this loop spin.
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](ErrorCode waited) {
        if (!waited) accept();
      });
      return;
    }
    // Reserves the slot first and compares the count from before. A refused socket gives its slot
    // back here, an accepted one in the connection's destructor.
    if (connections.fetch_add(1) >= FoxgloveServer::kMaxConnections) {
      connections.fetch_sub(1);
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 41\r\nConnection: close\r\n\r\n{\"error\":\"too many Foxglove "
          "connections\"}";
      // Non-blocking, so that a refused client that does not read cannot hold up the accept loop.
      ErrorCode ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusy), ignored);
      socket.close(ignored);
    } else {
      auto c = std::make_shared<FoxgloveConnection>(*this, std::move(socket));
      // Registered before it starts, so that a stop can already reach it during the handshake.
      add(c);
      asio::dispatch(c->executor(), [c] { c->start(); });
    }
    accept();
  });
}

// Runs on its own thread until the server or the board stops. seen and seenEvent tell the board
// what has been handled, and they advance even when nobody is listening, so old states are not
// formatted later.
void FoxgloveServer::Impl::pump() {
  std::uint64_t seen = 0, seenEvent = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
    }
    const auto frame = board.waitNewerFrame(seen, seenEvent, Clock::now() + kHeartbeat);
    if (!frame) {
      if (board.stopped()) return;
      continue;
    }
    seen = frame->version;
    for (const Record& e : frame->events) {
      seenEvent = std::max(seenEvent, e.value("seq", std::uint64_t{0}));
    }
    const auto to = live();
    if (to.empty()) continue;
    // Indexed by channel id, and ids start at 1, so slot 0 stays unused.
    std::vector<bool> wanted(channels.size() + 1);
    bool any = false;
    for (const foxglove::Channel& c : channels) {
      wanted[c.id] = subscribers[c.id].load() > 0;
      any = any || wanted[c.id];
    }
    if (!any) continue;
    const auto batch = std::make_shared<const std::vector<foxglove::Message>>(
        foxglove::frameMessages(*frame, channels, epoch, wanted));
    for (const auto& c : to) c->deliver(batch);
  }
}

// Only posts the request to each strand and does not wait for the connections to end.
void FoxgloveServer::Impl::shutdownAll() {
  for (const auto& c : live()) c->shutdown();
}

}  // namespace robotsim
