#include "robotsim/FoxgloveServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "robotsim/FoxgloveServerImpl.h"
#include "robotsim/ViewRoutes.h"

namespace robotsim {
namespace {

using namespace foxnet;
using namespace std::chrono_literals;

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

}  // namespace

bool FoxgloveServer::Impl::originAccepted(std::string_view origin) const {
  const std::string o = lower(origin);
  if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
  constexpr std::string_view kScheme = "http://";
  if (!o.starts_with(kScheme)) return false;
  const std::string host = o.substr(kScheme.size());
  return std::find(accepted.begin(), accepted.end(), host) != accepted.end() ||
         std::find(viewAccepted.begin(), viewAccepted.end(), host) != viewAccepted.end();
}

void FoxgloveServer::Impl::add(const std::shared_ptr<FoxgloveConnection>& c) {
  std::lock_guard lock(mutex);
  list.push_back(c);
}

std::vector<std::shared_ptr<FoxgloveConnection>> FoxgloveServer::Impl::live() {
  std::vector<std::shared_ptr<FoxgloveConnection>> out;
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

FoxgloveServer::FoxgloveServer(const Options& options, ViewBoard& board, ViewControl* teleop)
    : impl_(std::make_unique<Impl>(board, teleop)) {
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
  s.accepted = view::acceptedHosts(options.host, s.port);
  if (options.viewPort != 0) s.viewAccepted = view::acceptedHosts(options.host, options.viewPort);
  for (const std::string& o : options.origins) s.origins.push_back(lower(o));
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto sinceStart = Clock::now() - board.start();
  s.epoch.startNs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall - sinceStart).count());
  const auto frame = board.waitNewerFrame(0, 0, Clock::now());
  s.channels = foxglove::channels(frame ? frame->snapshot.robots.size() : 0);
  s.advertise = foxglove::advertiseJson(s.channels);
  s.subscribers = std::make_unique<std::atomic<int>[]>(s.channels.size() + 1);
  s.world = foxglove::worldMessage(board.worldJson(), s.channels.front().id, s.epoch.startNs);
  Record capabilities = Record::array();
  if (teleop) capabilities.push_back("clientPublish");
  s.serverInfo = Record{{"op", "serverInfo"},
                        {"name", "robot-sim"},
                        {"capabilities", std::move(capabilities)},
                        {"supportedEncodings", {"json"}},
                        {"metadata", Record::object()},
                        {"sessionId", newSessionId()}}
                     .dump();
  s.accept();
  s.pumpThread = std::thread([&s] { s.pump(); });
  for (int i = 0; i < kIoThreads; ++i) s.io.emplace_back([&s] { s.ioc.run(); });
}

FoxgloveServer::~FoxgloveServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.board.stop();  // wakes the pump (every reader of the board stops with robot-sim)
  s.pumpThread.join();
  asio::post(s.acceptor.get_executor(), [&s] {
    ErrorCode ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  s.shutdownAll();
  {
    std::unique_lock lock(s.mutex);
    s.gone.wait_until(lock, Clock::now() + kCloseTime, [&s] { return s.connections.load() == 0; });
  }
  s.ioc.stop();
  for (std::thread& t : s.io) t.join();
  s.worker.stop();
  s.worker.join();
}

std::uint16_t FoxgloveServer::port() const { return impl_->port; }

}  // namespace robotsim