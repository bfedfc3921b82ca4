// The one table of the window's commands: every command the window can call, in one row each
// (see table.hpp for how a row reads). The rows keep the order in which the commands are
// documented for the window: jobs and settings, updates and printing, watchers and schedulers,
// sources, cloud destinations, then runs, restores, checks, maintenance and keys.
#include "commands/table.hpp"

#include <algorithm>

#include "commands/cloud.hpp"
#include "commands/sources.hpp"

namespace tuckvault::commands {

namespace {

// Stands in for the start-up warnings until their body is built.
Reply startup_warnings_to_come(const Context&) {
  return std::unexpected(runs::unfinished_task_message(
      "get_startup_warnings", runs::detail::cancelled_error(runs::next_task_number()).reason));
}

constexpr std::array kCommands = {
    not_built("get_jobs"),
    not_built("get_job", text("jobId")),
    not_built("create_job", text("name"), text("sourcePath"), optional_text("destinationPath")),
    not_built("update_job", job_record("job")),
    not_built("delete_job", text("jobId")),
    not_built("reset_settings"),
    not_built("get_health_summary"),
    not_built("get_backup_history", optional_text("jobId"), optional_count("limit")),
    not_built("delete_history_record", text("recordId")),
    not_built("get_checks", text("jobId"), optional_count("limit")),
    not_built("jobs_with_a_failed_check"),
    not_built("backup_size", text("jobId")),
    not_built("estimate_backup", text("jobId")),
    not_built("get_desktop_notifications"),
    not_built("toggle_desktop_notifications", flag("enabled")),
    not_built("get_ransomware_protection"),
    not_built("toggle_ransomware_protection", flag("enabled")),
    not_built("get_upload_speed_limit"),
    not_built("set_upload_speed_limit", optional_rate("kbps")),
    inline_command<&startup_warnings_to_come>("get_startup_warnings"),
    not_built("check_for_update"),
    not_built("install_update"),
    not_built("print_this_window"),
    not_built("start_scheduler", text("jobId")),
    not_built("stop_scheduler", text("jobId")),
    not_built("start_watching_job", text("jobId")),
    not_built("stop_watching_job", text("jobId")),
    not_built("get_watching_jobs"),
    not_built("start_all_watchers"),
    command<&drive_of_folder>("drive_of_folder", text("folder")),
    command<&guess_postgres>("guess_postgres", text("project")),
    command<&list_compose_projects>("list_compose_projects"),
    command<&check_home_assistant>("check_home_assistant", text("url"), text("sourceId")),
    command<&save_home_assistant_token>("save_home_assistant_token", text("sourceId"),
                                        text("token")),
    command<&allow_privileged_folder>("allow_privileged_folder", text("folder")),
    command<&get_cloud_credentials>("get_cloud_credentials"),
    command<&save_cloud_credentials>("save_cloud_credentials", text("googleClientId"),
                                     text("googleClientSecret")),
    command<&connect_cloud_provider>("connect_cloud_provider", text("provider")),
    command<&connect_and_add_cloud_destination>("connect_and_add_cloud_destination", text("jobId"),
                                                text("provider"), text("name"), text("folderPath")),
    command<&add_cloud_destination>("add_cloud_destination", text("jobId"), text("provider"),
                                    text("name"), text("folderPath"), text("refreshToken")),
    command<&save_bucket_destination>(
        "save_bucket_destination", text("jobId"), optional_text("destinationId"), text("provider"),
        text("name"), text("folderPath"), bucket("settings"), text("secretAccessKey")),
    command<&test_bucket_destination>(
        "test_bucket_destination", text("jobId"), optional_text("destinationId"), text("provider"),
        text("folderPath"), bucket("settings"), text("secretAccessKey")),
    command<&remove_cloud_destination>("remove_cloud_destination", text("jobId"),
                                       text("destinationId")),
    command<&toggle_cloud_destination>("toggle_cloud_destination", text("jobId"),
                                       text("destinationId"), flag("enabled")),
    not_built("start_backup", text("jobId"), optional_text("backupType")),
    not_built("start_all_backups"),
    not_built("cancel_backup", text("jobId")),
    not_built("cancel_all_backups"),
    not_built("ransomware_acknowledge", text("jobId"), text("action")),
    not_built("start_restore", text("jobId"), optional_text("restoreTo"),
              optional_text("conflictResolution"), optional_text("snapshotId"),
              optional_text("onlyUnder")),
    not_built("cancel_restore", text("jobId")),
    not_built("restore_one_file", text("jobId"), text("file"), text("saveTo"),
              optional_text("snapshotId")),
    not_built("list_snapshots", text("jobId")),
    not_built("list_snapshot_entries", text("jobId"), text("snapshotId"), optional_text("dir"),
              optional_text("contains")),
    not_built("verify_backup", text("jobId")),
    not_built("check_by_restoring", text("jobId")),
    not_built("delete_backup_files", text("jobId")),
    not_built("plan_add_only_prune", text("jobId"), count("keep")),
    not_built("carry_out_add_only_prune", text("jobId"), count("keep")),
    not_built("reclaim_old_versions", text("jobId")),
    not_built("old_versions_offer", text("jobId")),
    not_built("version_store_stats", text("jobId")),
    not_built("set_up_repository_key", text("jobId"), text("passphrase"),
              flag("keepUnlockedOnThisComputer")),
    not_built("unlock_repository_key", text("jobId"), text("kind"), text("secret")),
    not_built("lock_repository_key", text("jobId")),
    not_built("get_repository_key_state", text("jobId")),
    not_built("change_repository_passphrase", text("jobId"), text("current"), text("next")),
    not_built("replace_recovery_key", text("jobId"), text("passphrase")),
    not_built("forget_repository_slot", text("jobId"), text("slotId")),
    not_built("recovery_sheet_text", text("jobId"), text("recoveryWords"), text("keyIdShort")),
    not_built("save_recovery_sheet", text("jobId"), text("saveTo"), text("recoveryWords"),
              text("keyIdShort")),
};

// Every name is this long at least and at most, so a name of another length is looked at no
// further.
constexpr std::size_t kShortestName =
    std::ranges::min(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();
constexpr std::size_t kLongestName =
    std::ranges::max(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Command& row : kCommands)
    if (row.name == name) return &row;
  return nullptr;
}

namespace detail {

std::string bytes_refusal(std::string_view command, std::string_view key) {
  return settings::invalid_argument(key, command,
                                    "command " + std::string(command) +
                                        " expected a value for key " + std::string(key) +
                                        " but the IPC call used a bytes payload")
      .message;
}

Reply not_run(const Command& row, std::uint64_t task) {
  return std::unexpected(
      runs::unfinished_task_message(row.name, runs::detail::cancelled_error(task).reason));
}

}  // namespace detail

}  // namespace tuckvault::commands
