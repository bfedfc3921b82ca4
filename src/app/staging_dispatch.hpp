// Staging one source of a job with several sources: the one entry point the run calls just
// before that source's backup. It picks the stager by the source's kind and gives back the
// folder to back up with what the run must do around that backup (StagedSource).
//
// The folder, PostgreSQL and system-description stagers live beside this in src/sources/. The
// others (a folder read with extra permission, a Compose application, Home Assistant), the
// check of a job's sources, the restore guide and the Home Assistant notice after a run come in
// through StagingServices, so the run can be built and tested before they are wired; each
// member left empty answers as its stand-in says.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  // Stand-in: none.
  std::function<std::optional<std::string>(const settings::BackupJob& job)> sources_refusal;

  // A folder source with `privileged` set: "files" copied by the stage helper inside its
  // staging folder, with the owners and modes it recorded. Stand-in: an error.
  std::function<util::Result<sources::StagedSource>(
      const sources::ProgramRunner& runner, const settings::Source& source,
      const std::filesystem::path& path, std::string_view job_id,
      const std::filesystem::path& config_folder, const std::filesystem::path& staging_root)>
      stage_with_extra_permission;

  // A Compose application: "project", "not-backed-up.txt", "docker-images.txt"; only this
  // stager is given the exclusion matcher. Stand-in: an error.
  std::function<util::Result<sources::StagedSource>(
      const sources::ProgramRunner& runner, const settings::Source& source,
      const settings::DockerApp& app, std::string_view job_id,
      const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
      const settings::ExclusionMatcher& exclusions)>
      stage_compose_app;

  // A Home Assistant source: token, connection, the backup downloaded as
  // "home-assistant-backup.tar" (the wait of up to an hour happens on the calling thread), and
  // the Home Assistant backup owed for deletion. Stand-in: an error.
  std::function<util::Result<sources::StagedSource>(
      const settings::Source& source, const settings::HomeAssistant& home_assistant,
      std::string_view job_id, const std::filesystem::path& config_folder,
      const std::filesystem::path& staging_root)>
      stage_home_assistant;

  // Undoing an owed Home Assistant backup (sources::Undoers). Stand-in: none, so such an entry
  // fails and stays owed.
  std::function<util::Result<void>(const sources::release::DeleteHaBackup&)> delete_ha_backup;

  // The text of "RESTORE.md": the job's name, its sources (last_success as of this run),
  // whether copies are plain (not compressed), and the run's start as "5 March 2027 at 14:05".
  // Stand-in: a short list of the sources' names.
  std::function<std::string(std::string_view job_name, std::span<const settings::Source> sources,
                            bool plain_copies, std::string_view started)>
      restore_guide_text;

  // The job's notify target from its notify_home_assistant and its sources. Stand-in:
  // settings::home_assistant_notify_target.
  std::function<std::optional<HomeAssistantTarget>(
      const std::optional<settings::HomeAssistantNotify>& notify,
      const std::vector<settings::Source>& sources)>
      home_assistant_notify_target;

  // The notice to post after a run with this status and these error messages; none when there
  // is nothing to tell (a cancelled run). Stand-in: the sentences of the notice after a run.
  std::function<std::optional<std::string>(std::string_view status,
                                           std::span<const std::string> errors)>
      run_outcome_message;

  // Starts, without waiting, the post of "TuckVault: " + title and the message to the target;
  // a job without a target gets nothing. Stand-in: nothing is posted.
  std::function<void(const runs::AppHandle& app, const std::optional<HomeAssistantTarget>& target,
                     std::string_view job_id, std::string_view title, std::string_view message)>
      spawn_home_assistant_notice;
};

// `given` with every empty member filled by its stand-in.
StagingServices with_stand_ins(StagingServices given);

// The stage helper program for folders read with extra permission.
inline constexpr std::string_view kStageHelper = "/usr/lib/tuckvault/tuckvault-stage";

// Stages one source. A folder source that is not privileged yields its own path as written,
// without looking at the disk. Blocking, possibly for a long time.
util::Result<sources::StagedSource> stage_source(const StagingServices& services,
                                                 const settings::Source& source,
                                                 std::span<const std::string> job_exclusions,
                                                 std::string_view job_id,
                                                 const std::filesystem::path& config_folder);

}  // namespace tuckvault::app
