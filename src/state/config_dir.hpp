// Where the program keeps its per-user state: the configuration folder "TuckVault" holding
// "config.json", the other state files beside it, and the folders "keys" and "logs".
//
// The folder's base is chosen afresh at every call (nothing is cached, so a changed environment
// takes effect at the next call):
//   1. TUCKVAULT_CONFIG_DIR when it is set and not empty, taken as it is;
//   2. the user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
//      $HOME/.config (the home folder from the password database when HOME is unset);
//   3. ".", the current folder, when there is none.
#pragma once

#include <filesystem>
#include <string_view>

namespace tuckvault::state {

inline constexpr std::string_view kConfigDirVariable = "TUCKVAULT_CONFIG_DIR";

// The base folder by the rules above.
std::filesystem::path config_base_dir();
// base / "TuckVault": the folder of "config.json" and every other state file.
std::filesystem::path config_dir();
// The path of "config.json". Creates nothing.
std::filesystem::path config_file_path();
// The folder "keys" for this computer's copies of key files. Creates nothing.
std::filesystem::path keys_dir();

// Moves the former product's folder base / "Nestledger" into base / "TuckVault", once: when
// "TuckVault" holds no "config.json" yet. The folder is renamed when "TuckVault" does not exist;
// otherwise its files are copied, each through a temporary and a rename, with "config.json" last
// (its presence marks the move as done, so an interrupted copy is simply started again). Files
// already in "TuckVault" are kept, not replaced: they are this program's own, newer data.
// "Nestledger" is left as it was. Never fails; problems are logged.
void migrate_former_config_dir();

}  // namespace tuckvault::state
