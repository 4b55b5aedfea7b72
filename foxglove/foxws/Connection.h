// One client of the server: its transport (Connection.cpp: the HTTP upgrade, the frames read
// and written, what waits for the next write) and what it asks (ClientOps.cpp: subscriptions,
// the channels it advertises and publishes on). The server's internals only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foxws/ServerImpl.h"

namespace foxws::detail {

// One client, on a strand of its own: the HTTP upgrade (Beast), then the protocol's frames,
// written and read here so that a client's waiting messages go out in one write.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Tcp::socket socket)
      : server_(server),
        ws_(std::move(socket)),
        timer_(ws_.get_executor()),
        byChannel_(server.subscribers.size()) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  auto executor() { return ws_.get_executor(); }
  void start();

  // Messages of one moment (any thread).
  void deliver(const std::shared_ptr<const std::vector<Message>>& batch);
  void status(int level, const std::string& message, const std::string& id);
  // From the destructor of the server (any thread): a close frame after the write under way.
  void shutdown();

 private:
  Tcp::socket& socket() { return ws_.next_layer(); }
  void setDeadline(Clock::time_point t) { timer_.expires_at(t); }
  void clearDeadline() { timer_.expires_at(Clock::time_point::max()); }
  void watch();
  void cut();
  void refuse(http::status status, const std::string& why);
  void onRequest(ErrorCode ec);
  void onOpen();
  void read();
  bool parseInput();
  bool frame(bool fin, std::uint8_t opcode, std::string data);
  void fail(std::uint16_t code, const std::string& why);
  void answer(std::string text);
  void queue(const Message& m);
  void warnDropped();
  void writeNext();

  // The client's requests (ClientOps.cpp).
  void onText(std::string_view text);
  void subscribe(const Json& list);
  void unsubscribe(const Json& list);
  std::string teleopOff() const;
  void clientAdvertise(const Json& list);
  void onBinary(std::string_view bytes);
  void take();
  void error(const std::string& message, std::string_view id = {});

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

}  // namespace foxws::detail
