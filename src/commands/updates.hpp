// The program's own updates: asking whether a newer version is offered, and installing it while
// no run can start.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/frame.hpp"
#include "platform/updater.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "util/json/record.hpp"

namespace tuckvault::commands {

// The reply of check_for_update.
struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string new_version;  // the current version when none is offered
  std::string notes;        // "" when none is offered or the manifest has none
};

// The payload of "update-download-progress", one per piece of the package received.
struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // the Content-Length; null when missing or not a number
};

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";

// The updater of these settings, installing through pkexec found on PATH; null when they name
// no manifest address (the build was made without an update server).
std::shared_ptr<platform::Updater> make_updater(platform::UpdaterSettings settings);

// Whether an update may install now: "Backups are waiting to run. Let them finish, then
// update." while anything waits in the queue (looked at first, under the queue's lock alone);
// "A backup is running. Wait for it to finish, or cancel it, then update." while any run is
// registered or another install holds the mark; otherwise the installing-update mark, set, which
// refuses every folder claim until it is dropped.
[[nodiscard]] std::expected<runs::UpdateInProgress, std::string> update_is_safe_now(
    const std::shared_ptr<runs::BackupState>& backups, runs::RunQueue& queue);

// UpdateInfo for the manifest as it is now; the updater's sentence when it cannot be read.
runs::Task<Reply> check_for_update(const Context& cx);

// Downloads and verifies the offered update, checks that the package is the version offered,
// then installs it under the installing-update mark and restarts the program (no reply). A
// refusal or failure answers its sentence with the mark cleared and nothing installed. One
// install at a time: another meanwhile is refused as if a backup were running.
runs::Task<Reply> install_update(const Context& cx);

// Ends the download of the install under way (it answers kDownloadCancelled); null, also when
// nothing is downloading. An install already past its download goes on.
runs::Task<Reply> cancel_update(const Context& cx);

}  // namespace tuckvault::commands

namespace tuckvault::json {

template <>
struct Record<commands::UpdateInfo> {
  using R = commands::UpdateInfo;
  static constexpr std::string_view name = "UpdateInfo";
  static constexpr auto fields = std::tuple{
      field("available", &R::available),
      field("currentVersion", &R::current_version),
      field("newVersion", &R::new_version),
      field("notes", &R::notes),
  };
};

template <>
struct Record<commands::DownloadProgress> {
  using R = commands::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields = std::tuple{
      field("downloaded", &R::downloaded),
      field("total", &R::total),
  };
};

}  // namespace tuckvault::json
