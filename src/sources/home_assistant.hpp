// The Home Assistant source: Home Assistant makes one of its own backups on request, TuckVault
// waits for it, downloads the archive into "home-assistant-backup.tar" in the source's staging
// folder, checks it, and deletes the backup on the server once the run no longer needs it.
//
// Two changes outside the backup are owed in the undo journal, in this order: the staging
// folder (owed before it is emptied) and the server's backup (owed as soon as the server names
// it, since its id exists only then). A failed stage undoes both at once, newest first, on the
// same session; a staged source hands both to the run, which carries them out after the
// source's backup, the deletion on a new session to the address recorded in the journal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "settings/source.hpp"
#include "sources/ha_session.hpp"
#include "sources/releases.hpp"
#include "sources/staging.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

inline constexpr std::string_view kHassioAgent = "hassio.local";  // with add-ons and folders
inline constexpr std::string_view kCoreAgent = "backup.local";    // Home Assistant and database
inline constexpr std::string_view kHomeAssistantBackupFile = "home-assistant-backup.tar";

// How long to wait for Home Assistant to finish its backup: `polls` polls of "backup/info",
// `interval` apart (also after the last). `pause` blocks the calling thread; empty sleeps it.
struct PollPolicy {
  std::chrono::milliseconds interval{5000};
  std::uint32_t polls = 720;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The policy stage_home_assistant uses: 5 s and 720 polls (one hour), unless a test setting
// replaced it (set_home_assistant_poll_policy_for_tests, which only the test host calls).
PollPolicy home_assistant_poll_policy();
void set_home_assistant_poll_policy_for_tests(std::optional<PollPolicy> policy);

// "hassio.local" when Home Assistant offers it, else "backup.local", else the sentence that it
// has no local backup location. The order of Home Assistant's list plays no part.
[[nodiscard]] util::Result<std::string> pick_backup_agent(HomeAssistantSession& session);

// The "backup/generate" command for the agent: never with a password.
nlohmann::json generate_backup_command(std::string_view agent, std::string_view backup_name);

// "TuckVault " and the local date and time ("%Y-%m-%d %H:%M:%S"): how the backup is found
// again in Home Assistant's list.
std::string home_assistant_backup_name(std::chrono::system_clock::time_point now);

// The whole staging on an open session. Any failure after the staging folder was owed undoes
// what was owed (undo_home_assistant_staging) and gives the failure's sentence.
[[nodiscard]] util::Result<StagedSource> make_home_assistant_backup(
    const settings::Source& source, const settings::HomeAssistant& home_assistant,
    std::string_view job_id, const std::filesystem::path& config_folder,
    const std::filesystem::path& staging_root, HomeAssistantSession& session,
    std::string_view backup_name, const PollPolicy& policy);

// What the staging dispatch calls: reads the source's token, connects, makes the backup named
// after `now` and drops the session.
[[nodiscard]] util::Result<StagedSource> stage_home_assistant(
    platform::CredentialStore& store, const settings::Source& source,
    const settings::HomeAssistant& home_assistant, std::string_view job_id,
    const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
    std::chrono::system_clock::time_point now,
    const PollPolicy& policy = home_assistant_poll_policy());

// "backup/delete" for the id; the command's own text when it fails.
[[nodiscard]] util::Result<void> delete_home_assistant_backup(HomeAssistantSession& session,
                                                std::string_view backup_id);

// Undoes `owed` newest first on the open session, settles each undo that worked and gives
// `failure` back unchanged; whatever could not be undone stays owed for the next start.
util::Error undo_home_assistant_staging(HomeAssistantSession& session,
                                        const std::filesystem::path& config_folder,
                                        const std::vector<OwedRelease>& owed, util::Error failure);

// Downloads the backup over REST with the session's token on a thread of its own (joined
// before this returns), streamed to `file` and flushed to the disk; the bytes written. The
// texts are those explain_home_assistant_refusal turns into the user's sentence, except for a
// body longer than the `announced` size: its reading stops there, the file never holds more,
// and the failure (code corrupt) is the sentence the user sees as it is.
[[nodiscard]] util::Result<std::uint64_t> download_home_assistant_backup(const HomeAssistantSession& session,
                                                           std::string_view backup_id,
                                                           std::string_view agent,
                                                           const std::filesystem::path& file,
                                                           std::optional<std::uint64_t> announced);

// True when the file's first 512 bytes are a ustar header ("ustar" at offset 257).
bool is_tar_archive(const std::filesystem::path& file);

// The undo of a "delete_ha_backup" entry: the token stored now for its source, a new session to
// the address recorded when the backup was made, "backup/delete", and the session dropped.
[[nodiscard]] util::Result<void> delete_owed_home_assistant_backup(platform::CredentialStore& store,
                                                     const release::DeleteHaBackup& owed);

// The same, as the undo step the run, the stagers and the start-up retry hand to
// carry_out_release (Undoers::delete_ha_backup). `store` lives as long as the program.
std::function<util::Result<void>(const release::DeleteHaBackup&)> home_assistant_backup_deleter(
    platform::CredentialStore& store);

}  // namespace tuckvault::sources
