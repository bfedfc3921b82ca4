// The program's mark, the 32 × 32 image of icons/32x32.png that the build puts into the
// program: the default icon of its windows, and the tray's icon.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace tuckvault::shell::gtk {

// The PNG's bytes, made by the build from icons/32x32.png.
extern const unsigned char kMarkPng[];
extern const std::size_t kMarkPngSize;

// The mark as a pixbuf (a new reference); null only if the build's bytes do not decode.
GdkPixbuf* mark_pixbuf();

// The tray names its icon and the folder it is found in: the mark is written there as
// kMarkIconName + ".png" (in the user's cache folder). Blocking.
inline constexpr char kMarkIconName[] = "tuckvault";
[[nodiscard]] std::expected<std::filesystem::path, std::string> mark_icon_folder();

}  // namespace tuckvault::shell::gtk
