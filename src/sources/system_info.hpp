// The system description source: how this computer is set up (packages, scheduled jobs,
// services, kernel, addresses, disks, Docker, a few files under /etc) written down as text files
// in the source's staging folder, from two fixed tables. A program that is not installed and a
// file that is not there each leave a one-line note instead; nothing else is forgiven.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/source.hpp"
#include "sources/programs.hpp"
#include "sources/staging.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

struct SetupCommand {
  std::string output;  // file name in the staging folder
  std::string program;
  std::vector<std::string> arguments;
  // Found in the error output of a failed run, it means "there is nothing of this kind here".
  std::optional<std::string> nothing_marker;
};

struct SetupFile {
  std::string copy;  // file name in the staging folder
  std::filesystem::path source;
};

// The thirteen commands and five files, in the order they are run and copied.
const std::vector<SetupCommand>& setup_commands();
const std::vector<SetupFile>& setup_files();

[[nodiscard]] util::Result<StagedSource> write_down_system_setup(
    const ProgramRunner& runner, std::string_view job_id, const settings::Source& source,
    const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
    std::span<const SetupCommand> commands, std::span<const SetupFile> files);

}  // namespace tuckvault::sources
