// Collecting a source's files: the list of plain files a backup run, and the estimate of its
// work, consider, in the order the walk meets them (unsorted).
//
// Left out: anything that is not a plain file (folders are still entered; links, mount points
// and devices are neither entered nor listed), whatever the exclusion patterns match, and the
// program's own records lying directly in the source (a backup folder or key file kept inside
// the source is never copied into another backup).
//
// Every name is a name: the records keep one that is not UTF-8, or that holds "\", in their
// reversible text (store::record_text). Names Windows reserves (CON, NUL, "name.") are ordinary
// files here. A folder below the source that cannot be listed is named in the collection, so
// the run can tell the person what it could not back up.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/exclusions.hpp"
#include "store/tree.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {

// A file's size, modification time (whole seconds since 1970), mode and owner as the walk read
// them.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  store::UnixMeta unix_;
};

// One file to back up. The paths are kept as the plain native text (one small string each
// rather than a std::filesystem::path with its list of components): a run holds one of these
// per source file, and a large source has hundreds of thousands. Both convert to
// std::filesystem::path where a call needs one.
struct SourceFile {
  std::string full_path;      // the source folder joined with `relative_path`
  std::string relative_path;  // below the source folder, "/" between components; the file's
                              // name alone for a single-file source. Record text
                              // (store::record_text): the bytes of a name that is not UTF-8
                              // in reversible form, so `full_path` alone is the file's bytes.
  // The stamp read while collecting, so deciding whether the file changed costs no second
  // metadata read. None when it could not be read then (a time before 1970, a file replaced by
  // something else meanwhile, a single-file source): the run reads it itself. A copy never
  // trusts it: the file is read, and its stamp taken, afresh when it is copied.
  std::optional<FileStamp> stamp;
  // The record path: `relative_path`, which is UTF-8 text for every collected file.
  const std::string& record_path() const { return relative_path; }
};

// A folder below the source that could not be listed (this user may not open it): nothing in
// it is backed up.
struct UnreadFolder {
  std::string full_path;
  std::string relative_path;  // record text, as SourceFile's
  std::string reason;         // the system's words
};

struct Collection {
  std::vector<SourceFile> files;
  // Every folder below the source the walk entered, by its record path, with its mode and
  // owner: what the copies of files cannot carry, for a restore to give the folders back as
  // they were.
  std::vector<std::pair<std::string, store::UnixMeta>> folders;
  std::vector<UnreadFolder> unread_folders;  // in walk order
};

// The source could not be collected at all. A run must refuse rather than report a backup of
// nothing as a success.
struct CollectError {
  enum class Kind {
    missing,     // nothing at the source path (or a link to nothing)
    unreadable,  // it is there and cannot be listed
  };
  Kind kind = Kind::missing;
  std::string source;  // the source path as text
  std::string reason;  // the system's words

  // "Source folder not found: " + source + "\n\nMake sure the folder exists and is accessible."
  std::string text() const;
};

// The source's files. A source that is a file (a link to a file counts) gives itself alone,
// untested against the exclusions; a folder (a link to a folder is followed) is walked without
// following anything below it. A folder below the source that cannot be listed is left out and
// named in `unread_folders`; an entry gone meanwhile is left out silently.
// With lanes, the source's sub-folders are listed side by side on them (walk_folder_in_parts);
// the collection is the same, in the same order.
[[nodiscard]] std::expected<Collection, CollectError> collect_source_files(
    const std::filesystem::path& source, const settings::ExclusionMatcher& matcher,
    util::WorkQueue* lanes = nullptr);

// True for a relative path whose first component is ".versions", ".tuckvault" or
// ".backup-manifest.json", and for a one-component path that names the key file or one of its
// companions. Only the first component counts: photos/.tuckvault/x is an ordinary file.
bool is_own_record_path(const std::filesystem::path& relative);

// Logs, at warning level with the field `path`, why an own record is not backed up. `what` is
// "file" or "folder, and what is in it".
void warn_own_record_skipped(const std::filesystem::path& path,
                             const std::filesystem::path& relative, std::string_view what);

}  // namespace tuckvault::backup
