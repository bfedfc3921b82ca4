#include "state/config_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "util/posix.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kConfigDirModule = "config";
constexpr std::string_view kFolderName = "TuckVault";
constexpr std::string_view kFormerFolderName = "Nestledger";
constexpr std::string_view kConfigFileName = "config.json";

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16 * 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// The user's configuration folder by the XDG base-directory rules, which ignore a relative
// XDG_CONFIG_HOME.
std::optional<std::filesystem::path> user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

// "Exists" as in: its metadata can be read, following links.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Something, even a dangling link, is at this name.
bool name_taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void copy_former_files(const std::filesystem::path& former, const std::filesystem::path& current) {
  std::error_code ec;
  std::filesystem::create_directories(current, ec);
  if (ec) {
    log::error(kConfigDirModule, "Could not create the config directory to migrate into",
               {{"error", ec.message()}});
    return;
  }
  std::filesystem::directory_iterator it(former, ec);
  if (ec) {
    log::error(kConfigDirModule, "Could not read the legacy config directory",
               {{"error", ec.message()}});
    return;
  }
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == kConfigFileName || !is_regular(it->path())) continue;
    const std::filesystem::path target = current / name;
    // A file already here is this program's own (or an earlier complete copy); the former
    // folder stays in place for good, so replacing it would put old data over newer.
    if (name_taken(target)) continue;
    if (auto copied = copy_file_atomically(it->path(), target); !copied)
      log::warn(kConfigDirModule, "Could not migrate a config file",
                {{"file", name}, {"error", copied.error().text()}});
  }
  const std::filesystem::path former_config = former / kConfigFileName;
  if (!is_regular(former_config)) return;
  // Last, and through a temporary: "config.json" marks the move as done, so it must never be
  // seen half-copied.
  if (auto copied = copy_file_atomically(former_config, current / kConfigFileName); copied)
    log::info(kConfigDirModule, "Migrated config from Nestledger to TuckVault");
  else
    log::error(kConfigDirModule, "Could not migrate config.json",
               {{"error", copied.error().text()}});
}

}  // namespace

std::filesystem::path config_base_dir() {
  if (const char* dir = std::getenv(kConfigDirVariable.data()); dir != nullptr && *dir != '\0')
    return dir;
  if (auto home = user_config_home()) return *home;
  return ".";
}

std::filesystem::path config_dir() { return config_base_dir() / kFolderName; }

std::filesystem::path config_file_path() { return config_dir() / kConfigFileName; }

std::filesystem::path keys_dir() { return config_dir() / "keys"; }

void migrate_former_config_dir() {
  if (metadata_readable(config_file_path())) return;
  // Two first calls at once would both copy; one waits for the other and then finds the move
  // done.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::filesystem::path base = config_base_dir();
  const std::filesystem::path former = base / kFormerFolderName;
  const std::filesystem::path current = base / kFolderName;
  if (!metadata_readable(former) || metadata_readable(current / kConfigFileName)) return;
  if (!metadata_readable(current)) {
    if (::rename(former.c_str(), current.c_str()) == 0) {
      log::info(kConfigDirModule, "Migrated config directory from Nestledger to TuckVault");
      return;
    }
    const int err = errno;
    log::warn(kConfigDirModule, "Could not rename config directory; copying instead",
              {{"error", util::os_error_text(err)}});
  }
  copy_former_files(former, current);
}

}  // namespace tuckvault::state
