// The tray icon and its menu: "Show", "Hide", "Backup All", "Quit".
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <string>

#include "shell/program.hpp"

namespace tuckvault::shell::gtk {

// Builds the tray for the window "main"; the error when the icon cannot be made.
[[nodiscard]] std::expected<void, std::string> build_tray(GtkWindow* main_window, Program& program);

}  // namespace tuckvault::shell::gtk
