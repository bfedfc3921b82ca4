// Staged copies: how anything lands in a backup folder without ever being seen half written.
//
// The new content is written into a file beside its target under a reserved name, ".tkvtmp-"
// followed by 16 random lowercase hex digits and three letters that check them. Only when the content is complete is the staged file
// committed, that is renamed over the target in one step; a reader therefore sees the old file or
// the whole new one. A staged copy that is never committed deletes its file when dropped, and files
// a crash left behind are recognised by their name and swept once they are a day old.
//
// Typical use:
//
//   auto staged = create_staged_copy(target);            // names the file, touches nothing
//   if (!staged) return fail(staged.error());
//   auto file = staged->create_file();                    // the owner writes the content itself
//   ... file->write_all(bytes) ...; file->close();
//   auto done = std::move(*staged).commit(/*sync=*/true);  // fsync, then rename over `target`
//
// Every way out of a commit, success or failure, drops the StagedCopy; so after a failed commit
// the staged file is gone and the target is as it was.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "store/file_io.hpp"
#include "util/error.hpp"

namespace tuckvault::store {

using Clock = std::chrono::system_clock;

// ".tkvtmp-" followed by exactly 16 lowercase hex digits and their three check letters
// (state::name_check): a person's own file of the same shape, which a backup copies and a restore
// writes back, passes for a staged copy only by a chance of one in 238,328, so it is neither swept
// nor passed over as one of the backup folder's own files.
inline constexpr std::string_view kStagedPrefix = ".tkvtmp-";
inline constexpr std::size_t kStagedDigits = 16;
inline constexpr std::size_t kStagedNameLength = 27;

// A leftover younger than this is kept: it may belong to a run that is still writing it.
inline constexpr std::chrono::seconds kStagedLeftoverAge{86'400};

class StagedCopy {
 public:
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&& other) noexcept;
  // Deletes the staged file when the copy was never committed.
  ~StagedCopy();

  const std::filesystem::path& temp() const noexcept { return temp_; }
  const std::filesystem::path& target() const noexcept { return target_; }
  bool committed() const noexcept { return committed_; }

  // Creates (or empties) the staged file for writing. Failure: "Could not write " + temp + ": " +
  // the OS error.
  [[nodiscard]] std::expected<File, util::Error> create_file() const;

  // Tells the staged copy which file its writer made (its fstat), so that a commit knows it again
  // under the target's name without a look at the staged name first.
  void written_as(const struct stat& file) noexcept {
    device_ = file.st_dev;
    inode_ = file.st_ino;
  }

  // commit_staged_copy(std::move(*this), sync).
  [[nodiscard]] std::expected<void, util::Error> commit(bool sync) &&;

 private:
  friend std::expected<StagedCopy, util::Error> create_staged_copy(
      const std::filesystem::path& target);
  friend std::expected<void, util::Error> commit_staged_copy(StagedCopy staged, bool sync);
  friend std::expected<void, util::Error> commit_staged_copy_into(
      StagedCopy staged, const std::filesystem::path& new_target, const std::filesystem::path& root,
      bool sync);

  StagedCopy(std::filesystem::path temp, std::filesystem::path target)
      : temp_(std::move(temp)), target_(std::move(target)) {}
  void discard() noexcept;

  std::filesystem::path temp_;
  std::filesystem::path target_;
  bool committed_ = false;
  // The staged file, when its writer said which it is (inode 0: not said).
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Names a staged copy beside `target`. Creates nothing on disk. Fails with the target's path +
// " has no parent directory to stage a copy in" when the target has no parent folder.
[[nodiscard]] std::expected<StagedCopy, util::Error> create_staged_copy(const std::filesystem::path& target);

// Moves the staged file over its target, replacing a file of that name. With `sync` the staged
// file is flushed to disk first (the folder is not). The rename is tried three times, 20 ms apart.
[[nodiscard]] std::expected<void, util::Error> commit_staged_copy(StagedCopy staged, bool sync);

// As commit_staged_copy, to `new_target` instead of the target given at creation. The staged file
// and the new target must both lie inside `root` (compared by whole path components); otherwise
// the staged file is deleted and the new target left alone.
[[nodiscard]] std::expected<void, util::Error> commit_staged_copy_into(StagedCopy staged,
                                                         const std::filesystem::path& new_target,
                                                         const std::filesystem::path& root,
                                                         bool sync);

// The staged name drawn as `number`: its digits and their check letters.
std::string staged_name_of(std::uint64_t number);
bool is_staged_name(std::string_view name);

// The staged name of earlier releases: ".tkvtmp-" and the 16 digits, without check letters.
// Killed runs of those releases left such files in backup folders, where nothing else writes
// them; a person's own file may have that shape too, so a walk of a backup folder takes one for
// a leftover only where the folder's record does not name it.
inline constexpr std::size_t kEarlierStagedNameLength = 24;
bool is_earlier_staged_name(std::string_view name);

// Whether `path` is `root` or lies below it, compared by whole components after lexical
// normalisation ("root/../elsewhere" is not inside "root"). Links are not resolved: callers that
// must not be led out by one compare canonical paths.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// One candidate of a sweep: a file with a staged name and the moment it was last made or written,
// as the caller judges it (none when it cannot tell; such a file is kept).
struct StagedLeftover {
  std::filesystem::path path;
  std::optional<Clock::time_point> time;
};

// When the file at `path` (a link not followed) was last made or written, as a sweep weighs its
// age: the later of its creation time and its last-write time, the last write alone where the
// filesystem keeps no creation time. None when its metadata cannot be read.
std::optional<Clock::time_point> staged_file_time(const std::filesystem::path& path);

// Deletes each candidate that is at least 24 hours old at `now`; returns how many went.
std::uint64_t sweep_staged_leftovers(std::span<const StagedLeftover> leftovers,
                                     Clock::time_point now);

// Deletes one file. Linux lets a file be deleted whatever its own permission bits, so a
// read-only file needs no special step here.
[[nodiscard]] std::expected<void, std::error_code> remove_staged_file(const std::filesystem::path& path);

// Clears every write permission bit of a file (this platform's read-only attribute). Failures
// are ignored.
void make_read_only(const std::filesystem::path& path) noexcept;

}  // namespace tuckvault::store
