// Writing the record of what a backup holds, once per run after its copy loop.
//
// Two forms hold the same map from record path to ManifestEntry: the readable
// ".backup-manifest.json" (compact JSON) at the top of the backup folder, and the sealed
// ".tuckvault/index" of a backup that hides its names. Whichever form a run writes is then the
// only one in the folder: the sealed write removes the readable file, whose names are what
// hiding them exists to protect, and the readable write removes a sealed index left from when
// names were hidden, which every later run would otherwise go on reading in its place. An
// add-only folder keeps no record file; its snapshots take that place.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/copy.hpp"
#include "store/manifest.hpp"

namespace tuckvault::backup {

// How many times the readable record is tried, and the pause after a failed try.
inline constexpr int kManifestWriteTries = 3;
inline constexpr std::chrono::milliseconds kManifestRetryPause{40};

// A write temporary of the readable record this old is taken for one a crash left behind.
inline constexpr std::chrono::seconds kManifestTempAge{60};

// Writes the run's record in the form its settings call for, its text made side by side on
// `lanes` when given. The error is one sentence for the run's "backup-warning"; whatever the
// folder held before then stays in place.
[[nodiscard]] std::expected<void, std::string> write_backup_manifest(const std::filesystem::path& backup_folder,
                                                       const store::ManifestEntries& record,
                                                       const CopySettings& settings,
                                                       util::WorkQueue* lanes = nullptr);

// "." + ".backup-manifest.json" + "." + at least one more character: the shape of the atomic
// writer's temporaries of the readable record.
bool is_manifest_temp_name(std::string_view name);

}  // namespace tuckvault::backup
