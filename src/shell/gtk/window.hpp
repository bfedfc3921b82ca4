// The window "main": a GTK window holding the one web view, which shows the interface files
// from the program's own scheme and nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/ransomware_wait.hpp"
#include "commands/frame.hpp"
#include "shell/program.hpp"

namespace tuckvault::shell::gtk {

class PageChannel;

// Whether the window is shown and not minimised, as the backup engine asks before a run waits for
// the user's answer. Kept from the window's own signals on the main thread, so a run on any
// thread reads it without reaching into GTK.
class WindowInView final : public backup::MainWindow {
 public:
  explicit WindowInView(GtkWindow* window);
  std::optional<bool> visible() const override { return visible_.load(); }
  std::optional<bool> minimised() const override { return minimised_.load(); }

 private:
  std::atomic<bool> visible_;
  std::atomic<bool> minimised_{false};
};

class MainWindow {
 public:
  // Created hidden; the page is not loaded yet (the bridge is installed first).
  MainWindow(GtkApplication* app, LaunchMode mode, std::shared_ptr<PageChannel> page);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // What the window says about being in view, for as long as the window lives.
  std::shared_ptr<const WindowInView> in_view() const { return in_view_; }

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
  std::shared_ptr<WindowInView> in_view_;
};

// What the commands reach of the window: the print dialog of the calling window's page (opened
// on the main thread; the command does not wait for it), and starting the program again.
class WindowFacilities : public commands::ShellFacilities {
 public:
  // The program's own path and arguments, read at start, before an update can replace the file.
  WindowFacilities(std::filesystem::path program, std::vector<std::string> arguments)
      : program_(std::move(program)), arguments_(std::move(arguments)) {}
  [[nodiscard]] std::expected<void, std::string> print_window(const std::shared_ptr<void>& window,
                                                              std::string_view file_name) override;
  // The same program file, with the same arguments, in place of this process.
  [[noreturn]] void restart_program() override;

 private:
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

}  // namespace tuckvault::shell::gtk
