// The window's own facility commands ("plugin:<module>|<command>"), those the permission table
// grants the main window and the interface uses: file dialogs and message boxes, the app's name
// and version, start at log-in, focusing the window, the page's event listeners, and the page's
// notification permission, which reads denied: the core posts the desktop notices itself. Each
// runs on the main thread; its answer may come later, from any thread.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/gtk/page_channel.hpp"

namespace tuckvault::shell::gtk {

// Answers one call, once: success with the reply's JSON text, or failure with a JSON value.
using Answer = std::function<void(bool ok, std::string json_text)>;

class Facilities {
 public:
  // `program`: the program's own path, which start at log-in starts.
  Facilities(GtkWindow* window, std::shared_ptr<PageChannel> page, std::filesystem::path program);

  // Carries out the command and gives true; false when no facility here has it.
  bool handle(std::string_view name, const nlohmann::json& args, const Answer& answer);

 private:
  void open_dialog(const nlohmann::json& args, const Answer& answer);
  void save_dialog(const nlohmann::json& args, const Answer& answer);
  void message_box(std::string_view kind, const nlohmann::json& args, const Answer& answer);
  void autostart(std::string_view command, const Answer& answer);
  void listen(const nlohmann::json& args, const Answer& answer);
  void unlisten(const nlohmann::json& args, const Answer& answer);

  GtkWindow* window_;
  std::shared_ptr<PageChannel> page_;
  std::filesystem::path program_;
};

// Shows the window, restores it when minimised when `restore`, and gives it the focus.
void bring_forward(GtkWindow* window, bool restore);

}  // namespace tuckvault::shell::gtk
