#include "store/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/posix.hpp"
#include "util/random.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingModule = "staging";
constexpr int kRenameTries = 3;
constexpr std::chrono::milliseconds kRenamePause{20};

// One draw from the kernel per process, then a counter: a getrandom per name was one more system
// call for every file copied. The counter's values pass through a bijective mix, so the names of
// one process never repeat (before 2^64 of them) and still look like independent draws; another
// process starts from its own random seed.
std::uint64_t next_staged_number() {
  static const std::uint64_t seed = [] {
    std::uint8_t bytes[8];
    util::random_bytes(bytes);
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }();
  static std::atomic<std::uint64_t> counter{0};
  // The finaliser of splitmix64: each step is invertible, so distinct inputs give distinct
  // outputs.
  std::uint64_t z = seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Flushes the staged file's data to the device. The file is opened read-only: fsync works on any
// descriptor on Linux, so a staged file whose write bits are cleared needs no permission juggling
// and keeps its mode. Something other than a file swapped in for it is refused, never waited on.
std::expected<void, util::Error> flush_staged(const fs::path& temp, const fs::path& target) {
  auto fd = util::open_regular_for_reading(temp);
  if (!fd) {
    return std::unexpected(util::Error::from_error_code(
        fd.error(), "could not open the finished copy to flush it to disk (" + temp.string() +
                        "): " + fd.error().message()));
  }
  if (util::sync_fd(fd->get()) < 0) {
    const int err = errno;
    return std::unexpected(util::Error::from_errno(
        err, "the finished copy could not be flushed to disk, so it was not put in place at " +
                 target.string() + ": " + util::os_error_text(err)));
  }
  return {};
}

// The path's components after lexical normalisation, without the empty one a trailing separator
// leaves. Normalising first keeps "root/../elsewhere" from passing as a path inside "root".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& part : p.lexically_normal())
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      committed_(std::exchange(other.committed_, true)),
      device_(other.device_),
      inode_(other.inode_) {}

StagedCopy& StagedCopy::operator=(StagedCopy&& other) noexcept {
  if (this != &other) {
    discard();
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    committed_ = std::exchange(other.committed_, true);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

StagedCopy::~StagedCopy() { discard(); }

void StagedCopy::discard() noexcept {
  if (committed_ || temp_.empty()) return;
  committed_ = true;
  // A failure, typically because the owner never created the file, is of no interest; a file
  // that would not go is swept a day later by its name.
  if (remove_staged_file(temp_)) {
    state::log::debug(kStagingModule, "Discarded a staged copy that was never committed",
                      {{"temp", temp_}});
  }
}

std::expected<File, util::Error> StagedCopy::create_file() const {
  auto file = File::create_write(temp_);
  if (!file) {
    return std::unexpected(util::Error::from_error_code(
        file.error(), "Could not write " + temp_.string() + ": " + file.error().message()));
  }
  return std::move(*file);
}

std::expected<void, util::Error> StagedCopy::commit(bool sync) && {
  return commit_staged_copy(std::move(*this), sync);
}

std::expected<StagedCopy, util::Error> create_staged_copy(const fs::path& target) {
  // An empty path and a root folder are the only targets with no folder above them; a bare
  // relative name is staged in the current folder, where it would be written.
  if (target.empty() || target.relative_path().empty()) {
    return std::unexpected(util::make_error(
        util::ErrorCode::invalid, target.string() + " has no parent directory to stage a copy in"));
  }
  return StagedCopy(target.parent_path() / staged_name_of(next_staged_number()), target);
}

std::expected<void, util::Error> commit_staged_copy(StagedCopy staged, bool sync) {
  if (sync) {
    if (auto flushed = flush_staged(staged.temp_, staged.target_); !flushed) return flushed;
  }
  // The staged file as it is before the rename, to know it again under the target's name: as its
  // writer made it, else as it stands now.
  struct stat staged_file {};
  bool known = false;
  if (staged.inode_ != 0) {
    staged_file.st_dev = staged.device_;
    staged_file.st_ino = staged.inode_;
    known = true;
  } else {
    known = ::lstat(staged.temp_.c_str(), &staged_file) == 0;
  }
  util::Error kept;
  for (int attempt = 1; attempt <= kRenameTries; ++attempt) {
    if (util::rename_path(staged.temp_, staged.target_) == 0) {
      staged.committed_ = true;
      return {};
    }
    const int err = errno;
    // Network and FUSE filesystems may carry a rename out and still answer with an error: the
    // content then stands whole at the target, and trying again would only fail on the staged
    // name that is gone. Whether the drive keeps it is for the run's flush of the drive to say.
    if (known && util::leads_to(staged.target_, staged_file)) {
      staged.committed_ = true;
      return {};
    }
    kept =
        util::Error::from_errno(err, "could not move the finished copy into place at " +
                                         staged.target_.string() + ": " + util::os_error_text(err));
    if (attempt < kRenameTries) std::this_thread::sleep_for(kRenamePause);
  }
  // Linux renames over a target whatever the target's permission bits, so unlike a platform with
  // a read-only attribute there is no fourth try to make after clearing it.
  state::log::warn(
      kStagingModule,
      "A finished copy could not be renamed into place; the destination keeps what it had",
      {{"temp", staged.temp_}, {"target", staged.target_}, {"error", kept.text()}});
  return std::unexpected(std::move(kept));
}

std::expected<void, util::Error> commit_staged_copy_into(StagedCopy staged,
                                                         const fs::path& new_target,
                                                         const fs::path& root, bool sync) {
  if (!lies_inside(staged.temp_, root) || !lies_inside(new_target, root)) {
    return std::unexpected(util::make_error(util::ErrorCode::invalid,
                                            staged.temp_.string() + " cannot be committed to " +
                                                new_target.string() + ": both have to be inside " +
                                                root.string()));
  }
  staged.target_ = new_target;
  return commit_staged_copy(std::move(staged), sync);
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  std::vector<fs::path> inner = components(path), outer = components(root);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i)
    if (inner[i] != outer[i]) return false;
  return true;
}

std::string staged_name_of(std::uint64_t number) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (int shift = 60; shift >= 0; shift -= 4) digits.push_back(kHex[(number >> shift) & 0x0f]);
  return std::string(kStagedPrefix) + digits + state::name_check(kStagedPrefix, digits);
}

namespace {

bool has_staged_digits(std::string_view name) {
  if (name.size() < kStagedPrefix.size() + kStagedDigits || !name.starts_with(kStagedPrefix))
    return false;
  for (char c : name.substr(kStagedPrefix.size(), kStagedDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_staged_name(std::string_view name) {
  if (name.size() != kStagedNameLength || !has_staged_digits(name)) return false;
  return name.substr(kStagedPrefix.size() + kStagedDigits) ==
         state::name_check(kStagedPrefix, name.substr(kStagedPrefix.size(), kStagedDigits));
}

bool is_earlier_staged_name(std::string_view name) {
  return name.size() == kEarlierStagedNameLength && has_staged_digits(name);
}

std::optional<Clock::time_point> staged_file_time(const fs::path& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &stx) != 0)
    return std::nullopt;
  auto at = [](const struct statx_timestamp& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  Clock::time_point time = at(stx.stx_mtime);
  if (stx.stx_mask & STATX_BTIME) time = std::max(time, at(stx.stx_btime));
  return time;
}

std::uint64_t sweep_staged_leftovers(std::span<const StagedLeftover> leftovers,
                                     Clock::time_point now) {
  std::uint64_t removed = 0;
  for (const StagedLeftover& leftover : leftovers) {
    if (!leftover.time || *leftover.time > now) continue;
    if (std::chrono::floor<std::chrono::seconds>(now - *leftover.time) < kStagedLeftoverAge)
      continue;
    if (auto gone = remove_staged_file(leftover.path); gone) {
      ++removed;
      state::log::info(kStagingModule, "Swept a staged copy left behind by an interrupted run",
                       {{"path", leftover.path}});
    } else {
      state::log::warn(kStagingModule, "Could not sweep an abandoned staged copy",
                       {{"path", leftover.path}, {"error", gone.error().message()}});
    }
  }
  return removed;
}

std::expected<void, std::error_code> remove_staged_file(const fs::path& path) {
  const util::AtPath at = util::at_path(path);
  if (::unlinkat(at.dir, at.name, 0) < 0) return std::unexpected(util::last_os_error());
  return {};
}

void make_read_only(const fs::path& path) noexcept {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode & ~mode_t{0222} & 07777);
}

}  // namespace tuckvault::store
