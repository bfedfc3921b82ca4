// Backup folders made by hand for the checks' and restores' tests: copies written at their stored
// names, the record of what the backup holds beside them, and a source folder next to it; or an
// add-only folder, whose copies are blobs that only its snapshots name.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "state/persist.hpp"
#include "state/temp_dir.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"

namespace tuckvault::restore::testing {

namespace fs = std::filesystem;
using state::testing::read_file;

inline std::string blake3_of(std::string_view bytes) {
  store::Blake3 h;
  h.update(bytes);
  return h.hex();
}

// One zstd frame holding `bytes`, its content size declared, as the backup compresses.
inline std::string zstd_of(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 5));
  return out;
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  state::testing::write_file(path, bytes);
}

class BackupFolder {
 public:
  BackupFolder() {
    fs::create_directories(folder);
    fs::create_directories(source);
  }

  // A copy of `content` at its stored name (the path when none), recorded with its hash.
  store::ManifestEntry& add(const std::string& path, std::string_view content,
                            std::optional<std::string> stored = std::nullopt) {
    write_bytes(folder / stored.value_or(path), content);
    store::ManifestEntry& e = entries[path];
    e.size = content.size();
    e.mtime = 1'700'000'000;
    e.blake3 = blake3_of(content);
    e.stored = std::move(stored);
    return e;
  }

  // The same content as the copy at the path in the source folder, stamped as recorded.
  void add_source(const std::string& path, std::string_view content) {
    write_source(path, content, entries.at(path).mtime);
  }

  // `content` at the path in the source folder, modified at `mtime`.
  void write_source(const std::string& path, std::string_view content, std::uint64_t mtime) {
    write_bytes(source / path, content);
    const struct timespec times[2] = {{static_cast<time_t>(mtime), 0},
                                      {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / path).c_str(), times, 0), 0);
  }

  void write_record() const {
    ASSERT_TRUE(
        state::write_file_atomically(store::manifest_path(folder), store::manifest_json(entries)));
  }

  state::testing::TempDir root;
  fs::path folder = root / "backup";
  fs::path source = root / "source";
  store::ManifestEntries entries;
};

// An add-only folder as its runs leave it: blobs under the hashes of their bytes, one snapshot
// per run, "store.json" naming the layout, and no record file.
class AddOnlyBackup : public BackupFolder {
 public:
  // The blob holding `bytes` (the copy as stored) in the store; its name.
  std::string blob(std::string_view bytes) {
    const std::string name = blake3_of(bytes);
    write_bytes(*store::blob_path(folder, name), bytes);
    return name;
  }

  // An entry whose copy is the blob `name`, stored under that blob's path as the backup names it.
  static store::SnapshotEntry at_blob(const std::string& name) {
    store::SnapshotEntry e;
    e.blob = name;
    e.stored = store::blob_path(fs::path(), name)->generic_string();
    return e;
  }

  // Records a snapshot of `job` holding `files`, a second later than the one before; sealed when
  // `key` is given.
  void snapshot(std::string_view job, store::SnapshotFiles files,
                const crypto::Key32* key = nullptr) {
    ++runs;
    store::Snapshot s;
    s.run_id = "0000000" + std::to_string(runs) + "-run";
    s.job_id = std::string(job);
    const std::string second = (runs < 10 ? "0" : "") + std::to_string(runs);
    s.started_at = s.taken_at = "2025-03-01T10:00:" + second + "Z";
    s.status = "success";
    s.source_path = source.string();
    s.files = std::move(files);
    const auto at = store::Clock::time_point(std::chrono::seconds(1'740'823'200 + runs));
    ASSERT_TRUE(store::record_snapshot(folder, s, at, store::StoreLayout::log, key));
  }

  int runs = 0;
};

}  // namespace tuckvault::restore::testing
