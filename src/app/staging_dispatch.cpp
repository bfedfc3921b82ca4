#include "app/staging_dispatch.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "sources/postgres.hpp"
#include "sources/system_info.hpp"

namespace tuckvault::app {

namespace {

util::Error not_wired(std::string_view what) {
  return util::make_error(util::ErrorCode::unavailable,
                          "This build of TuckVault cannot back up " + std::string(what) + " yet.");
}

std::optional<std::string> outcome_message(std::string_view status,
                                           std::span<const std::string> errors) {
  if (status == "cancelled") return std::nullopt;
  if (status == "success") return "The backup is complete.";
  std::string text =
      status == "partial_failure" ? "The backup is not complete: " : "The backup failed: ";
  text += errors.empty() ? std::string("no reason was given") : errors.front();
  if (errors.size() >= 2) text += " (and " + std::to_string(errors.size() - 1) + " more)";
  return text;
}

}  // namespace

StagingServices with_stand_ins(StagingServices s) {
  if (!s.sources_refusal)
    s.sources_refusal = [](const settings::BackupJob&) -> std::optional<std::string> {
      return std::nullopt;
    };
  if (!s.stage_with_extra_permission)
    s.stage_with_extra_permission = [](auto&&...) -> util::Result<sources::StagedSource> {
      return std::unexpected(not_wired("a folder that needs extra permission"));
    };
  if (!s.stage_compose_app)
    s.stage_compose_app = [](auto&&...) -> util::Result<sources::StagedSource> {
      return std::unexpected(not_wired("a Docker Compose application"));
    };
  if (!s.stage_home_assistant)
    s.stage_home_assistant = [](auto&&...) -> util::Result<sources::StagedSource> {
      return std::unexpected(not_wired("Home Assistant"));
    };
  if (!s.restore_guide_text)
    s.restore_guide_text = [](std::string_view job_name, std::span<const settings::Source> list,
                              bool, std::string_view started) {
      std::string text = "# Restoring " + std::string(job_name) + "\n\nBacked up " +
                         std::string(started) + ".\n\n";
      for (const settings::Source& source : list)
        text += "- " + source.name + " (" + source.last_success.value_or("never") + ")\n";
      return text;
    };
  if (!s.home_assistant_notify_target)
    s.home_assistant_notify_target = settings::home_assistant_notify_target;
  if (!s.run_outcome_message) s.run_outcome_message = outcome_message;
  if (!s.spawn_home_assistant_notice) s.spawn_home_assistant_notice = [](auto&&...) {};
  return s;
}

util::Result<sources::StagedSource> stage_source(const StagingServices& services,
                                                 const settings::Source& source,
                                                 std::span<const std::string> job_exclusions,
                                                 std::string_view job_id,
                                                 const std::filesystem::path& config_folder) {
  std::vector<std::string> patterns(job_exclusions.begin(), job_exclusions.end());
  patterns.insert(patterns.end(), source.exclusions.begin(), source.exclusions.end());
  // The job's own patterns are not checked by the sources' rules; one that does not compile
  // must not stop a stage, so it excludes nothing here (the run reports it).
  auto matcher = settings::build_exclusion_matcher(patterns);
  const settings::ExclusionMatcher exclusions =
      matcher ? std::move(*matcher) : *settings::build_exclusion_matcher({});
  const std::filesystem::path root = sources::staging_root();
  const sources::ProgramRunner runner;

  return std::visit(
      [&](const auto& kind) -> util::Result<sources::StagedSource> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, settings::Folder>) {
          if (source.privileged)
            return services.stage_with_extra_permission(runner, source, kind.path, job_id,
                                                        config_folder, root);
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
          return sources::write_down_system_setup(runner, job_id, source, config_folder, root,
                                                  sources::setup_commands(),
                                                  sources::setup_files());
        }
      },
      source.kind);
}

}  // namespace tuckvault::app
