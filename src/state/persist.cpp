#include "state/persist.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "state/logging.hpp"
#include "util/posix.hpp"
#include "util/random.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kPersistModule = "persist";
constexpr int kReadAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(40);
constexpr std::string_view kKeyFileName = ".tuckvault-key.json";
constexpr std::size_t kTemporarySuffixLen = 6;
constexpr std::size_t kTemporaryDrawnLen = 3;  // drawn at random; the rest is their check
constexpr std::string_view kNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::atomic<WriteStepHook> write_step_hook{nullptr};

void reach_write_step(WriteStep step) {
  if (WriteStepHook hook = write_step_hook.load()) hook(step);
}

// A state file is "missing" only when ENOENT says so: a file standing where one of its folders
// should be is a fault to report, not a first start.
util::Error system_error_value(int err) {
  util::Error e = util::Error::from_errno(err);
  if (err == ENOTDIR) e.code = util::ErrorCode::io;
  return e;
}

std::unexpected<util::Error> system_error(int err) {
  return std::unexpected(system_error_value(err));
}

// Every state file is opened this way: a pipe or a device in a file's place is refused at once
// instead of blocking the reader until someone writes to it.
util::Result<util::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  auto fd = util::open_regular_for_reading(path);
  if (fd) return std::move(*fd);
  if (fd.error().category() == std::system_category()) return system_error(fd.error().value());
  return std::unexpected(util::make_error(util::ErrorCode::invalid, fd.error().message()));
}

// Logs the size refusal and gives its error.
std::unexpected<util::Error> refuse_for_size(const std::filesystem::path& path,
                                             std::uint64_t size) {
  log::warn(kPersistModule,
            "state file is far larger than this kind of document can be; refusing to read it",
            {{"path", path}, {"bytes", size}, {"limit", kStateFileSizeCap}});
  return std::unexpected(util::make_error(
      util::ErrorCode::corrupt,
      path.string() + " is " + std::to_string(size) +
          " bytes, which is larger than TuckVault reads for a file of this kind (" +
          std::to_string(kStateFileSizeCap) + " bytes). It has not been changed."));
}

// One read of the whole file. The cap is applied to what is read as well as to the size asked
// beforehand, so a file that grows after the size check cannot make the read unbounded.
util::Result<std::string> read_whole(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kStateFileSizeCap)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kStateFileSizeCap)
      return refuse_for_size(path, bytes.size() + static_cast<std::size_t>(n));
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The size check and a single read: how ".bak" copies are read.
util::Result<std::string> read_once_capped(const std::filesystem::path& path) {
  if (auto ok = check_state_file_size(path); !ok) return std::unexpected(ok.error());
  return read_whole(path);
}

// True when `path` is a plain file holding exactly `bytes`. The settings are read for nearly
// every command the window sends, and rewriting their ".bak" copy each time cost two flushes of
// the disk for nothing: a copy that already says the same was written, flushed, before.
bool holds_exactly(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  auto held = read_once_capped(path);
  return held && *held == bytes;
}

util::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = util::write_fd(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return system_error(EIO);  // no progress: never loop on it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_drawn_suffix(std::string_view target, std::string_view suffix) {
  return suffix.size() == kTemporarySuffixLen &&
         suffix.find_first_not_of(kNameCharacters) == std::string_view::npos &&
         suffix.substr(kTemporaryDrawnLen) ==
             name_check(target, suffix.substr(0, kTemporaryDrawnLen));
}

// A write temporary "." + name + "." + six letters or digits beside its target, created
// exclusively so that it can never be a file someone else is writing.
struct Temporary {
  util::UniqueFd fd;
  std::filesystem::path path;
  std::filesystem::path target;
};

constexpr mode_t kOrdinaryFileMode = 0666;  // before the umask
constexpr mode_t kPrivateFileMode = 0600;

util::Result<void> create_temporary(const std::filesystem::path& target, Temporary& tmp,
                                    mode_t mode = kOrdinaryFileMode) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(util::make_error(util::ErrorCode::invalid, "path is a directory"));
  const std::filesystem::path dir = target.parent_path();
  for (;;) {
    const std::string drawn = util::random_alnum(kTemporaryDrawnLen);
    std::filesystem::path candidate =
        dir / ("." + name.string() + "." + drawn + name_check(name.native(), drawn));
    int fd = util::open_for_writing(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Held until the temporary is renamed or the process ends: it tells a live write from
      // one a killed process left behind (settle_write_temporaries). A filesystem without
      // flock just goes without.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      tmp.fd = util::UniqueFd(fd);
      tmp.path = std::move(candidate);
      tmp.target = target;
      reach_write_step(WriteStep::created);
      return {};
    }
    if (errno != EEXIST && errno != EINTR) return system_error(errno);
  }
}

// Best effort: some filesystems refuse fsync on a folder, and a renamed file is in place
// whatever the answer.
void sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) util::sync_fd(dir_fd.get());
}

// A temporary whose write failed: it holds content the caller is told was not written, so it must
// never land later. It is emptied through the descriptor first, so that even when the unlink
// fails what stays behind is not a whole document and settling clears it away. Both happen only
// while the temporary's own name still leads to its file and the target's does not: network and
// FUSE filesystems may carry a rename out and still answer with an error, and the descriptor is
// then the target's file, which emptying would leave an empty document.
void discard_temporary(Temporary& tmp) {
  struct stat own {};
  if (::fstat(tmp.fd.get(), &own) == 0 && util::leads_to(tmp.path, own) &&
      !util::leads_to(tmp.target, own)) {
    while (::ftruncate(tmp.fd.get(), 0) != 0 && errno == EINTR) {
    }
    ::unlink(tmp.path.c_str());
  }
  tmp.fd.close();
}

// Syncs the temporary, renames it over its target and syncs the folder so the rename itself
// survives a power cut. A failed sync or rename discards the temporary: the target is as it was
// (or, after a rename carried out all the same, holds the new document whole) and the caller
// reports the change as not made.
util::Result<void> commit_temporary(Temporary& tmp) {
  int err = 0;
  if (util::sync_fd(tmp.fd.get()) != 0) {
    err = errno;
  } else {
    reach_write_step(WriteStep::synced);
    if (util::rename_path(tmp.path, tmp.target) != 0) err = errno;
  }
  if (err != 0) {
    discard_temporary(tmp);
    return system_error(err);
  }
  tmp.fd.close();
  sync_folder_of(tmp.target);
  reach_write_step(WriteStep::renamed);
  return {};
}

util::Result<void> write_through_temporary(const std::filesystem::path& path,
                                           std::string_view bytes, mode_t mode) {
  Temporary tmp;
  if (auto ok = create_temporary(path, tmp, mode); !ok) return ok;
  // In two halves, so that a crash test can stop the process with half the bytes written.
  const std::string_view halves[] = {bytes.substr(0, bytes.size() / 2),
                                     bytes.substr(bytes.size() / 2)};
  for (int half = 0; half < 2; ++half) {
    if (auto ok = write_all(tmp.fd.get(), halves[half]); !ok) {
      discard_temporary(tmp);
      return ok;
    }
    reach_write_step(half == 0 ? WriteStep::half_written : WriteStep::written);
  }
  return commit_temporary(tmp);
}

std::string utc_file_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

util::Result<void> check_state_file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (static_cast<std::uint64_t>(st.st_size) > kStateFileSizeCap)
    return refuse_for_size(path, static_cast<std::uint64_t>(st.st_size));
  return {};
}

util::Result<std::string> read_state_file(const std::filesystem::path& path) {
  if (auto ok = check_state_file_size(path); !ok) return std::unexpected(ok.error());
  util::Error last;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    auto bytes = read_whole(path);
    if (bytes) return bytes;
    last = std::move(bytes.error());
    if (last.is(util::ErrorCode::not_found) || last.is(util::ErrorCode::corrupt)) break;
    log::warn(kPersistModule, "state file could not be read; retrying",
              {{"path", path}, {"attempt", attempt}, {"error", last.text()}});
    if (attempt < kReadAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  return std::unexpected(std::move(last));
}

util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::string_view bytes) {
  return write_through_temporary(path, bytes, kOrdinaryFileMode);
}

util::Result<void> write_private_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  return write_through_temporary(path, bytes, kPrivateFileMode);
}

namespace {

util::Result<void> write_pieces_through_temporary(const std::filesystem::path& path,
                                                  std::span<const std::string> pieces,
                                                  mode_t mode) {
  Temporary tmp;
  if (auto ok = create_temporary(path, tmp, mode); !ok) return ok;
  for (const std::string& piece : pieces) {
    if (auto ok = write_all(tmp.fd.get(), piece); !ok) {
      discard_temporary(tmp);
      return ok;
    }
  }
  return commit_temporary(tmp);
}

}  // namespace

util::Result<void> write_file_atomically(const std::filesystem::path& path,
                                         std::span<const std::string> pieces) {
  return write_pieces_through_temporary(path, pieces, kOrdinaryFileMode);
}

util::Result<void> write_private_file_atomically(const std::filesystem::path& path,
                                                 std::span<const std::string> pieces) {
  return write_pieces_through_temporary(path, pieces, kPrivateFileMode);
}

util::Result<void> copy_file_atomically(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  auto in = open_for_reading(from);
  if (!in) return std::unexpected(std::move(in.error()));
  Temporary tmp;
  if (auto ok = create_temporary(to, tmp); !ok) return ok;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      discard_temporary(tmp);
      return system_error(err);
    }
    if (n == 0) break;
    if (auto ok = write_all(tmp.fd.get(), std::string_view(buf, static_cast<std::size_t>(n)));
        !ok) {
      discard_temporary(tmp);
      return ok;
    }
  }
  return commit_temporary(tmp);
}

void preserve_damaged_file(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> preserved;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) key = path;
  std::lock_guard lock(mutex);
  // Recorded before copying, so a copy that fails is not tried again in this run.
  if (!preserved.insert(key).second) return;
  std::filesystem::path copy = path;
  copy += ".corrupt-" + utc_file_stamp();
  // Through the state files' own reader and writer: a pipe swapped in for the file is refused
  // rather than waited on, and a copy already of this name is replaced whole.
  (void)copy_file_atomically(path, copy);
}

namespace {

// The target N of a write temporary's name "." + N + "." + six letters or digits that this
// program drew for N; none for any other name, a person's own copy of that shape among them.
std::optional<std::string> temporary_target(std::string_view name) {
  if (name.size() < kTemporarySuffixLen + 3 || name.front() != '.') return std::nullopt;
  const std::size_t dot = name.size() - kTemporarySuffixLen - 1;
  if (name[dot] != '.') return std::nullopt;
  std::string target(name.substr(1, dot - 1));
  if (!is_drawn_suffix(target, name.substr(dot + 1))) return std::nullopt;
  return target;
}

struct LeftTemporary {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
};

// The bytes of a temporary no live write holds; none when a write holds it, or when it cannot be
// read (then it stays for another time). A temporary found unlocked stays abandoned: no write
// ever opens an existing temporary again.
std::optional<std::string> read_abandoned(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return std::nullopt;
  auto bytes = read_once_capped(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// What stands where a temporary's target should be.
enum class TargetState { missing_or_damaged, whole, unreadable };

TargetState target_state(const std::filesystem::path& target, const TemporaryJudge& judge) {
  auto bytes = read_once_capped(target);
  if (!bytes)
    return bytes.error().is(util::ErrorCode::not_found) ? TargetState::missing_or_damaged
                                                        : TargetState::unreadable;
  return judge(*bytes) == TemporaryContent::not_whole ? TargetState::missing_or_damaged
                                                      : TargetState::whole;
}

void log_settled(std::string_view what, const std::filesystem::path& path) {
  log::info(kPersistModule, what, {{"path", path}});
}

void settle_temporaries_of(const std::filesystem::path& target, std::vector<LeftTemporary> left,
                           const TemporaryJudge& judge) {
  std::sort(left.begin(), left.end(),
            [](const LeftTemporary& a, const LeftTemporary& b) { return a.written > b.written; });
  TargetState state = target_state(target, judge);
  // A target that cannot be read may be anything: its temporaries wait until it can be.
  if (state == TargetState::unreadable) return;
  for (const LeftTemporary& tmp : left) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp.path, ec))) continue;
    std::optional<std::string> bytes = read_abandoned(tmp.path);
    if (!bytes) continue;
    const TemporaryContent content = judge(*bytes);
    if (content == TemporaryContent::foreign) continue;
    if (content == TemporaryContent::ours && state == TargetState::missing_or_damaged) {
      if (std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
        preserve_damaged_file(target);
      // A rename carried out and still answered with an error has taken it all the same.
      struct stat taking {};
      const bool known = ::lstat(tmp.path.c_str(), &taking) == 0;
      if (util::rename_path(tmp.path, target) == 0 || (known && util::leads_to(target, taking))) {
        sync_folder_of(target);
        state = TargetState::whole;
        log_settled("took a whole temporary left by an interrupted write as its file", target);
      }
      continue;
    }
    if (::unlink(tmp.path.c_str()) == 0)
      log_settled("removed a temporary left by an interrupted write", tmp.path);
  }
}

}  // namespace

void settle_write_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& wanted,
                              const TemporaryJudge& judge) {
  std::map<std::string, std::vector<LeftTemporary>> by_target;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<std::string> target = temporary_target(it->path().filename().native());
    if (!target || !wanted(*target)) continue;
    std::error_code time_ec;
    by_target[*target].push_back(
        {it->path(), std::filesystem::last_write_time(it->path(), time_ec)});
  }
  for (auto& [target, left] : by_target)
    settle_temporaries_of(dir / target, std::move(left), judge);
}

void set_write_step_hook(WriteStepHook hook) { write_step_hook.store(hook); }

std::filesystem::path bak_path(const std::filesystem::path& path) {
  std::filesystem::path bak = path;
  bak += ".bak";
  return bak;
}

bool is_key_file_name(std::string_view name) {
  const std::string key(kKeyFileName);
  return name == key || (name.size() >= key.size() + 3 && name.starts_with("." + key + ".")) ||
         name == key + ".bak" || name.starts_with(key + ".corrupt-");
}

std::string to_forward_slashes(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\\') c = '/';
  const std::size_t last = s.find_last_not_of('/');
  if (last != std::string::npos) s.erase(last + 1);
  return s;
}

std::string name_check(std::string_view target, std::string_view drawn) {
  blake3_hasher hasher;
  blake3_hasher_init_derive_key(&hasher, "TuckVault write temporary name v1");
  blake3_hasher_update(&hasher, target.data(), target.size());
  const std::uint8_t separator = 0;
  blake3_hasher_update(&hasher, &separator, 1);
  blake3_hasher_update(&hasher, drawn.data(), drawn.size());
  std::uint8_t out[8];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  std::uint64_t value = 0;
  for (std::uint8_t byte : out) value = (value << 8) | byte;
  std::string check;
  for (std::size_t i = kTemporaryDrawnLen; i < kTemporarySuffixLen; ++i) {
    check.push_back(kNameCharacters[value % kNameCharacters.size()]);
    value /= kNameCharacters.size();
  }
  return check;
}

namespace detail {

RawLoad load_raw(const std::filesystem::path& path, const ParseFn& parse, SideEffects effects) {
  auto bytes = read_state_file(path);
  if (!bytes) {
    if (bytes.error().is(util::ErrorCode::not_found)) return {LoadStep::missing, {}};
    return {LoadStep::unreadable, bytes.error().text()};
  }
  if (parse(*bytes)) {
    // The exact bytes, not a re-serialisation: a document in a former format is kept as found.
    if (effects == SideEffects::write_companions && !holds_exactly(bak_path(path), *bytes))
      (void)write_file_atomically(bak_path(path), *bytes);
    return {LoadStep::loaded, {}};
  }
  if (effects == SideEffects::write_companions) preserve_damaged_file(path);
  return {read_bak_raw(path, parse) ? LoadStep::recovered : LoadStep::damaged, {}};
}

bool read_bak_raw(const std::filesystem::path& path, const ParseFn& parse) {
  auto bytes = read_once_capped(bak_path(path));
  return bytes && parse(*bytes);
}

}  // namespace detail

}  // namespace tuckvault::state
