// A backup folder made by hand for the checks' tests: copies written at their stored names, the
// record of what the backup holds beside them, and a source folder next to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/persist.hpp"
#include "state/temp_dir.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"

namespace tuckvault::restore::testing {

namespace fs = std::filesystem;
using state::testing::read_file;

inline std::string blake3_of(std::string_view bytes) {
  store::Blake3 h;
  h.update(bytes);
  return h.hex();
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
    write_bytes(source / path, content);
    const store::ManifestEntry& e = entries.at(path);
    const struct timespec times[2] = {{static_cast<time_t>(e.mtime), 0},
                                      {static_cast<time_t>(e.mtime), 0}};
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

}  // namespace tuckvault::restore::testing
