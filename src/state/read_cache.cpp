#include "state/read_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "state/persist.hpp"

namespace tuckvault::state {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t nanoseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every cache alive, for forget_all.
struct Caches {
  std::mutex mutex;
  std::vector<ReadCache*> all;
};

Caches& caches() {
  static auto* all = new Caches;  // never destroyed: caches of static documents outlive main
  return *all;
}

}  // namespace

ReadCache::ReadCache(const util::Clock& clock) : clock_(clock) {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  c.all.push_back(this);
}

ReadCache::~ReadCache() {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  std::erase(c.all, this);
}

void ReadCache::forget_all() {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  for (ReadCache* cache : c.all) cache->forget();
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
                   nanoseconds(st.st_ctim)};
}

void ReadCache::forget() {
  std::lock_guard lock(mutex_);
  drop();
}

std::shared_ptr<const void> ReadCache::find(const std::filesystem::path& path) {
  if (!doc_ || path != read_.path) return nullptr;
  if (file_stamp(path) != read_.stamp || (racy() && !same_bytes_again())) {
    drop();
    return nullptr;
  }
  return doc_;
}

ReadCache::Reading ReadCache::begin(const std::filesystem::path& path) const {
  Reading reading{path, clock_.now(), std::nullopt};
  reading.stamp = file_stamp(path);
  return reading;
}

// Kept only when the file stood still while it was read: a stamp that moved means the bytes may
// belong to neither the stamp before nor the one after.
void ReadCache::keep(Reading reading, std::string bytes, std::shared_ptr<const void> doc) {
  if (!reading.stamp || file_stamp(reading.path) != reading.stamp) {
    drop();
    return;
  }
  read_ = std::move(reading);
  doc_ = std::move(doc);
  bytes_ = racy() ? std::move(bytes) : std::string();
}

// A write after the read began is stamped no earlier than one tick before it; when the kept
// stamp is older than that, such a write cannot have left it unchanged.
bool ReadCache::racy() const {
  return read_.stamp->changed_ns >= nanoseconds(read_.at - kRacyWindow);
}

// The kept bytes are what the file holds as of `at`, taken before this read.
bool ReadCache::same_bytes_again() {
  const auto at = clock_.now();
  const auto bytes = read_state_file(read_.path);
  if (!bytes || *bytes != bytes_ || file_stamp(read_.path) != read_.stamp) return false;
  read_.at = at;
  if (!racy()) bytes_ = std::string();
  return true;
}

void ReadCache::drop() {
  doc_.reset();
  bytes_ = std::string();
  read_ = Reading{};
}

}  // namespace tuckvault::state
