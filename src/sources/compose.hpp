// The Docker Compose application source: the project's working folder copied into
// "<staging folder>/project" while its running containers are paused, so nothing writes into it
// during the copy, with "docker-images.txt" (which image each container runs) and, when the copy
// left something out, "not-backed-up.txt".
//
// The unpause is owed in the journal before anything is paused, so a crash mid-copy leaves the
// containers to be unpaused at the next start; they are unpaused right after the copy, also
// after a pause that failed half-way.
#pragma once

#include <filesystem>
#include <string_view>

#include "settings/exclusions.hpp"
#include "settings/source.hpp"
#include "sources/copy_tree.hpp"
#include "sources/elevated.hpp"
#include "sources/programs.hpp"
#include "sources/staging.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

// The working folder into `destination`: through the stage helper when the source is marked
// privileged (the matcher is not given on that road), else copy_keeping_times. `left_out` is
// what the copy did not carry (other drives or file systems, entries that are not files).
[[nodiscard]] util::Result<TreeCopy> copy_project_folder(const ProgramRunner& runner, bool privileged,
                                           const settings::ExclusionMatcher& matcher,
                                           const std::filesystem::path& working_folder,
                                           const std::filesystem::path& destination,
                                           const std::filesystem::path& helper);

// Stages `source` (of kind docker_app, `app` its fields). On success the staging folder is still
// owed (the run removes it after the backup); every failure after it was owed removes it again,
// and an unpause that did not take stays owed for the next start.
[[nodiscard]] util::Result<StagedSource> stage_compose_app(
    const ProgramRunner& runner, std::string_view job_id, const settings::Source& source,
    const settings::DockerApp& app, const std::filesystem::path& config_folder,
    const std::filesystem::path& staging_root, const settings::ExclusionMatcher& matcher,
    const std::filesystem::path& helper = std::filesystem::path(kStageHelperProgram));

}  // namespace tuckvault::sources
