// Server::Impl, shared by the server's methods (Server.cpp) and its connections
// (Connection.h); the server's internals only.
#pragma once

#include <atomic>
#include <utility>
// (Boost 1.74's Asio uses std::exchange without including it.)
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foxws/Server.h"

namespace foxws {
namespace detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr int kIoThreads = 2;
constexpr auto kReportEvery = 10s;
constexpr auto kDropWarningEvery = 10s;
constexpr auto kAcceptBackoff = 100ms;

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

class Connection;

}  // namespace detail

struct Server::Impl {
  Impl(const Options& o, std::vector<Channel> c, ClientChannels* p)
      : options(o), channels(std::move(c)), clients(p) {}

  void accept();
  std::vector<std::shared_ptr<detail::Connection>> live();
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
  detail::Throttle acceptFailures{detail::kReportEvery};

  std::mutex mutex;
  std::condition_variable gone;                       // a connection ended (for the stop)
  std::list<std::weak_ptr<detail::Connection>> list;  // under mutex

  std::vector<std::thread> io;
  detail::asio::io_context ioc{detail::kIoThreads};
  detail::Tcp::acceptor acceptor{ioc};
  detail::asio::steady_timer acceptRetry{ioc};
  detail::asio::thread_pool worker{1};  // ClientChannels::take, which may block
};

}  // namespace foxws
