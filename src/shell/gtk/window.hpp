// The window "main": a GTK window holding the one web view, which shows the interface files
// from the program's own scheme and nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include "commands/frame.hpp"
#include "shell/program.hpp"

namespace tuckvault::shell::gtk {

class PageChannel;

class MainWindow {
 public:
  // Created hidden; the page is not loaded yet (the bridge is installed first).
  MainWindow(GtkApplication* app, LaunchMode mode, std::shared_ptr<PageChannel> page);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Adds the page script of the black-box tests when TUCKVAULT_TEST_PAGE_SCRIPT names one.
  void add_test_page_script();
  // Opens the interface's page.
  void load();
  // A request to close the window (its close button, Alt+F4) hides it instead.
  void hide_on_close();

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  std::shared_ptr<PageChannel> page_;
};

// The commands' printing: the print dialog of the calling window's page, opened on the main
// thread; the command does not wait for it.
class WindowPrinting : public commands::ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>& window) override;
};

}  // namespace tuckvault::shell::gtk
