// Two checks about a job's backup folder that other subsystems ask of the run code: the
// sentence for a backup folder that could not be created, and whether a folder holds no version
// store at all (the job editor compares a folder's recorded layout with the job's add-only
// setting only when one is there).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tuckvault::runs {

// None when creating the folder (with its missing parents) succeeded (`error` is clear);
// otherwise the sentence for its kind: the drive is not there, permission was denied, or any
// other error with its own text.
std::optional<std::string> describe_folder_creation_error(const std::error_code& error,
                                                          std::string_view folder);

// True only when neither ".tuckvault/store.json" nor ".tuckvault" itself can be looked up in
// `folder`: a store folder without its record still counts as a version store. Anything that
// cannot be looked up (missing, no access, an impossible path) counts as absent.
bool lacks_version_store(const std::filesystem::path& folder);

}  // namespace tuckvault::runs
