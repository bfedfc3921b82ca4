// The bridge between the page and the program: the document-start script that gives the page
// its calls, and the script message handler "tuckvault" that takes each call and routes it to
// the dispatcher or to the window's facilities. Replies go back through the page channel.
//
// Any page the view shows can post to the handler, so a call is taken only when it comes from
// the main view, that view shows a page of our own origin, and it carries the key this launch
// made and gave only to our own pages' top frame. Everything else is dropped unanswered.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "shell/gtk/facilities.hpp"
#include "shell/gtk/page_channel.hpp"

namespace tuckvault::shell::gtk {

class Bridge {
 public:
  Bridge(const commands::Context& context, std::shared_ptr<PageChannel> page,
         std::shared_ptr<Facilities> facilities);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the document-start script and the message handler to the main view's content manager.
  void install(WebKitWebView* main_view);

 private:
  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                         gpointer self);
  void take(WebKitUserContentManager* manager, std::string_view text);
  void route(std::int64_t id, std::string cmd,
             std::variant<nlohmann::json, commands::RawBytes> args);

  const commands::Context& context_;
  std::shared_ptr<PageChannel> page_;
  std::shared_ptr<Facilities> facilities_;
  const std::string key_;
  WebKitWebView* main_view_ = nullptr;
  std::shared_ptr<void> window_handle_;
};

}  // namespace tuckvault::shell::gtk
