/*
 * Queues JSON items per session and wakes whoever waits on that session's signal. A producer
 * appends under the mutex and raises the signal after releasing it; a consumer gets the signal
 * from attach and then empties the queue with take. The two functions at the end build the item
 * texts by joining strings.
 */
#include "delivery.hpp"

#include <nlohmann/json.hpp>

namespace tuckvault::harness {

// The caller must hold mutex_. The reference stays valid while other sessions come and go, since
// std::map does not move its nodes, but not once this session is erased.
Delivery::Queue& Delivery::open_locked(const std::string& session) {
  auto& queue = sessions_[session];
  if (!queue.signal) queue.signal = std::make_shared<Signal>(io_);
  return queue;
}

void Delivery::to_session(const std::string& session, std::string item) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto& queue = open_locked(session);
    queue.items.push_back(std::move(item));
    // Sharing ownership keeps the signal alive if close erases the session between the unlock and
    // the raise.
    signal = queue.signal;
  }
  signal->raise();
}

void Delivery::to_all(const std::string& item) {
  std::vector<std::shared_ptr<Signal>> signals;
  {
    std::lock_guard lock(mutex_);
    // A session opened after this loop does not get the event; nothing is kept for latecomers.
    for (auto& [name, queue] : sessions_) {
      queue.items.push_back(item);
      signals.push_back(queue.signal);
    }
  }
  for (auto& signal : signals) signal->raise();
}

std::shared_ptr<Signal> Delivery::attach(const std::string& session) {
  std::lock_guard lock(mutex_);
  return open_locked(session).signal;
}

std::vector<std::string> Delivery::take(const std::string& session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session);
  // Unlike attach, this does not open a session, so a late take after close does not bring it
  // back.
  if (it == sessions_.end()) return {};
  std::vector<std::string> items(std::make_move_iterator(it->second.items.begin()),
                                 std::make_move_iterator(it->second.items.end()));
  // The strings were only moved from and still sit in the deque; without this they would be handed
  // out again.
  it->second.items.clear();
  return items;
}

void Delivery::close(const std::string& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

// Both texts are pasted in unescaped, so they must already be JSON: "7", true and "null" give
// {"id":7,"ok":true,"value":null}.
std::string reply_item(const std::string& id_json, bool ok, const std::string& json_text) {
  return "{\"id\":" + id_json + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
         json_text + "}";
}

std::string event_item(std::string_view event, std::string_view payload_json) {
  // The name is plain text, so it is dumped through the JSON library to be quoted and escaped.
  std::string item = "{\"event\":" + nlohmann::json(std::string(event)).dump() + ",\"payload\":";
  item.append(payload_json.empty() ? std::string_view("null") : payload_json);
  item.push_back('}');
  return item;
}

}  // namespace tuckvault::harness
