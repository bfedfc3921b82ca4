// The decisions that come before deleting a job's backup files: whether a folder is a safe place
// to delete inside, whether another job shares it, and whether its record can name what is on
// the drive. Nothing here touches a file but the canonical forms of the shared-folder check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/job.hpp"
#include "store/manifest.hpp"

namespace tuckvault::restore {

enum class DestinationVerdict { Ok, NotAbsolute, TooShallow, Reserved, Unnormalized };

std::string_view verdict_name(DestinationVerdict verdict);

// Refuses the system's own folders at any depth, the top of the home folders and the user's own
// home folder (`profile`), a root, relative paths and any "." or ".." component, even one that
// would resolve somewhere harmless: a path is judged as written, and again once made canonical.
DestinationVerdict unsafe_destination_verdict(const std::filesystem::path& path,
                                              const std::optional<std::filesystem::path>& profile);

// Equal once "\" is read as "/", trailing slashes are dropped and case is ignored.
bool same_path_text(std::string_view a, std::string_view b);

// The name of another job that writes into the same folder, or none.
std::optional<std::string> find_job_sharing_destination(std::span<const settings::BackupJob> jobs,
                                                        std::string_view job_id,
                                                        const std::filesystem::path& folder);

// A compressing or encrypting job whose record lists a file without its stored name: the names
// on the drive cannot be matched to that record.
bool stored_under_other_names(const store::ManifestEntries& entries, bool compression,
                              bool encryption_enabled);

}  // namespace tuckvault::restore
