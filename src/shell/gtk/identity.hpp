// Who the program is to the desktop: its name, version and application id, and the origin its
// own pages are served from.
#pragma once

#include <string_view>

namespace tuckvault::shell::gtk {

inline constexpr std::string_view kProductName = "TuckVault";
inline constexpr std::string_view kVersion = "1.4.0";
// The session bus name of the single-instance guard, and the autostart file's name.
inline constexpr char kAppId[] = "io.tuckvault.TuckVault";

// The scheme the interface files are served under, and the one origin whose pages may call
// the bridge.
inline constexpr char kScheme[] = "tuckvault";
inline constexpr std::string_view kOrigin = "tuckvault://localhost";
inline constexpr std::string_view kStartPage = "tuckvault://localhost/index.html";

// The label the permission table grants the window's facility commands to.
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace tuckvault::shell::gtk
