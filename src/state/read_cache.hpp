// The last document read from a state file for display, kept so that callers who read the same
// unchanged file one after another (the window asks for each job's history in turn, hundreds of
// requests at once) share one read and one parse instead of each paying for the whole file.
//
// A kept document is answered only while the file still carries the stamp it had when it was
// read: the same file (device and inode), size, modification time and change time. Every save
// of this program replaces the file by a rename, so it always leaves a new inode; another
// program that writes in place changes the change time, which nothing but the kernel can set.
//
// File times come from a clock that ticks coarsely (a few milliseconds on Linux, two seconds on
// FAT), so a write made within the tick of an earlier one can leave every part of the stamp as
// it was. A stamp whose change time lies within kRacyWindow of the read is therefore not trusted
// alone: the file is read again and its bytes compared with the ones the document came from.
// Once such a comparison happens outside the window, the stamp is trusted and the bytes dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace tuckvault::state {

// What tells one content of a file from another without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (links followed), or none when it cannot be learnt.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

class ReadCache {
 public:
  // Longer than any tick of the file times of a filesystem a configuration folder lies on.
  static constexpr std::chrono::seconds kRacyWindow{2};

  explicit ReadCache(const util::Clock& clock = util::system_clock());
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;
  ~ReadCache();

  // The kept document when the file at `path` is still the one it came from, else what
  // `load(bytes)` gives. `load` sets `bytes` to the file's bytes when its document was read from
  // the file itself; only such a document is kept (a stand-in for a damaged, unreadable or
  // missing file is answered but not kept). Callers that arrive together wait for one load
  // rather than each reading the file.
  template <class Doc, class Load>
  std::shared_ptr<const Doc> get(const std::filesystem::path& path, Load&& load) {
    std::lock_guard lock(mutex_);
    if (auto kept = find(path)) return std::static_pointer_cast<const Doc>(kept);
    const Reading reading = begin(path);
    std::optional<std::string> bytes;
    auto doc = std::make_shared<const Doc>(load(bytes));
    if (bytes) keep(reading, std::move(*bytes), doc);
    return doc;
  }

  // Drops the kept document (after a write of the file).
  void forget();

  // Drops the documents every cache of the process keeps, once the window has stopped asking.
  static void forget_all();

 private:
  struct Reading {
    std::filesystem::path path;
    std::chrono::system_clock::time_point at;  // taken before the stamp, before the read
    std::optional<FileStamp> stamp;
  };

  std::shared_ptr<const void> find(const std::filesystem::path& path);
  Reading begin(const std::filesystem::path& path) const;
  void keep(Reading reading, std::string bytes, std::shared_ptr<const void> doc);
  bool racy() const;
  bool same_bytes_again();
  void drop();

  const util::Clock& clock_;
  std::mutex mutex_;
  Reading read_;                     // of the kept document
  std::string bytes_;                // while its stamp is racy
  std::shared_ptr<const void> doc_;  // null when nothing is kept
};

}  // namespace tuckvault::state
