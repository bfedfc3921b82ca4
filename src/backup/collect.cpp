#include "backup/collect.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "store/paths.hpp"
#include "util/big_buffer.hpp"
#include "util/json/text_in.hpp"
#include "util/walk.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kCollectModule = "backup";

bool is_store_name(std::string_view name) {
  return name == ".versions" || name == ".tuckvault" || name == ".backup-manifest.json";
}

bool is_key_file_component(std::string_view name) {
  return json::is_valid_utf8(name) && state::is_key_file_name(name);
}

// The entry's lstat: the walk's when it took one, else read now into `st`; null when it cannot be
// read.
const struct stat* facts_of(const util::WalkEntry& e, struct stat& st) {
  if (e.stat) return e.stat;
  return ::fstatat(e.folder_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? &st : nullptr;
}

// The stamp of a plain file met by the walk: one lstat, as the listing gave only its type. A
// file no longer plain (swapped for a link) gets none, so the run reads it the way it reads any.
std::optional<FileStamp> stamp_of(const util::WalkEntry& e) {
  struct stat st;
  const struct stat* facts = facts_of(e, st);
  if (!facts || !S_ISREG(facts->st_mode) || facts->st_mtim.tv_sec < 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(facts->st_size),
                   static_cast<std::uint64_t>(facts->st_mtim.tv_sec), store::unix_meta_of(*facts)};
}

// A folder's mode and owner, read the way stamp_of reads a file's.
std::optional<store::UnixMeta> folder_meta_of(const util::WalkEntry& e) {
  struct stat st;
  const struct stat* facts = facts_of(e, st);
  if (!facts || !S_ISDIR(facts->st_mode)) return std::nullopt;
  return store::unix_meta_of(*facts);
}

CollectError collect_error(const fs::path& source, CollectError::Kind kind, std::error_code ec) {
  return CollectError{kind, store::as_text(source.native()), ec.message()};
}

std::expected<Collection, CollectError> collect_single_file(const fs::path& source) {
  Collection out;
  const std::string name = source.filename().native();
  const std::string relative = name.empty() ? std::string("file") : store::record_text(name);
  if (is_own_record_path(relative)) {
    warn_own_record_skipped(source, relative, "file");
    return out;
  }
  out.files.push_back({source.native(), relative, std::nullopt});
  return out;
}

}  // namespace

std::string CollectError::text() const {
  return "Source folder not found: " + source +
         "\n\nMake sure the folder exists and is accessible.";
}

bool is_own_record_path(const fs::path& relative) {
  auto first = relative.begin();
  if (first == relative.end()) return false;
  if (is_store_name(first->native())) return true;
  return std::next(first) == relative.end() && is_key_file_component(first->native());
}

void warn_own_record_skipped(const fs::path& path, const fs::path& relative,
                             std::string_view what) {
  const bool key_file = std::distance(relative.begin(), relative.end()) == 1 &&
                        is_key_file_component(relative.native());
  const std::string message =
      key_file ? "Not backing up this " + std::string(what) +
                     ": its name is one TuckVault writes in a destination root for its own "
                     "encryption key, and copying it would replace the destination's key file"
               : "Not backing up this " + std::string(what) +
                     ": this folder is itself a TuckVault backup folder, and a backup's own "
                     "store, version history and record are not copied into another backup, "
                     "where those names are already taken";
  log::warn(kCollectModule, message, {{"path", store::as_text(path.native())}});
}

std::expected<Collection, CollectError> collect_source_files(
    const fs::path& source, const settings::ExclusionMatcher& matcher, util::WorkQueue* lanes) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    const int err = errno;
    const auto kind = err == ENOENT || err == ENOTDIR ? CollectError::Kind::missing
                                                      : CollectError::Kind::unreadable;
    return std::unexpected(collect_error(source, kind, {err, std::generic_category()}));
  }
  if (S_ISREG(st.st_mode)) return collect_single_file(source);

  auto visit = [&](Collection& out, const util::WalkEntry& e) -> util::Descend {
    if (e.depth == 1 && e.type == util::EntryType::folder &&
        (is_store_name(e.name) || is_key_file_component(e.name))) {
      warn_own_record_skipped(fs::path(e.full), fs::path(e.name), "folder, and what is in it");
      return util::Descend::no;
    }
    // A name a pattern matches excludes everything below it too, so its folder need not be read.
    // A name that is not UTF-8 is matched as it reads, its faulty bytes as U+FFFD: "*.tmp"
    // leaves out a Latin-1 name ending in ".tmp" like any other.
    if (matcher.matches(e.name)) return util::Descend::no;
    // A pattern that matches a folder's whole path leaves out the folder alone: what it holds is
    // tested on its own paths.
    if (matcher.matches(e.full))
      return e.type == util::EntryType::folder ? util::Descend::yes : util::Descend::no;
    if (e.type == util::EntryType::other) return util::Descend::no;
    if (e.type == util::EntryType::folder) {
      if (auto meta = folder_meta_of(e))
        out.folders.emplace_back(store::record_text(e.relative), *meta);
      return util::Descend::yes;
    }
    if (e.depth == 1 && (is_store_name(e.name) || is_key_file_component(e.name))) {
      warn_own_record_skipped(fs::path(e.full), fs::path(e.name), "file");
      return util::Descend::no;
    }
    out.files.push_back({std::string(e.full), store::record_text(e.relative), stamp_of(e)});
    return util::Descend::no;
  };
  // A folder this user may not open is not in the backup, and the run says so by name.
  auto missed = [](Collection& out, const util::MissedFolder& m) {
    out.unread_folders.push_back(
        {std::string(m.full), store::record_text(m.relative), m.error.message()});
  };
  auto parts = util::walk_folder_in_parts<Collection>(source, lanes, visit, missed);
  if (!parts) {
    // Gone since it was examined, or there and not listable.
    const auto kind = parts.error() == std::errc::no_such_file_or_directory
                          ? CollectError::Kind::missing
                          : CollectError::Kind::unreadable;
    return std::unexpected(collect_error(source, kind, parts.error()));
  }
  if (parts->size() == 1) return std::move(parts->front());
  Collection out;
  std::size_t files = 0;
  std::size_t folders = 0;
  for (const Collection& part : *parts) {
    files += part.files.size();
    folders += part.folders.size();
  }
  out.folders.reserve(folders);
  out.files.reserve(files);
  // The whole list is filled at once, here: megabytes for a large source.
  util::offer_huge_pages(out.files.data(), out.files.capacity() * sizeof(SourceFile));
  for (Collection& part : *parts) {
    std::move(part.files.begin(), part.files.end(), std::back_inserter(out.files));
    std::move(part.folders.begin(), part.folders.end(), std::back_inserter(out.folders));
    std::move(part.unread_folders.begin(), part.unread_folders.end(),
              std::back_inserter(out.unread_folders));
  }
  return out;
}

}  // namespace tuckvault::backup
