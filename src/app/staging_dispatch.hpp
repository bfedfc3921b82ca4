// Staging one source of a job with several sources: the one entry point the run calls just
// before that source's backup. It picks the stager by the source's kind and gives back the
// folder to back up with what the run must do around that backup (StagedSource).
//
// The stagers that need more than a runner and a folder (a folder read with extra permission, a
// Compose application, Home Assistant), the check of a job's sources, the restore guide and the
// Home Assistant notice after a run come in through StagingServices, so a test can replace any
// one of them; with_defaults fills every member left empty with the real one from src/sources/.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "runs/app.hpp"
#include "settings/exclusions.hpp"
#include "settings/job.hpp"
#include "settings/notify.hpp"
#include "settings/source.hpp"
#include "sources/programs.hpp"
#include "sources/staging.hpp"
#include "sources/undo.hpp"
#include "util/error.hpp"

namespace tuckvault::app {

// A job's Home Assistant notify target, resolved for sending.
using HomeAssistantTarget = settings::HomeAssistantNotifyTarget;

struct StagingServices {
  // The first rule the job's sources break, as its sentence; none when they are fine.
  // Default: sources::sources_refusal.
  std::function<std::optional<std::string>(const settings::BackupJob& job)> sources_refusal;

  // A folder source with `privileged` set: "files" copied by the stage helper inside its
  // staging folder, with the owners and modes it recorded.
  std::function<util::Result<sources::StagedSource>(
      const sources::ProgramRunner& runner, const settings::Source& source,
      const std::filesystem::path& path, std::string_view job_id,
      const std::filesystem::path& config_folder, const std::filesystem::path& staging_root)>
      stage_with_extra_permission;

  // A Compose application: "project", "not-backed-up.txt", "docker-images.txt"; only this
  // stager is given the exclusion matcher.
  std::function<util::Result<sources::StagedSource>(
      const sources::ProgramRunner& runner, const settings::Source& source,
      const settings::DockerApp& app, std::string_view job_id,
      const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
      const settings::ExclusionMatcher& exclusions)>
      stage_compose_app;

  // A Home Assistant source: token, connection, the backup downloaded as
  // "home-assistant-backup.tar" (the wait of up to an hour happens on the calling thread), and
  // the Home Assistant backup owed for deletion.
  std::function<util::Result<sources::StagedSource>(
      const settings::Source& source, const settings::HomeAssistant& home_assistant,
      std::string_view job_id, const std::filesystem::path& config_folder,
      const std::filesystem::path& staging_root)>
      stage_home_assistant;

  // Undoing an owed Home Assistant backup (sources::Undoers), in the run and in the retry at
  // start.
  std::function<util::Result<void>(const sources::release::DeleteHaBackup&)> delete_ha_backup;

  // The text of "RESTORE.md": the job's name, its sources (last_success as of this run),
  // whether copies are plain (not compressed), and the run's start as "5 March 2027 at 14:05".
  std::function<std::string(std::string_view job_name, const std::vector<settings::Source>& sources,
                            bool plain_copies, std::string_view started)>
      restore_guide_text;

  // The job's notify target from its notify_home_assistant and its sources.
  std::function<std::optional<HomeAssistantTarget>(
      const std::optional<settings::HomeAssistantNotify>& notify,
      const std::vector<settings::Source>& sources)>
      home_assistant_notify_target;

  // The notice to post after a run with this status and these error messages; none when there
  // is nothing to tell (a cancelled run).
  std::function<std::optional<std::string>(std::string_view status,
                                           const std::vector<std::string>& errors)>
      run_outcome_message;

  // Starts, without waiting, the post of "TuckVault: " + title and the message to the target;
  // a job without a target gets nothing.
  std::function<void(const runs::AppHandle& app, const std::optional<HomeAssistantTarget>& target,
                     std::string_view job_id, std::string_view title, std::string_view message)>
      spawn_home_assistant_notice;
};

// The first rule the job's sources break, with Home Assistant's own address check: what a run
// of the job refuses, and so what a save of it refuses.
std::optional<std::string> job_sources_refusal(const settings::BackupJob& job);

// `given` with every empty member filled by the real one. `credentials` (never null) holds the
// Home Assistant tokens the stage, the undo and the notice read; it is kept alive by the
// members that use it.
StagingServices with_defaults(StagingServices given,
                              std::shared_ptr<platform::CredentialStore> credentials);

// The start-up retry of the undo work an interrupted run left owed, with Home Assistant backups
// deleted through `services`. Reports only through the log.
void retry_owed_releases_at_start(const StagingServices& services);

// The other work an interrupted run of the program left: the temporaries of writes cut short,
// of "config.json" and its ".bak", and of every job's key file, its ".bak" and this computer's
// copy. One that is not a whole document is removed; a whole one is taken as its file when that
// is missing or damaged, and removed otherwise; a key file of another backup's key is left
// alone. Blocking; never fails.
void settle_interrupted_writes_at_start();

// Stages one source. A folder source that is not privileged yields its own path as written,
// without looking at the disk. Blocking, possibly for a long time; the programs it starts are
// ended when `cancel` is set (the run is cancelled, or the program quits).
[[nodiscard]] util::Result<sources::StagedSource> stage_source(
    const StagingServices& services, const settings::Source& source,
    std::span<const std::string> job_exclusions, std::string_view job_id,
    const std::filesystem::path& config_folder, std::stop_token cancel);

}  // namespace tuckvault::app
