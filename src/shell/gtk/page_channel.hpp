// The one ordered channel from the program to the page: replies and events, pushed from any
// thread, handed to window.__TUCKVAULT_DELIVER__ on the main thread in the order they were
// pushed, so an event sent before a reply reaches the page before it.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runs/app.hpp"
#include "shell/page_items.hpp"

namespace tuckvault::shell::gtk {

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  // The page items go to; until it is set (or once it is gone) items are dropped.
  void attach(WebKitWebView* view);

  void reply(std::int64_t id, bool ok, std::string_view json_value);
  // Sent only while the page listens for `name`.
  void event(std::string_view name, std::string_view json_payload);

  // The page's listeners ("plugin:event|listen" / "|unlisten"); forgotten when a page loads.
  std::int64_t listen(std::string name);
  void unlisten(const std::string& name, std::int64_t id);
  void forget_listeners();

 private:
  void push(std::string item, std::string progress = {});
  // Under mutex_: a delivery at the next idle moment, or, for progress alone, a little later,
  // so that the progress of many files goes as one.
  void schedule_drain(bool soon);
  void drain();

  std::mutex mutex_;
  WebKitWebView* view_ = nullptr;
  PendingItems items_;
  bool drain_soon_ = false;
  bool drain_later_ = false;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
  std::int64_t next_listener_ = 1;
};

// What the Program gets as its window: events into the page channel, and leaving the process.
class WindowShell : public runs::Shell {
 public:
  explicit WindowShell(std::shared_ptr<PageChannel> page) : page_(std::move(page)) {}
  void emit(std::string_view event, std::string_view payload) override;
  [[noreturn]] void exit(int code) override;

 private:
  std::shared_ptr<PageChannel> page_;
};

}  // namespace tuckvault::shell::gtk
