// Start at log-in: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<app id>.desktop, that
// starts this program with "--minimized" so a start at log-in goes straight to the tray.
// Blocking (files): callers run these on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tuckvault::shell::gtk {

// The entry's path: $XDG_CONFIG_HOME when it is absolute, else ~/.config, then autostart/.
std::filesystem::path autostart_entry_path();

bool autostart_enabled();
// Writes the entry for the program at `program` (the running program's own path).
[[nodiscard]] std::expected<void, std::string> enable_autostart(const std::filesystem::path& program);
// Removes the entry; no entry is not a failure.
[[nodiscard]] std::expected<void, std::string> disable_autostart();

}  // namespace tuckvault::shell::gtk
