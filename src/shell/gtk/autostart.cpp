#include "shell/gtk/autostart.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <system_error>

#include "shell/gtk/identity.hpp"
#include "state/persist.hpp"

namespace tuckvault::shell::gtk {

namespace fs = std::filesystem;

namespace {

// The Exec key's quoting: the path in double quotes, with the characters the desktop entry
// format reserves inside quotes escaped by a backslash, and each backslash doubled once more
// because the key's value is itself an escaped string.
std::string exec_quoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';  // a field code otherwise
    quoted += c;
  }
  return quoted + "\"";
}

std::string autostart_entry(const fs::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Smart folder backup to external drives and cloud\n"
      "Exec={} --minimized\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kProductName, exec_quoted(program.string()));
}

}  // namespace

fs::path autostart_entry_path() {
  // Read here rather than through g_get_user_config_dir, which keeps its first answer.
  const char* xdg = g_getenv("XDG_CONFIG_HOME");
  const fs::path base =
      xdg && g_path_is_absolute(xdg) ? fs::path(xdg) : fs::path(g_get_home_dir()) / ".config";
  return base / "autostart" / (std::string(kAppId) + ".desktop");
}

bool autostart_enabled() {
  std::error_code error;
  return fs::is_regular_file(autostart_entry_path(), error);
}

std::expected<void, std::string> enable_autostart(const fs::path& program) {
  const fs::path entry = autostart_entry_path();
  std::error_code error;
  fs::create_directories(entry.parent_path(), error);
  if (error)
    return std::unexpected("Could not create " + entry.parent_path().string() + ": " +
                           error.message());
  if (auto written = state::write_file_atomically(entry, autostart_entry(program)); !written)
    return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> disable_autostart() {
  const fs::path entry = autostart_entry_path();
  std::error_code error;
  fs::remove(entry, error);
  if (error) return std::unexpected("Could not remove " + entry.string() + ": " + error.message());
  return {};
}

}  // namespace tuckvault::shell::gtk
