/*
 * Gives the built-in PNG out in two forms: decoded in memory as a pixbuf, and as a file in the
 * user's cache folder for a reader that wants a path.
 */
#include "shell/gtk/icon.hpp"

#include <glib.h>

#include <system_error>

#include "state/persist.hpp"

namespace tuckvault::shell::gtk {

namespace fs = std::filesystem;

GdkPixbuf* mark_pixbuf() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, kMarkPng, kMarkPngSize, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf it hands out; without this reference the pixbuf would go with the
    // loader below.
    if (pixbuf) g_object_ref(pixbuf);
  }
  if (loader) g_object_unref(loader);
  return pixbuf;
}

std::expected<fs::path, std::string> mark_icon_folder() {
  const fs::path folder = fs::path(g_get_user_cache_dir()) / "tuckvault" / "icons";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("Could not create " + folder.string() + ": " + error.message());
  const std::string_view bytes(reinterpret_cast<const char*>(kMarkPng), kMarkPngSize);
  // Written on each call, so a damaged or outdated copy is replaced.
  if (auto written =
          state::write_file_atomically(folder / (std::string(kMarkIconName) + ".png"), bytes);
      !written)
    return std::unexpected(written.error().text());
  return folder;
}

}  // namespace tuckvault::shell::gtk
