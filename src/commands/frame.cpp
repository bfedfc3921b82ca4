/*
 * Looks up jobs, folders, keys and shared facilities for the command bodies, and holds the work a
 * body leaves for after its answer. The lookups that take only a job id load the settings on each
 * call and return copies, so a result is a snapshot that later settings changes do not reach.
 * Their refusals are finished sentences that a body can pass on as its reply, while a missing key
 * is an empty optional.
 */
#include "commands/frame.hpp"

#include <utility>

#include "crypto/keyload.hpp"
#include "settings/blank.hpp"

namespace tuckvault::commands {

void AfterAnswer::then(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // One slot, not a queue: a second call before take() replaces the earlier work, which then never
  // runs.
  work_ = std::move(work);
}

std::function<void()> AfterAnswer::take() {
  std::lock_guard lock(mutex_);
  // Empties the slot, so a second take() gives an empty function. The caller runs the work after
  // the lock is released.
  return std::exchange(work_, nullptr);
}

namespace {
constexpr std::string_view kNoFolder =
    "This job has no backup folder, so there is no history to look at.";

// A missing folder and a blank one both give none. The trimmed view points into the job, so its
// text is copied out.
std::optional<std::string> trimmed_folder(const settings::BackupJob& job) {
  if (!job.destination_path) return std::nullopt;
  const std::string_view folder = settings::trim_blank(*job.destination_path);
  if (folder.empty()) return std::nullopt;
  return std::string(folder);
}
}  // namespace

const settings::BackupJob* first_job_with_id(const settings::AppConfig& config,
                                             std::string_view job_id) {
  for (const auto& job : config.jobs)
    if (job.id == job_id) return &job;
  return nullptr;
}

settings::BackupJob* first_job_with_id(settings::AppConfig& config, std::string_view job_id) {
  // as_const picks the const overload; without it this function would call itself forever. Casting
  // const away is sound because the caller's config is not const.
  return const_cast<settings::BackupJob*>(first_job_with_id(std::as_const(config), job_id));
}

const CloudFacilities& cloud_facilities(const Context& cx) {
  if (cx.cloud) return *cx.cloud;
  // Built on the first call that needs it and kept until the program ends, so the reference
  // outlives the Context.
  static const CloudFacilities program;
  return program;
}

std::expected<std::shared_ptr<platform::CredentialStore>, std::string> credential_store(
    const Context& cx) {
  if (auto store = cx.app.credential_store()) return store;
  return std::unexpected(std::string("This computer's credential store is not available."));
}

std::expected<settings::BackupJob, std::string> find_job(std::string_view job_id) {
  const auto config = state::load_config();
  const auto* job = first_job_with_id(config, job_id);
  if (!job) return std::unexpected(std::string(kJobNotFound));
  // Copied out, because job points into config, which ends with this function.
  return *job;
}

std::expected<settings::BackupJob, std::string> find_single_folder_job(std::string_view job_id) {
  auto job = find_job(job_id);
  // A failed lookup skips this test and keeps its own sentence.
  if (job && !job->sources.empty()) return std::unexpected(std::string(kSeveralSourcesRefusal));
  return job;
}

std::expected<std::optional<std::string>, std::string> job_destination(std::string_view job_id) {
  const auto config = state::load_config();
  const auto* job = first_job_with_id(config, job_id);
  if (!job) return std::unexpected(std::string(kJobNotFound));
  return trimmed_folder(*job);
}

std::expected<std::string, std::string> single_folder_destination(std::string_view job_id) {
  // One read of the settings answers both questions, so a change between them cannot mix two
  // versions of the job.
  const auto config = state::load_config();
  const auto* job = first_job_with_id(config, job_id);
  if (job && !job->sources.empty()) return std::unexpected(std::string(kSeveralSourcesRefusal));
  if (!job) return std::unexpected(std::string(kJobNotFound));
  auto folder = trimmed_folder(*job);
  if (!folder) return std::unexpected(std::string(kNoFolder));
  return std::move(*folder);
}

std::optional<crypto::Key32> held_key_for_folder(const runs::AppHandle& app,
                                                 const std::string& folder) {
  const auto& sessions = app.key_sessions();
  if (!sessions) return std::nullopt;
  return crypto::held_key_for_folder(folder, *sessions);
}

runs::Task<std::optional<crypto::Key32>> key_or_none(const runs::AppHandle& app,
                                                     std::string folder) {
  auto fetch = runs::fetch_key_for_command(app, std::move(folder));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::nullopt;
  co_return std::move(*fetched);
}

}  // namespace tuckvault::commands
