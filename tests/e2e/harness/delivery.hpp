// The one ordered channel from the core to each page load: replies to its calls and the core's
// events, kept as items in the order they were produced until the page's event stream takes them.
//
// A page load is a session, named by the transport it was given. Items for a session whose stream
// has not connected yet wait for it; events go to every session that is still open.
#pragma once

#include <boost/asio/io_context.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signal.hpp"

namespace tuckvault::harness {

class Delivery {
 public:
  explicit Delivery(boost::asio::io_context& io) : io_(io) {}

  // One reply or event item (a JSON text) for `session`, which is opened if new.
  void to_session(const std::string& session, std::string item);
  // One event item for every open session.
  void to_all(const std::string& item);

  // The signal the session's stream waits on; opens the session if new.
  std::shared_ptr<Signal> attach(const std::string& session);
  // Everything queued for the session since the last take.
  std::vector<std::string> take(const std::string& session);
  // The page is gone: its session and whatever it still had queued are dropped.
  void close(const std::string& session);

 private:
  struct Queue {
    std::deque<std::string> items;
    std::shared_ptr<Signal> signal;
  };
  Queue& open_locked(const std::string& session);

  boost::asio::io_context& io_;
  std::mutex mutex_;
  std::map<std::string, Queue> sessions_;
};

// The reply item of call `id`: {"id": N, "ok": true, "value": V} or {"id": N, "ok": false, "error":
// E}, where `json_text` is V or E as JSON text.
std::string reply_item(const std::string& id_json, bool ok, const std::string& json_text);
// {"event": NAME, "payload": P}, where `payload_json` is P as JSON text.
std::string event_item(std::string_view event, std::string_view payload_json);

}  // namespace tuckvault::harness
