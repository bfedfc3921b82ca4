// The rules every job with several sources must pass, checked before each save and each run: the
// job may not do what only a one-folder job can, and each source must be safe to turn into a
// folder name, a Docker argument and a Home Assistant address. Beside them, the check of a
// backup drive named by filesystem and of the job's Home Assistant notice.
//
// Every answer is the first rule broken, as one full sentence with the user's own value quoted
// into it, or none. Nothing here changes anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/job.hpp"
#include "sources/elevated.hpp"

namespace tuckvault::sources {

struct RefusalServices {
  // Looked up (its file information read) for a source marked privileged.
  std::filesystem::path stage_helper{kStageHelperProgram};
  // Reading with extra permission and naming the drive by filesystem work only on Linux.
  bool on_linux = true;
};

// The first rule the job breaks, or none; a job without sources breaks none. A Home Assistant
// address is checked by check_home_assistant_address, the rule the connection itself follows.
std::optional<std::string> sources_refusal(const settings::BackupJob& job,
                                           const RefusalServices& services = {});

// The drive named by filesystem UUID: well formed, possible here, and with a backup folder.
std::optional<std::string> check_destination_uuid(const settings::BackupJob& job, bool on_linux);

// The job's Home Assistant notice: a notify service name, sent through one of the job's Home
// Assistant sources.
std::optional<std::string> check_home_assistant_notify(const settings::BackupJob& job);

// "This job names its backup drive by filesystem (<uuid>), which TuckVault can check only on
// Linux. Nothing was written."
std::string drive_by_filesystem_refusal(std::string_view uuid);

// The stem (before the last ".") is CON, PRN, AUX, NUL, COM1-COM9 or LPT1-LPT9 in any case.
bool is_windows_reserved_name(std::string_view name);

// The lower-case form by Unicode's rules (so "Ä" and "ä", "Σ" and "σ" are one name).
std::string unicode_lower(std::string_view text);

}  // namespace tuckvault::sources
