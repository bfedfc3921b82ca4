// OperationContext: what every piece of long work (a backup run, a restore, a check, the sweep,
// a prune, a deletion, and the queue, source and cloud work) is given by whoever started it.
//
//   - the event sink: every window event the work sends, as its name and compact JSON payload;
//   - the cancellation token, set when the user cancels or the program quits;
//   - the yield point, called where the work hands its thread back to the runtime; a plain
//     blocking caller leaves it empty;
//   - the executor that blocking steps (files, processes, the credential store) are posted to;
//   - the clock;
//   - the settings as they were read for this operation (none where the work reads none).
//
// Every member may be left empty: no events, never cancelled, the process's blocking pool, the
// machine's clock. The context only has to outlive the call it is passed to.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <concepts>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "util/clock.hpp"
#include "util/json/record.hpp"

namespace tuckvault::state {

// A window event's payload: its type names the event, so a name cannot go out with another
// event's payload. Its JSON is the type's record (json::Record), or what its own event_json()
// gives where the payload is not an object (a bare job id, say).
template <class P>
concept EventPayload = requires {
  { P::kEvent } -> std::convertible_to<std::string_view>;
};

// The payload's JSON text, as the event carries it.
template <EventPayload P>
std::string event_json(const P& payload) {
  if constexpr (requires { payload.event_json(); })
    return payload.event_json();
  else
    return json::write_compact(payload);
}

using EventSink = std::function<void(std::string_view event, std::string_view payload)>;

// The process's pool for blocking steps. It is large enough that a few steps that hang (a dead
// network share, a stuck program) cannot starve the rest.
boost::asio::thread_pool& blocking_pool();

struct OperationContext {
  EventSink events;
  std::stop_token cancel;
  std::function<void()> yield;
  boost::asio::any_io_executor blocking = blocking_pool().get_executor();
  const util::Clock* clock = &util::system_clock();
  std::shared_ptr<const settings::AppConfig> settings;

  bool cancelled() const { return cancel.stop_requested(); }
  void yield_now() const {
    if (yield) yield();
  }
  const util::Clock& time() const { return *clock; }

  // Sends one event. An event nobody receives is dropped; the work never notices.
  template <EventPayload P>
  void send(const P& payload) const {
    if (events) events(P::kEvent, state::event_json(payload));
  }
};

}  // namespace tuckvault::state
