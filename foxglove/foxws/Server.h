// A Foxglove WebSocket server (subprotocol foxglove.websocket.v1) over Boost.Asio, shared by
// robot-sim --foxglove and robot-foxglove: the upgrade and its Host and Origin checks, the
// channels a program advertises, subscriptions, and the messages it publishes. What the
// messages say is the program's; nothing here knows a robot.
//
// Two I/O threads serve every connection asynchronously. A client that reads slower than the
// program publishes holds, per subscription, the messages of the newest batch published
// (publish(); usually one, all of a tick's log lines), one write under way and the socket's
// send buffer (kSendBuffer): a newer batch replaces the messages waiting, and the client gets
// a warning status saying how many were dropped. Each message is serialized once for every
// client; a client's waiting messages go out in one write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foxws {

struct Channel {
  std::uint32_t id = 0;  // from 1
  std::string topic;
  std::string schemaName;
  std::string schema;  // a JSON Schema; messages are JSON
};

struct Message {
  std::uint32_t channel = 0;
  std::uint64_t ns = 0;  // the message's time stamp, nanoseconds of the Unix epoch
  std::shared_ptr<const std::string> json;
};

// What clients publish (clientPublish), e.g. velocities to drive a robot.
class ClientChannels {
 public:
  virtual ~ClientChannels() = default;
  // The target of a channel a client advertises (>= 0), or -1 with `why` set.
  virtual int accept(const std::string& topic, const std::string& encoding, std::string& why) = 0;
  // Why a message for `target` is refused, or empty; on an I/O thread, so quick.
  virtual std::string check(int target, std::string_view payload) = 0;
  // Acts on a checked message, on a thread of the server's own (it may block for a moment);
  // why it failed, or empty. One at a time per client; a newer message replaces one waiting.
  virtual std::string take(int target, std::string_view payload) = 0;
};

class Server {
 public:
  static constexpr int kMaxConnections = 64;  // the next ones are answered 503 and closed
  static constexpr std::size_t kMaxHeaderBytes = std::size_t{16} * 1024;
  static constexpr std::size_t kMaxClientMessage = std::size_t{64} * 1024;
  // From the connection to the end of the WebSocket handshake.
  static constexpr std::chrono::seconds kHandshakeTime{10};
  // One write: a client that reads nothing for this long is cut.
  static constexpr std::chrono::seconds kWriteTime{30};
  // The socket's send buffer (the kernel may double it): with the one message waiting per
  // subscription, all that a client that stops reading holds.
  static constexpr std::size_t kSendBuffer = std::size_t{256} * 1024;
  // Answers (statuses) waiting for a client that sends requests and reads nothing.
  static constexpr std::size_t kMaxQueuedAnswers = 256;
  // On stop: how long the close frames may take before the connections are cut.
  static constexpr std::chrono::milliseconds kCloseTime{500};

  struct Options {
    std::string name = "robot-sim";  // the server's name, in serverInfo and in messages
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the kernel picks
    // Pages of these host:port values (http://) are accepted as Origin too (robot-sim's view).
    std::vector<std::string> originHosts;
    std::vector<std::string> origins;  // also accepted, exactly (e.g. https://app.foxglove.dev)
    // A message every new subscription of its channel gets at once (a scene that never
    // changes).
    std::optional<Message> latched;
  };

  // Binds and starts serving `channels`. `clients` null: clients may not publish; otherwise it
  // must outlive this object. Throws std::runtime_error when it cannot listen.
  Server(const Options& options, std::vector<Channel> channels, ClientChannels* clients);
  // Sends every client a close frame, waits for them at most kCloseTime, then cuts what is
  // left and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  const std::vector<Channel>& channels() const;
  // Whether any client subscribes to the channel: only those need their messages made.
  bool subscribed(std::uint32_t channel) const;
  bool anySubscribed() const;
  // Each message to every subscription of its channel. Any thread; never blocks on a client.
  void publish(const std::shared_ptr<const std::vector<Message>>& batch);
  // A status message (0 info, 1 warning, 2 error) to every client.
  void broadcastStatus(int level, const std::string& message, std::string_view id = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Host header values (lower case, host:port) that name a server bound to host:port: the
// address as given; for a loopback bind also localhost, 127.0.0.1 and [::1]; for a wildcard
// bind (0.0.0.0, ::) those and the numeric addresses of this machine's interfaces.
std::vector<std::string> acceptedHosts(const std::string& host, std::uint16_t port);
// Whether a request's Host names the server: one of `accepted`, or a loopback name without
// the port where the loopback names are accepted (only a program sends that; a browser names
// the port unless it is 80).
bool hostAccepted(std::optional<std::string_view> host, const std::vector<std::string>& accepted,
                  std::uint16_t port);

}  // namespace foxws
