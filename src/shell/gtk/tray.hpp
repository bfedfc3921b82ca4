// The tray icon and its menu: "Show", "Hide", "Backup All", "Quit".
//
// The icon is a status-notifier item on the session bus (org.kde.StatusNotifierItem), announced
// to the desktop's org.kde.StatusNotifierWatcher and announced again whenever that name gets a
// new owner; its menu is exported over com.canonical.dbusmenu. The desktop's tray host draws it:
// a left click on the icon (Activate) shows the window and gives it the focus.
//
// A desktop may have no tray host at all. Then nothing would show the program once its window
// is hidden, so closing the window quits instead, and one notice says how to bring TuckVault
// back (start it again) and how to quit it (close its window).
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <string>

#include "shell/program.hpp"

namespace tuckvault::shell::gtk {

class Tray {
 public:
  struct Item;
  explicit Tray(std::unique_ptr<Item> item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // True while a tray host shows the icon: the watcher took it and has a host registered.
  bool shown() const;

  // A request to close `window` quits the program while the icon is not shown. Install it
  // before the window's own hide-on-close, so that it sees the request first.
  void quit_on_close_when_not_shown(GtkWindow* window);

 private:
  std::unique_ptr<Item> item_;
};

// Builds the tray for the window "main"; the error when the icon or the menu cannot be made. A
// desktop without a session bus gets a tray that is never shown.
[[nodiscard]] std::expected<std::unique_ptr<Tray>, std::string> build_tray(GtkWindow* main_window,
                                                                           Program& program);

}  // namespace tuckvault::shell::gtk
