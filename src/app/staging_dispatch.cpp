/*
 * Connects the run to the code that prepares each kind of source, through a set of replaceable
 * functions. with_defaults has to come first: it fills the functions left empty, and stage_source
 * and the release retry then call them without checking. stage_source picks the way by the
 * source's kind and answers with the folder to back up. The two functions for program start clear
 * up what an interrupted run or write left behind.
 */
#include "app/staging_dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "crypto/keyload.hpp"
#include "settings/legacy.hpp"
#include "sources/compose.hpp"
#include "sources/elevated.hpp"
#include "sources/ha_notice.hpp"
#include "sources/home_assistant.hpp"
#include "sources/postgres.hpp"
#include "sources/restore_guide.hpp"
#include "sources/system_info.hpp"
#include "sources/undo.hpp"
#include "sources/validation.hpp"
#include "state/config_dir.hpp"
#include "state/persist.hpp"
#include "state/settings_store.hpp"
#include "util/clock.hpp"

namespace tuckvault::app {

std::optional<std::string> job_sources_refusal(const settings::BackupJob& job) {
  return sources::sources_refusal(job);
}

// A member that is already set is kept, so a caller can replace a single one and get the real
// rest. The lambdas that need the tokens hold `credentials` by shared pointer, which keeps the
// store alive as long as the services; they dereference it when called, so it must not be null.
StagingServices with_defaults(StagingServices s,
                              std::shared_ptr<platform::CredentialStore> credentials) {
  if (!s.sources_refusal) s.sources_refusal = job_sources_refusal;
  // An adapter rather than the plain function, because the real one also takes the path of the
  // helper program, which is fixed here.
  if (!s.stage_with_extra_permission)
    s.stage_with_extra_permission =
        [](const sources::ProgramRunner& runner, const settings::Source& source,
           const std::filesystem::path& path, std::string_view job_id,
           const std::filesystem::path& config_folder, const std::filesystem::path& staging_root) {
          return sources::stage_with_extra_permission(
              runner, source, path, job_id, config_folder, staging_root,
              std::filesystem::path(sources::kStageHelperProgram));
        };
  if (!s.stage_compose_app)
    s.stage_compose_app = [](const sources::ProgramRunner& runner, const settings::Source& source,
                             const settings::DockerApp& app, std::string_view job_id,
                             const std::filesystem::path& config_folder,
                             const std::filesystem::path& staging_root,
                             const settings::ExclusionMatcher& exclusions) {
      return sources::stage_compose_app(runner, job_id, source, app, config_folder, staging_root,
                                        exclusions);
    };
  if (!s.stage_home_assistant)
    s.stage_home_assistant = [credentials](const settings::Source& source,
                                           const settings::HomeAssistant& home_assistant,
                                           std::string_view job_id,
                                           const std::filesystem::path& config_folder,
                                           const std::filesystem::path& staging_root) {
      // The clock is read at each call, so the stage gets the time of its own start and not that
      // of the services' making.
      return sources::stage_home_assistant(*credentials, source, home_assistant, job_id,
                                           config_folder, staging_root, util::system_clock().now());
    };
  if (!s.delete_ha_backup)
    s.delete_ha_backup = [credentials](const sources::release::DeleteHaBackup& owed) {
      return sources::delete_owed_home_assistant_backup(*credentials, owed);
    };
  if (!s.restore_guide_text) s.restore_guide_text = sources::restore_guide_text;
  if (!s.home_assistant_notify_target)
    s.home_assistant_notify_target = settings::home_assistant_notify_target;
  if (!s.run_outcome_message) s.run_outcome_message = sources::run_outcome_message;
  if (!s.spawn_home_assistant_notice)
    s.spawn_home_assistant_notice =
        [credentials](const runs::AppHandle& app, const std::optional<HomeAssistantTarget>& target,
                      std::string_view job_id, std::string_view title, std::string_view message) {
          sources::spawn_home_assistant_notice(app, *credentials, target, job_id, title, message);
        };
  return s;
}

// Expects services already filled by with_defaults, because the Home Assistant release goes
// through delete_ha_backup. The program runner is a default one, with no run's stop token behind
// it.
void retry_owed_releases_at_start(const StagingServices& services) {
  sources::retry_owed_releases(sources::Undoers{{}, services.delete_ha_backup});
}

util::Result<sources::StagedSource> stage_source(const StagingServices& services,
                                                 const settings::Source& source,
                                                 std::span<const std::string> job_exclusions,
                                                 std::string_view job_id,
                                                 const std::filesystem::path& config_folder,
                                                 std::stop_token cancel) {
  // The job's patterns first, then the source's, as one list. Here they reach only the Docker
  // app's stage; the run applies the exclusions to the copy by itself.
  std::vector<std::string> patterns(job_exclusions.begin(), job_exclusions.end());
  patterns.insert(patterns.end(), source.exclusions.begin(), source.exclusions.end());
  // The job's own patterns are not checked by the sources' rules; one that does not compile
  // must not stop a stage, so it excludes nothing here (the run reports it).
  auto matcher = settings::build_exclusion_matcher(patterns);
  // The list compiles as a whole: with one bad pattern among five, the other four are not applied
  // at this point either. The fallback is built from an empty list, which has no pattern that
  // could fail.
  const settings::ExclusionMatcher exclusions =
      matcher ? std::move(*matcher) : *settings::build_exclusion_matcher({});
  const std::filesystem::path root = sources::staging_root();
  // Holds the run's stop token, so a cancellation also reaches the programs that a stage is
  // waiting for.
  const sources::ProgramRunner runner(std::move(cancel));

  return std::visit(
      [&](const auto& kind) -> util::Result<sources::StagedSource> {
        using K = std::decay_t<decltype(kind)>;
        // The kind is chosen at compile time, so each branch sees `kind` as its own type.
        if constexpr (std::is_same_v<K, settings::Folder>) {
          if (source.privileged)
            return services.stage_with_extra_permission(runner, source, kind.path, job_id,
                                                        config_folder, root);
          // A readable folder needs no staging: it is backed up where it lies, with no notes and
          // no release owed afterwards.
          sources::StagedSource staged;
          staged.folder_to_back_up = kind.path;
          return staged;
        } else if constexpr (std::is_same_v<K, settings::DockerApp>) {
          return services.stage_compose_app(runner, source, kind, job_id, config_folder, root,
                                            exclusions);
        } else if constexpr (std::is_same_v<K, settings::Postgres>) {
          return sources::dump_postgres(runner, job_id, source, kind, config_folder, root);
        } else if constexpr (std::is_same_v<K, settings::HomeAssistant>) {
          return services.stage_home_assistant(source, kind, job_id, config_folder, root);
        } else {
          // What remains is the system setup. A kind added to the variant would also land here
          // until it has a branch of its own.
          return sources::write_down_system_setup(runner, job_id, source, config_folder, root,
                                                  sources::setup_commands(),
                                                  sources::setup_files());
        }
      },
      source.kind);
}

void settle_interrupted_writes_at_start() {
  const std::filesystem::path settings_file = state::config_file_path();
  // Done before load_config below, so that the jobs are read from a settings folder already
  // settled. The first function picks the files by name, which includes names that merely begin
  // with "config.json". The second judges the content: bytes that parse as settings are a whole
  // file, while one cut off halfway does not parse and is reported as not whole.
  state::settle_write_temporaries(
      settings_file.parent_path(),
      [](std::string_view target) { return target.starts_with("config.json"); },
      [](std::string_view bytes) {
        return settings::parse_config_bytes(bytes) ? state::TemporaryContent::ours
                                                   : state::TemporaryContent::not_whole;
      });
  for (const settings::BackupJob& job : state::load_config().jobs) {
    // A job without a backup folder has no key file to settle. The empty text is tested too, since
    // it would otherwise become an empty path.
    if (!job.destination_path || job.destination_path->empty()) continue;
    const std::filesystem::path folder(*job.destination_path);
    // Named so that it lives to the end of this pass: an unnamed lock would be gone before the
    // temporaries are settled. Each folder is locked for its own turn only.
    const crypto::KeyFileLock locked = crypto::lock_key_file(folder);
    crypto::settle_key_file_temporaries(folder);
  }
}

}  // namespace tuckvault::app
