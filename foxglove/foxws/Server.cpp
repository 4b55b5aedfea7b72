/*
 * Accepts connections and fans messages out to them. The constructor binds, prepares the data that
 * connections read without a lock, and only then accepts and starts the I/O threads. accept()
 * chains one accept after another and lists a weak pointer to each connection it keeps; publish()
 * and broadcastStatus() get strong pointers through live() and leave the queuing to each
 * connection's strand. The destructor asks the same list to close before it stops the threads.
 */
#include "foxws/Server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foxws/Connection.h"
#include "foxws/ServerImpl.h"
#include "foxws/Wire.h"

namespace foxws {

using namespace detail;

bool Server::Impl::originAccepted(std::string_view origin) const {
  const std::string o = originKey(origin);
  if (std::find(origins.begin(), origins.end(), o) != origins.end()) return true;
  constexpr std::string_view kScheme = "http://";
  if (!o.starts_with(kScheme)) return false;
  const std::string host = o.substr(kScheme.size());
  return std::find(accepted.begin(), accepted.end(), host) != accepted.end() ||
         std::find(originHosts.begin(), originHosts.end(), host) != originHosts.end();
}

// Drops expired entries on the way, so the list does not grow with clients long gone. The strong
// pointers must be released after the lock is: the last one runs ~Connection(), which takes the
// same mutex.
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
      // The pause keeps a lasting failure from spinning an I/O thread. A cancelled wait does not
      // accept again, which lets the destructor end the chain.
      acceptRetry.expires_after(kAcceptBackoff);
      acceptRetry.async_wait([this](ErrorCode waited) {
        if (!waited) accept();
      });
      return;
    }
    // fetch_add returns the count before this client, so with 63 connected the next is served and
    // with 64 it is refused. The destructor of Connection gives the place back.
    if (connections.fetch_add(1) >= Server::kMaxConnections) {
      connections.fetch_sub(1);
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 41\r\nConnection: close\r\n\r\n{\"error\":\"too many Foxglove "
          "connections\"}";
      ErrorCode ignored;
      // Non-blocking, so that a client that does not read cannot hold up the I/O thread; the
      // answer is tried once. Its Content-Length has to match the JSON if the text changes.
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
  // Takes the first address on which every step works; after a failure the acceptor is closed so
  // the next can open it, and the last error is kept for the exception.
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
  // Read back because port 0 lets the kernel pick, and the accepted hosts need the real number.
  s.port = s.acceptor.local_endpoint().port();
  s.accepted = acceptedHosts(options.host, s.port);
  for (const std::string& h : options.originHosts) s.originHosts.push_back(originKey(h));
  for (const std::string& o : options.origins) s.origins.push_back(originKey(o));
  std::uint32_t top = 0;
  for (const Channel& c : s.channels) top = std::max(top, c.id);
  // Indexed by channel id, hence one more than the highest: ids 1 and 5 make 6 slots, and
  // channelKnown marks the gaps. This must precede accept(), as each Connection sizes its own
  // table from it.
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
  // The accept is started first, since run() returns at once when there is no work.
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
    // Woken by each ~Connection(). Connections still there when the time is up get no more
    // handlers once the context stops. The I/O threads are joined before the worker is stopped, so
    // none of them is still running a handler by then.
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
  // The id is checked first, as it indexes the vector.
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
