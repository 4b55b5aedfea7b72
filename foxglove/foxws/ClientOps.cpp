/*
 * Handles what a client sends on its connection. Text messages carry JSON operations that change
 * the connection's subscription and client channel tables; binary messages carry a payload for a
 * channel advertised earlier. Such a payload is checked first, then handed to the server's worker,
 * one at a time. Bad input is answered with an error status, and the code here leaves the
 * connection open.
 */
#include <cstring>
#include <nlohmann/json.hpp>

#include "foxws/Connection.h"
#include "foxws/Wire.h"

namespace foxws::detail {

void Connection::onText(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value. Missing or mistyped fields further down
  // do throw, and the catch below answers them; list entries handled before the throw stay in
  // effect.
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

// subscriptions_ maps id to channel and byChannel_ the reverse; both must change together with the
// server's count. A refused entry is skipped and the rest go on.
void Connection::subscribe(const Json& list) {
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

void Connection::unsubscribe(const Json& list) {
  for (const Json& idValue : list) {
    const auto id = idValue.get<std::uint32_t>();
    const auto it = subscriptions_.find(id);
    if (it == subscriptions_.end()) {
      error("no subscription " + std::to_string(id));
      continue;
    }
    // The count and byChannel_ need it->second, so they come before the erase that invalidates it.
    server_.count(it->second, -1);
    std::erase(byChannel_[it->second], id);
    subscriptions_.erase(it);
    // Drops what was still queued, so a later subscription reusing this id does not inherit it.
    pending_.erase(id);
  }
}

std::string Connection::teleopOff() const {
  return "teleop is off: " + server_.options.name + " was started without --foxglove-teleop";
}

void Connection::clientAdvertise(const Json& list) {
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
    // Advertising an id again replaces its target.
    clientChannels_[id] = target;
  }
}

void Connection::onBinary(std::string_view bytes) {
  // One opcode byte and four id bytes make 5, so an empty payload passes: 01 02 00 00 00 is
  // channel 2 with no payload.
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
  // clientAdvertise adds entries only while server_.clients is set, so a channel found above
  // implies a handler here.
  if (std::string why = server_.clients->check(it->second, payload); !why.empty()) {
    return error(why, "teleop");
  }
  // One at a time per client: a newer message replaces one not yet taken.
  nextTake_.emplace(it->second, std::string(payload));
  // While one message is being taken, newer ones wait in nextTake_: if B and then C arrive during
  // A, B is dropped and C follows A.
  if (!taking_) take();
}

void Connection::take() {
  if (!nextTake_) return;
  taking_ = true;
  auto next = std::move(*nextTake_);
  nextTake_.reset();
  // The handler runs on the worker, and its result is posted back so that the connection's members
  // are touched on its own executor. self keeps the connection alive until then.
  asio::post(server_.worker, [self = shared_from_this(), next = std::move(next)] {
    std::string why = self->server_.clients->take(next.first, next.second);
    asio::post(self->executor(), [self, why = std::move(why)] {
      self->taking_ = false;
      // Once closed, neither an error nor a waiting message is processed.
      if (!self->open_) return;
      if (!why.empty()) self->error(why, "teleop");
      self->writeNext();
      self->take();
    });
  });
}

void Connection::error(const std::string& message, std::string_view id) {
  answer(statusJson(kError, message, id));
}

}  // namespace foxws::detail
