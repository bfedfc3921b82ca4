// The reader of "config.json", which also converts the settings documents of the former product.
//
// Two former formats may still sit in "config.json": a single-job document without a version,
// and a profile document of version 2. Each converts into current settings of version 3, one
// job per source folder, made like a new job (fresh ids each time it is read). Nothing is
// written here: the converted settings reach the disk the next time the settings are saved.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "settings/error.hpp"

namespace tuckvault::settings {

// The settings in a "config.json" (or its ".bak" copy): a current document as read, version
// kept; a former one converted. Fails with the JSON reader's message, or "legacy migration
// failed" for a document of neither former format.
[[nodiscard]] std::expected<AppConfig, SettingsError> parse_config_bytes(std::string_view bytes);

// The name a converted job takes from its source folder: the folder's own name ("D:\Photos\"
// gives "Photos"), or "Backup" for a drive, root or share alone and for a path ending in "..".
// Both "\" and "/" separate, since the former product wrote Windows paths.
std::string job_name_for_source(std::string_view source_path);

}  // namespace tuckvault::settings
