// The window "main": a GTK window holding the one web view, which shows the interface files
// from the program's own scheme and nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// What the commands reach of the window: the print dialog of the calling window's page (opened
// on the main thread; the command does not wait for it), and starting the program again.
class WindowFacilities : public commands::ShellFacilities {
 public:
  // The program's own path and arguments, read at start, before an update can replace the file.
  WindowFacilities(std::filesystem::path program, std::vector<std::string> arguments)
      : program_(std::move(program)), arguments_(std::move(arguments)) {}
  [[nodiscard]] std::expected<void, std::string> print_window(const std::shared_ptr<void>& window) override;
  // The same program file, with the same arguments, in place of this process.
  [[noreturn]] void restart_program() override;

 private:
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

}  // namespace tuckvault::shell::gtk
