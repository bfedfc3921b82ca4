// The one table of the window's commands: every command the window can call, in one row each
// (see table.hpp for how a row reads). The rows keep the order in which the commands are
// documented for the window: jobs and settings, updates and printing, watchers and schedulers,
// sources, cloud destinations, then runs, restores, checks, maintenance and keys.
#include "commands/table.hpp"

#include <algorithm>

#include "commands/backups.hpp"
#include "commands/checks.hpp"
#include "commands/checks_run.hpp"
#include "commands/cloud.hpp"
#include "commands/deletion.hpp"
#include "commands/history.hpp"
#include "commands/jobs.hpp"
#include "commands/keys.hpp"
#include "commands/maintenance.hpp"
#include "commands/recovery_sheet.hpp"
#include "commands/restores.hpp"
#include "commands/sizes.hpp"
#include "commands/sources.hpp"
#include "commands/startup.hpp"
#include "commands/switches.hpp"
#include "commands/triggers.hpp"
#include "commands/updates.hpp"

namespace tuckvault::commands {

namespace {

// Being constexpr, the rows are built at compile time, and the array's size follows from their
// number. A row's keys fill the front of its seven slots and the rest stay empty; run_row knows
// from its kinds how many to read. So get_checks reads keys[0] as a string and keys[1] as an
// optional count. save_bucket_destination fills all seven, so a longer list needs a larger
// kMostArguments. The compile-time check sees types, not meanings: two neighbouring text keys in
// the wrong order still compile and hand the body swapped values. Names must be unique, since
// lookup stops at the first match.
constexpr std::array kCommands = {
    command<&get_jobs>("get_jobs"),
    command<&get_job>("get_job", text("jobId")),
    command<&create_job>("create_job", text("name"), text("sourcePath"),
                         optional_text("destinationPath")),
    command<&update_job>("update_job", job_record("job")),
    command<&delete_job>("delete_job", text("jobId")),
    command<&reset_settings>("reset_settings"),
    command<&check_backup_folder>("check_backup_folder", text("sourcePath"), text("folder")),
    command<&get_health_summary>("get_health_summary"),
    command<&get_backup_history>("get_backup_history", optional_text("jobId"),
                                 optional_count("limit")),
    command<&delete_history_record>("delete_history_record", text("recordId")),
    command<&get_checks>("get_checks", text("jobId"), optional_count("limit")),
    command<&jobs_with_a_failed_check>("jobs_with_a_failed_check"),
    command<&backup_size>("backup_size", text("jobId")),
    command<&estimate_backup>("estimate_backup", text("jobId")),
    command<&get_desktop_notifications>("get_desktop_notifications"),
    command<&toggle_desktop_notifications>("toggle_desktop_notifications", flag("enabled")),
    command<&get_ransomware_protection>("get_ransomware_protection"),
    command<&toggle_ransomware_protection>("toggle_ransomware_protection", flag("enabled")),
    command<&get_upload_speed_limit>("get_upload_speed_limit"),
    command<&set_upload_speed_limit>("set_upload_speed_limit", optional_rate("kbps")),
    inline_command<&get_startup_warnings>("get_startup_warnings"),
    command<&check_for_update>("check_for_update"),
    command<&install_update>("install_update"),
    command<&cancel_update>("cancel_update"),
    command<&print_this_window>("print_this_window", optional_text("fileName")),
    command<&start_scheduler>("start_scheduler", text("jobId")),
    command<&stop_scheduler>("stop_scheduler", text("jobId")),
    command<&start_watching_job>("start_watching_job", text("jobId")),
    command<&stop_watching_job>("stop_watching_job", text("jobId")),
    command<&get_watching_jobs>("get_watching_jobs"),
    command<&start_all_watchers>("start_all_watchers"),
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
    command<&start_backup>("start_backup", text("jobId"), optional_text("backupType")),
    command<&start_all_backups>("start_all_backups"),
    command<&cancel_backup>("cancel_backup", text("jobId")),
    command<&cancel_all_backups>("cancel_all_backups"),
    command<&ransomware_acknowledge>("ransomware_acknowledge", text("jobId"), text("action")),
    command<&start_restore>("start_restore", text("jobId"), optional_text("restoreTo"),
                            optional_text("conflictResolution"), optional_text("snapshotId"),
                            optional_text("onlyUnder")),
    command<&cancel_restore>("cancel_restore", text("jobId")),
    command<&restore_one_file>("restore_one_file", text("jobId"), text("file"), text("saveTo"),
                               optional_text("snapshotId")),
    command<&list_snapshots>("list_snapshots", text("jobId")),
    command<&list_snapshot_entries>("list_snapshot_entries", text("jobId"), text("snapshotId"),
                                    optional_text("dir"), optional_text("contains")),
    command<&verify_backup>("verify_backup", text("jobId")),
    command<&rebuild_backup_record>("rebuild_backup_record", text("jobId")),
    command<&check_by_restoring>("check_by_restoring", text("jobId")),
    command<&delete_backup_files>("delete_backup_files", text("jobId")),
    command<&plan_add_only_prune>("plan_add_only_prune", text("jobId"), count("keep")),
    command<&carry_out_add_only_prune>("carry_out_add_only_prune", text("jobId"), count("keep")),
    command<&reclaim_old_versions>("reclaim_old_versions", text("jobId")),
    command<&old_versions_offer>("old_versions_offer", text("jobId")),
    command<&version_store_stats>("version_store_stats", text("jobId")),
    command<&set_up_repository_key>("set_up_repository_key", text("jobId"), text("passphrase"),
                                    flag("keepUnlockedOnThisComputer")),
    command<&unlock_repository_key>("unlock_repository_key", text("jobId"), text("kind"),
                                    text("secret")),
    command<&lock_repository_key>("lock_repository_key", text("jobId")),
    command<&get_repository_key_state>("get_repository_key_state", text("jobId")),
    command<&change_repository_passphrase>("change_repository_passphrase", text("jobId"),
                                           text("current"), text("next")),
    command<&replace_recovery_key>("replace_recovery_key", text("jobId"), text("passphrase")),
    command<&forget_repository_slot>("forget_repository_slot", text("jobId"), text("slotId")),
    command<&recovery_sheet_text>("recovery_sheet_text", text("jobId"), text("recoveryWords"),
                                  text("keyIdShort")),
    command<&save_recovery_sheet>("save_recovery_sheet", text("jobId"), text("saveTo"),
                                  text("recoveryWords"), text("keyIdShort")),
};

// Every name is this long at least and at most, so a name of another length is looked at no
// further.
constexpr std::size_t kShortestName =
    std::ranges::min(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();
// The projection compares rows by name length, and the winning row's own length is then taken.
// With these rows the bounds are 7, from get_job, and 33, from connect_and_add_cloud_destination.
// Both follow the table by themselves when a row is added or renamed, but the table must keep at
// least one row, as min and max need a non-empty range.
constexpr std::size_t kLongestName =
    std::ranges::max(kCommands, {}, [](const Command& c) { return c.name.size(); }).name.size();

}  // namespace

// The span is a view of the array itself, not a copy. The array has static storage, so the span
// and pointers to its rows stay valid for as long as the program runs.
std::span<const Command> command_table() { return kCommands; }

// The result points into kCommands, and that matters beyond the lookup: run_row is a coroutine
// that takes its row by reference and reads the name and keys from it once it runs. The row must
// therefore outlive the call's task, which a table row does and a local copy might not.
const Command* find_command(std::string_view name) {
  // Both bounds are inclusive: a name of 7 or 33 characters goes on to the comparison, while an
  // empty one or one of 34 is answered here. The test only saves work; without it the loop would
  // give the same answer.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // The row is bound by reference because its address is returned; a loop variable held by value
  // would leave the caller a dangling pointer. The whole name has to match, case included, so
  // get_job does not find get_jobs although it is its beginning.
  for (const Command& row : kCommands)
    if (row.name == name) return &row;
  // Reached when the length fits but no row has the name, as with get_jobz. The caller gets the
  // same null as for a length out of bounds and has to test for it before using the row.
  return nullptr;
}

namespace detail {

// take_argument calls this before it considers whether the kind is optional, so a bytes payload is
// refused even where a missing key would be accepted: get_backup_history, with two optional
// arguments, is refused over jobId. A command without arguments never gets here and runs whatever
// the payload. JSON that is not an object is treated as lacking the key instead.
std::string bytes_refusal(std::string_view command, std::string_view key) {
  // The key goes first here and the command second, the reverse of this function's own parameters.
  // Both are string views, so a swap would compile and name the wrong thing in the refusal. For
  // get_job the reason reads "command get_job expected a value for key jobId but the IPC call used
  // a bytes payload".
  return settings::invalid_argument(key, command,
                                    "command " + std::string(command) +
                                        " expected a value for key " + std::string(key) +
                                        " but the IPC call used a bytes payload")
      .message;
}

// The reply is always an error, built from the row's name and the reason worded for this task
// number. run_unbuilt calls it only after the arguments have been read, so a bad argument is
// reported in preference to this answer.
Reply not_run(const Command& row, std::uint64_t task) {
  return std::unexpected(
      runs::unfinished_task_message(row.name, runs::detail::cancelled_error(task).reason));
}

}  // namespace detail

}  // namespace tuckvault::commands
