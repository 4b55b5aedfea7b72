// What FoxgloveServer.cpp (listening, the threads, the stop) and FoxgloveConnection.cpp (one
// client: the upgrade, the protocol, its queue) share: the server's state.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robotsim/FoxgloveChannels.h"
#include "robotsim/FoxgloveServer.h"
#include "robotsim/Throttle.h"

namespace robotsim {
namespace foxnet {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr int kIoThreads = 2;
constexpr auto kReportEvery = std::chrono::seconds(10);

}  // namespace foxnet

class FoxgloveConnection;

struct FoxgloveServer::Impl {
  Impl(ViewBoard& b, ViewControl* t) : board(b), teleop(t) {}

  void accept();
  void pump();
  void add(const std::shared_ptr<FoxgloveConnection>& c);
  std::vector<std::shared_ptr<FoxgloveConnection>> live();
  void shutdownAll();  // a close frame to every connection
  bool originAccepted(std::string_view origin) const;

  ViewBoard& board;
  ViewControl* const teleop;
  std::vector<std::string> accepted;      // Host values naming this server
  std::vector<std::string> viewAccepted;  // host:port of the view, for its pages' Origin
  std::vector<std::string> origins;       // lower case
  std::uint16_t port = 0;
  std::vector<foxglove::Channel> channels;
  std::string serverInfo, advertise;
  foxglove::Message world;
  foxglove::Epoch epoch;
  std::atomic<int> connections{0};
  Throttle acceptFailures{foxnet::kReportEvery};
  // Subscriptions per channel id, over every connection: only those channels are formatted.
  std::unique_ptr<std::atomic<int>[]> subscribers;
  void count(std::uint32_t channel, int delta) { subscribers[channel].fetch_add(delta); }

  std::mutex mutex;
  std::condition_variable gone;                       // a connection ended (for the stop)
  std::list<std::weak_ptr<FoxgloveConnection>> list;  // under mutex
  bool stopping = false;                              // under mutex

  std::thread pumpThread;
  std::vector<std::thread> io;
  foxnet::asio::io_context ioc{foxnet::kIoThreads};
  foxnet::Tcp::acceptor acceptor{ioc};
  foxnet::asio::steady_timer acceptRetry{ioc};
  foxnet::asio::thread_pool worker{1};  // the teleop's ViewControl::submit, which blocks
};

}  // namespace robotsim
