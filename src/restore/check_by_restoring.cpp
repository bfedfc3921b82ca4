#include "restore/check_by_restoring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "restore/checks.hpp"
#include "restore/copy_out.hpp"
#include "restore/restore_one.hpp"
#include "restore/restore_points.hpp"
#include "state/logging.hpp"
#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "util/posix.hpp"
#include "util/random.hpp"
#include "util/time_text.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;
namespace log = state::log;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kCheckByRestoringModule = "checks";

// "64 MB", "512 KB" or "100 bytes": the size limit as the gap's sentence names it.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1'048'576) return std::to_string(bytes / 1'048'576) + " MB";
  if (bytes >= 1'024) return std::to_string(bytes / 1'024) + " KB";
  return std::to_string(bytes) + " bytes";
}

// The name after the last "/" or "\" has an extension when its last "." is not its first
// character; "." and ".." have none. So README and .env have none, and notes. has an empty one.
bool has_extension(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0;
}

// The scratch folder as this check made it. It is only ever used while it is the very folder
// this check created: in a shared temporary folder, anything else standing at its path may have
// been put there by someone else, to read what is restored into it.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const { return path_; }

  // Makes sure the folder stands as this check made it: made now when it does not exist (yet,
  // or any more); an error when something else is at its path.
  std::expected<void, std::string> ensure() {
    if (made_) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_dev == made_->first && st.st_ino == made_->second)
          return {};
        return std::unexpected("something this check did not make stands at " + path_.string());
      }
      if (errno != ENOENT) return std::unexpected(util::os_error_text(errno));
    }
    std::error_code ignored;  // a parent that cannot be made shows in the mkdir below
    fs::create_directories(path_.parent_path(), ignored);
    // Exclusive: mkdir fails on any existing path, a link included.
    if (::mkdir(path_.c_str(), 0700) != 0) return std::unexpected(util::os_error_text(errno));
    // The mode passes through the umask on the way in; set it outright on the folder just made.
    util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      fd.close();
      ::rmdir(path_.c_str());
      return std::unexpected(util::os_error_text(err));
    }
    fd.close();
    made_.emplace(st.st_dev, st.st_ino);
    return {};
  }

  // Removes the folder when this check made it; true when nothing of it is left.
  bool clean_up() const { return !made_ || remove_scratch_folder(path_); }

 private:
  fs::path path_;
  std::optional<std::pair<dev_t, ino_t>> made_;
};

void remove_restored_copy(const fs::path& copy) {
  std::error_code ignored;
  fs::remove(copy, ignored);
}

// Whether the record still holds the entry as it was before the try: same stored name, same
// checksum.
bool entry_unchanged(const store::ManifestEntries& record, const std::string& key,
                     const store::ManifestEntry& before) {
  auto now = record.find(key);
  return now != record.end() && now->second.stored == before.stored &&
         now->second.blake3 == before.blake3;
}

state::Verdict judge_restored_copy(const fs::path& source_folder, const std::string& key,
                                   const store::ManifestEntry& before, const fs::path& restored,
                                   bool was_encrypted) {
  if (auto reference = source_file_if_unchanged(source_folder, key, before)) {
    auto source_hash = store::hash_file_blake3(*reference);
    auto restored_hash = store::hash_file_blake3(restored);
    if (source_hash && restored_hash) {
      if (*source_hash == *restored_hash) return state::verdict::MatchedSource{};
      return state::verdict::Differed{std::move(*source_hash), std::move(*restored_hash)};
    }
  }
  if (was_encrypted) return state::verdict::OpenedAndComplete{};
  return state::verdict::CopiedBack{};
}

}  // namespace

std::optional<std::string> pick_by_seed(std::span<const std::string> sorted_paths,
                                        std::uint64_t seed) {
  if (sorted_paths.empty()) return std::nullopt;
  return sorted_paths[seed % sorted_paths.size()];
}

CheckSamples pick_check_samples(const store::ManifestEntries& record, std::uint64_t size_limit,
                                std::uint64_t seed) {
  // The record's keys are in byte order already (std::string compares bytes as unsigned), so
  // candidates collected in its order are sorted, and "the path that comes first" of a tie is
  // the one met first.
  std::map<std::string, std::vector<state::Stratum>> picked;
  CheckSamples out;
  auto take = [&](state::Stratum stratum, const std::string* path, std::string why) {
    if (path)
      picked[*path].push_back(stratum);
    else
      out.gaps.push_back(state::Gap{stratum, std::move(why)});
  };
  auto seeded = [&](state::Stratum stratum, auto wanted, std::string why) {
    std::vector<std::string> candidates;
    for (const auto& [path, entry] : record)
      if (wanted(path, entry)) candidates.push_back(path);
    auto chosen = pick_by_seed(candidates, seed);
    take(stratum, chosen ? &*chosen : nullptr, std::move(why));
  };
  const std::string kNoFiles = "this backup holds no files at all";

  seeded(
      state::Stratum::never_checksummed,
      [](const std::string&, const store::ManifestEntry& e) { return !e.blake3.has_value(); },
      "every file in this backup already has a checksum, so there was no never-checked file to "
      "try");

  const std::string* oldest = nullptr;
  std::uint64_t oldest_mtime = 0;
  for (const auto& [path, entry] : record)
    if (!oldest || entry.mtime < oldest_mtime) {
      oldest = &path;
      oldest_mtime = entry.mtime;
    }
  take(state::Stratum::oldest, oldest, kNoFiles);

  const std::string* largest = nullptr;
  std::uint64_t largest_size = 0;
  for (const auto& [path, entry] : record)
    if (entry.size <= size_limit && (!largest || entry.size > largest_size)) {
      largest = &path;
      largest_size = entry.size;
    }
  take(state::Stratum::largest, largest,
       record.empty() ? kNoFiles
                      : "every file in this backup is larger than the " + size_text(size_limit) +
                            " this check will put back, so none of them was tried");

  seeded(
      state::Stratum::no_extension,
      [](const std::string& path, const store::ManifestEntry&) { return !has_extension(path); },
      "every file in this backup has an extension, so nothing here tests a name like README or "
      ".env");

  seeded(
      state::Stratum::stored_name_differs,
      [](const std::string& path, const store::ManifestEntry& e) {
        return e.stored && *e.stored != path;
      },
      "every file is stored under its own name, so nothing here tests the mapping back from a "
      "compressed or encrypted name");

  for (auto& [path, covers] : picked) out.samples.push_back(Sample{path, std::move(covers)});
  return out;
}

std::optional<fs::path> source_file_if_unchanged(const fs::path& source_folder,
                                                 std::string_view relative,
                                                 const store::ManifestEntry& entry) {
  auto path = store::join_inside_folder(source_folder, relative);
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != entry.size) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || static_cast<std::uint64_t>(st.st_mtim.tv_sec) != entry.mtime)
    return std::nullopt;
  return path;
}

store::ManifestEntries record_to_check(const fs::path& backup_folder, std::string_view job_id,
                                       const crypto::Key32* key) {
  // The sentence of a record that cannot be had is dropped: the check then has nothing to try,
  // and its gaps say so.
  auto record = load_record_for_check(backup_folder, job_id, key);
  if (!record) return {};
  // The backup records the source's canary like any other file, but no restore ever puts one of
  // the program's own names back, so trying one would fail a sound backup.
  std::erase_if(*record, [](const auto& entry) { return is_own_record_name(entry.first); });
  return std::move(*record);
}

bool remove_scratch_folder(const fs::path& scratch) {
  struct stat st {};
  if (::lstat(scratch.c_str(), &st) != 0) return true;
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return ::lstat(scratch.c_str(), &st) != 0;
}

std::expected<SingleFileRestore, std::string> restore_sample_privately(
    const fs::path& backup_folder, std::string_view job_id, std::string_view path,
    const fs::path& destination, const crypto::Key32* key) {
  // The check is handed a key only for a backup whose job encrypts: an encrypted copy found in
  // any other is refused the way a one-file restore without its key is.
  const RestoreKey held{key,
                        "This backup is not set to be encrypted, so the check did not ask for a "
                        "key to open it."};
  return copy_out_latest_file(backup_folder, job_id, path, destination, held,
                              FileAccess::owner_only);
}

state::Proof check_samples_by_restoring(const state::OperationContext& ctx,
                                        const fs::path& backup_folder, std::string_view job_id,
                                        const fs::path& source_folder,
                                        const store::ManifestEntries& record,
                                        const CheckSamples& samples, const crypto::Key32* key,
                                        const fs::path& scratch, steady_clock::time_point start,
                                        const RestoreLatestFile& restore) {
  ScratchFolder folder(scratch);
  const fs::path restored = scratch / kRestoredCopyName;
  state::Proof proof;
  for (const Sample& sample : samples.samples) {
    if (ctx.cancelled()) break;
    auto found = record.find(sample.key);
    const store::ManifestEntry before =
        found == record.end() ? store::ManifestEntry{} : found->second;
    state::Tried tried{sample.key, sample.covers, 0, state::verdict::Unchecked{}};
    // Only once the folder is known to be the one this check made is anything in it removed.
    if (auto made = folder.ensure(); !made) {
      tried.verdict =
          state::verdict::Unchecked{"There was nowhere to put the restored copy: " + made.error()};
      proof.tried.push_back(std::move(tried));
      ctx.yield_now();
      continue;
    }
    remove_restored_copy(restored);
    auto done = restore(backup_folder, job_id, sample.key, restored, key);
    if (!done) {
      // Told apart by reading the record again: a backup of the job may have replaced the file
      // between the pick and the try.
      if (entry_unchanged(record_to_check(backup_folder, job_id, key), sample.key, before))
        tried.verdict = state::verdict::Failed{std::move(done.error())};
      else
        tried.verdict = state::verdict::Unchecked{
            "A backup of this job rewrote this file while the check was reading it, so nothing is "
            "concluded about it. Run the check again when the backup has finished."};
    } else {
      tried.bytes = done->bytes;
      tried.verdict =
          judge_restored_copy(source_folder, sample.key, before, restored, done->was_encrypted);
    }
    proof.tried.push_back(std::move(tried));
    remove_restored_copy(restored);
    ctx.yield_now();
  }
  proof.nothing_to_try = samples.gaps;
  proof.scratch_cleaned = folder.clean_up();
  proof.duration_secs = whole_seconds_since(ctx.time(), start);
  return proof;
}

fs::path system_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

fs::path new_scratch_folder_path() {
  return system_temp_folder() / (std::string(kScratchFolderPrefix) + util::uuid_v4());
}

CheckStart begin_check_by_restoring(const state::OperationContext& ctx) {
  CheckStart begun;
  begun.instant = ctx.time().steady_now();
  const util::Instant started = util::to_instant(ctx.time().now());
  begun.started_at = util::rfc3339_utc(started);
  // Checks of the same record started within the same second pick the same files.
  const std::int64_t now = started.seconds;
  begun.seed =
      now < 0 ? static_cast<std::uint64_t>(-(now + 1)) + 1 : static_cast<std::uint64_t>(now);
  begun.scratch = new_scratch_folder_path();
  return begun;
}

state::Proof carry_out_check_by_restoring(const state::OperationContext& ctx,
                                          const CheckByRestoring& check, const CheckStart& begun,
                                          const RestoreLatestFile& restore) {
  const store::ManifestEntries record =
      record_to_check(check.backup_folder, check.job_id, check.key);
  const CheckSamples samples = pick_check_samples(record, kCheckSizeLimit, begun.seed);
  return check_samples_by_restoring(ctx, check.backup_folder, check.job_id, check.source_folder,
                                    record, samples, check.key, begun.scratch, begun.instant,
                                    restore);
}

void file_check_by_restoring(const std::string& job_id, std::string started_at,
                             const state::Proof& proof) {
  keep_check_record(make_check_record(job_id, std::move(started_at), kTriggerManual, proof));
  if (!proof.scratch_cleaned)
    log::error(kCheckByRestoringModule,
               "The check's scratch folder could not be removed; a decrypted copy may be "
               "left behind",
               {{"job_id", job_id}});
  std::uint64_t problems = 0;
  for (const state::Tried& tried : proof.tried)
    if (state::is_a_problem(tried.verdict)) ++problems;
  log::info(kCheckByRestoringModule, "Checked a backup by restoring from it",
            {{"job_id", job_id},
             {"tried", proof.tried.size()},
             {"problems", problems},
             {"gaps", proof.nothing_to_try.size()}});
}

state::Proof run_check_by_restoring(const state::OperationContext& ctx,
                                    const CheckByRestoring& check,
                                    const RestoreLatestFile& restore) {
  CheckStart begun = begin_check_by_restoring(ctx);
  state::Proof proof = carry_out_check_by_restoring(ctx, check, begun, restore);
  file_check_by_restoring(check.job_id, std::move(begun.started_at), proof);
  return proof;
}

}  // namespace tuckvault::restore
