/*
 * Carries one client from its HTTP upgrade to the closing of its socket. start() reads the
 * request, onRequest() checks it and onOpen() sends the greeting; from then on read(),
 * parseInput() and frame() take input, while answers, pongs and channel messages collect in queues
 * that writeNext() empties into one write at a time. Calls from other threads post to the
 * connection's strand, so its own state needs no lock. Pending handlers keep the object alive;
 * cut() makes them finish, and the destructor then gives up its slot in the server.
 */
#include "foxws/Connection.h"

#include <cstdio>
#include <mutex>

#include "foxws/Wire.h"

namespace foxws::detail {
namespace {

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

Connection::~Connection() {
  for (const auto& [id, channel] : subscriptions_) server_.count(channel, -1);
  server_.connections.fetch_sub(1);
  { const std::lock_guard lock(server_.mutex); }  // the stop's wait cannot miss this
  server_.gone.notify_all();
}

// The object must already be owned by a shared_ptr, as shared_from_this() is used here. The
// deadline is set before watch() begins to wait, and it stays in force until onOpen() clears it,
// so it covers the request, a refusal and the upgrade.
void Connection::start() {
  setDeadline(Clock::now() + Server::kHandshakeTime);
  watch();
  parser_.header_limit(static_cast<std::uint32_t>(Server::kMaxHeaderBytes));
  http::async_read(socket(), buffer_, parser_,
                   [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRequest(ec); });
}

void Connection::deliver(const std::shared_ptr<const std::vector<Message>>& batch) {
  asio::post(executor(), [self = shared_from_this(), batch] {
    if (!self->open_) return;
    // Goes up once per batch, not per message: queue() uses it to tell messages that belong
    // together from older ones they replace.
    ++self->batches_;
    for (const Message& m : *batch) self->queue(m);
    self->warnDropped();
    self->writeNext();
  });
}

void Connection::status(int level, const std::string& message, const std::string& id) {
  asio::post(executor(), [self = shared_from_this(), level, message, id] {
    if (!self->open_) return;
    self->answer(statusJson(level, message, id));
    self->writeNext();
  });
}

void Connection::shutdown() {
  asio::post(executor(), [self = shared_from_this()] {
    self->closing_ = true;
    if (!self->open_) return self->cut();
    self->writeNext();
  });
}

// Keeps one wait pending while the socket is open. Moving the expiry cancels that wait, so the
// handler ignores the error code and looks at the expiry itself: once it has passed the client is
// cut, otherwise the wait starts again. A closed socket ends the chain and releases the reference
// held on the object.
void Connection::watch() {
  timer_.async_wait([self = shared_from_this()](ErrorCode) {
    if (!self->socket().is_open()) return;
    if (self->timer_.expiry() <= Clock::now()) return self->cut();
    self->watch();
  });
}

// May run more than once, as errors are ignored. Closing makes pending reads and writes complete
// with an error, and cancelling the timer wakes watch(), which sees the closed socket and stops.
void Connection::cut() {
  open_ = false;
  ErrorCode ignored;
  socket().shutdown(Tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
  timer_.cancel();
}

// A refusal of the upgrade: one HTTP answer, then closed.
void Connection::refuse(http::status status, const std::string& why) {
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "application/json");
  res->set(http::field::connection, "close");
  res->body() = Json{{"error", why}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  res->prepare_payload();
  http::async_write(socket(), *res,
                    [self = shared_from_this(), res](ErrorCode, std::size_t) { self->cut(); });
}

void Connection::onRequest(ErrorCode ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return refuse(http::status::request_header_fields_too_large, "the request header is too large");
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
  if (const auto origin = field(http::field::origin); origin && !server_.originAccepted(*origin)) {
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
  // The stream's own timer covers just the handshake. Its idle timeout and pings are off because
  // later frames bypass the stream, and timer_ keeps the deadlines from then on.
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

void Connection::onOpen() {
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
  // The upgrade was given the parsed request, not buffer_, so frames that came along with it still
  // lie there and must reach in_ ahead of the first read. Answers to them leave when the write
  // begun below ends, since its handler calls writeNext() again.
  in_.assign(static_cast<const char*>(rest.data()),
             static_cast<const char*>(rest.data()) + rest.size());
  buffer_.consume(buffer_.size());
  writeNext();
  if (!parseInput()) return;
  read();
}

// Appends one chunk behind the partial frame left in in_, then cuts the vector to what came: with
// 10 bytes kept and 200 read, its size goes from 10 to 16394 to 210. Nothing may resize in_ while
// the read is pending, as the socket writes into its memory.
void Connection::read() {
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
bool Connection::parseInput() {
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
    // Lengths up to 125 stand in the second byte itself; 126 and 127 announce 2 or 8 more bytes,
    // high byte first. After 126, the bytes 0x01 0x2C give 1 << 8 | 44 = 300.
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
    // Checked before the payload has arrived, so that in_ need not grow to hold a huge frame. The
    // size is tested by itself first, because a 64-bit length could make the sum wrap round.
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
bool Connection::frame(bool fin, std::uint8_t opcode, std::string data) {
  // Control frames may come between the fragments of a message, so this branch leaves message_ and
  // messageOpcode_ alone.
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
    // messageOpcode_, not message_, tells whether a message is open, since a first fragment may be
    // empty.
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
void Connection::fail(std::uint16_t code, const std::string& why) {
  // The payload starts with the code in two bytes, high byte first: 1002 would give 0x03 0xEA. If
  // a write is under way, writeNext() returns at once and the close frame leaves when that write
  // ends.
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += why;
  closing_ = true;
  closeCode_ = payload;
  closeAfterWrite_ = true;
  writeNext();
}

void Connection::answer(std::string text) {
  if (answers_.size() >= Server::kMaxQueuedAnswers) return cut();
  answers_.push_back(std::move(text));
}

void Connection::queue(const Message& m) {
  if (m.channel >= byChannel_.size()) return;
  for (const std::uint32_t id : byChannel_[m.channel]) {
    Waiting& w = pending_[id];
    // Messages of one batch (a tick's log lines) all wait; an older batch's are replaced.
    if (w.batch != batches_) {
      // If 3 messages of batch 7 still wait when batch 8 brings its first, dropped_ grows by 3 and
      // they go; a second message of batch 8 is simply added. A write empties the list, so
      // messages already sent are not counted.
      dropped_ += w.messages.size();
      w.messages.clear();
      w.batch = batches_;
    }
    w.messages.push_back(m);
  }
}

void Connection::warnDropped() {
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
void Connection::writeNext() {
  // out_ must not change until the handler of the write under way has run. A call in between loses
  // nothing: the queues keep their content, and the handler of an ordinary write calls this again.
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
      // A type byte, a 4-byte subscription id and an 8-byte time stamp precede the JSON, so 100
      // bytes of JSON make a payload of 113.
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
    // Without closeAfterWrite_ the closing came from shutdown(), so the code and reason are made
    // here; otherwise closeCode_ holds the payload, perhaps empty.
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

}  // namespace foxws::detail
