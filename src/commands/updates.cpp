#include "commands/updates.hpp"

#include "net/http.hpp"
#include "sources/programs.hpp"

namespace tuckvault::commands {

namespace {

constexpr std::string_view kNoUpdate = "No update is available.";
// Obtaining the updater fails for a build made without an update address: a check that could not
// be made must not read as one that found nothing newer.
constexpr std::string_view kNoUpdater =
    "This build of TuckVault does not check for updates: it was built without an update "
    "address. Updates come with the package it was installed from.";
constexpr std::string_view kWaiting = "Backups are waiting to run. Let them finish, then update.";
constexpr std::string_view kRunning =
    "A backup is running. Wait for it to finish, or cancel it, then update.";

// The updater's programs (dpkg-deb, pkexec) go through the one runner of outside programs.
std::expected<platform::ProgramOutcome, std::string> run_program(
    std::string_view program, std::span<const std::string> arguments) {
  auto run = sources::ProgramRunner().run_captured(std::string(program), arguments);
  if (!run) return std::unexpected(run.error().text());
  return platform::ProgramOutcome{run->success, std::move(run->stdout_text),
                                  std::move(run->stderr_text)};
}

std::string download_failure_text(const platform::DownloadFailure& failure) {
  if (failure.status != 0)
    return "Download request failed with status: " + net::status_text(failure.status);
  return failure.text;
}

// The offer as the updater sees it now, on the blocking pool.
runs::Task<std::expected<std::optional<platform::Offer>, std::string>> fresh_check(
    std::shared_ptr<platform::Updater> updater) {
  auto step = blocking_step("Checking for an update", [updater] { return updater->check(); });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// The package, with one "update-download-progress" per piece received.
runs::Task<std::expected<std::vector<std::uint8_t>, std::string>> download_package(
    const Context& cx, platform::Offer offer) {
  auto step = blocking_step(
      "Downloading the update", [updater = cx.updater, app = cx.app, offer = std::move(offer)] {
        DownloadProgress progress;
        auto body = updater->download(
            offer, [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total) {
              progress.downloaded += chunk.size();
              progress.total = total;
              app.emit(kDownloadProgressEvent, reply_json(progress));
            });
        return body ? std::expected<std::vector<std::uint8_t>, std::string>(std::move(*body))
                    : std::unexpected(download_failure_text(body.error()));
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// The package checked and staged: its signature verified, then its own version read from it.
runs::Task<std::expected<platform::StagedPackage, std::string>> verify_and_stage(
    std::shared_ptr<platform::Updater> updater, platform::Offer offer,
    std::vector<std::uint8_t> package) {
  auto step = blocking_step("Checking the update", [updater, offer = std::move(offer),
                                                    package = std::move(package)]() mutable {
    auto verified = updater->verify(offer, std::move(package));
    if (!verified)
      return std::expected<platform::StagedPackage, std::string>(std::unexpect, verified.error());
    return updater->stage(offer, *verified);
  });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// Installs, and removes the staged copy before answering: a successful install restarts the
// program, which runs no destructor.
runs::Task<std::expected<void, std::string>> install_staged(
    std::shared_ptr<platform::Updater> updater, std::shared_ptr<platform::StagedPackage> package) {
  auto step =
      blocking_step("Installing the update", [updater, package = std::move(package)]() mutable {
        auto installed = updater->install(*package);
        package.reset();
        return installed;
      });
  auto done = co_await std::move(step);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

// The offered package, downloaded, verified and staged; no mark is held meanwhile, so a slow
// server holds up no backup.
runs::Task<std::expected<platform::StagedPackage, std::string>> fetch_offered_package(
    const Context& cx) {
  auto checking = fresh_check(cx.updater);
  auto offer = co_await std::move(checking);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (!*offer) co_return std::unexpected(std::string(kNoUpdate));
  auto downloading = download_package(cx, **offer);
  auto package = co_await std::move(downloading);
  if (!package) co_return std::unexpected(std::move(package.error()));
  auto staging = verify_and_stage(cx.updater, std::move(**offer), std::move(*package));
  co_return co_await std::move(staging);
}

}  // namespace

std::shared_ptr<platform::Updater> make_updater(platform::UpdaterSettings settings) {
  if (settings.manifest_url.empty()) return nullptr;
  return std::make_shared<platform::Updater>(std::move(settings), run_program);
}

std::expected<runs::UpdateInProgress, std::string> update_is_safe_now(
    const std::shared_ptr<runs::BackupState>& backups, runs::RunQueue& queue) {
  if (!queue.lock()->waiting.empty()) return std::unexpected(std::string(kWaiting));
  auto mark = runs::mark_update_in_progress(backups);
  if (!mark) return std::unexpected(std::string(kRunning));
  return std::move(*mark);
}

runs::Task<Reply> check_for_update(const Context& cx) {
  const std::string current(platform::kProgramVersion);
  UpdateInfo info{false, current, current, ""};
  if (!cx.updater) co_return std::unexpected(std::string(kNoUpdater));
  if (auto ready = cx.updater->ready(); !ready) co_return std::unexpected(ready.error());
  auto checking = fresh_check(cx.updater);
  auto offer = co_await std::move(checking);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (*offer) info = {true, current, (*offer)->version, (*offer)->notes};
  co_return reply_json(info);
}

runs::Task<Reply> install_update(const Context& cx) {
  // Asked first, before any network access, so that a refusal comes at once; the mark itself is
  // set only for the install.
  if (auto refusal = update_is_safe_now(cx.app.backup_state(), *cx.app.run_queue()); !refusal)
    co_return std::unexpected(std::move(refusal.error()));
  if (!cx.updater) co_return std::unexpected(std::string(kNoUpdater));
  auto turn = cx.updater->begin_install();
  if (!turn) co_return std::unexpected(std::string(kRunning));
  if (auto ready = cx.updater->ready(); !ready) co_return std::unexpected(ready.error());
  auto fetching = fetch_offered_package(cx);
  auto staged = co_await std::move(fetching);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // Held until this body ends, however it ends: while it is, no run can claim a folder.
  auto reservation = update_is_safe_now(cx.app.backup_state(), *cx.app.run_queue());
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  auto installing =
      install_staged(cx.updater, std::make_shared<platform::StagedPackage>(std::move(*staged)));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (cx.shell) cx.shell->restart_program();
  co_return std::string(kNull);
}

runs::Task<Reply> cancel_update(const Context& cx) {
  if (cx.updater) cx.updater->cancel_download();
  co_return std::string(kNull);
}

}  // namespace tuckvault::commands
