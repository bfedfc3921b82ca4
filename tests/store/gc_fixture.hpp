// A backup folder for the housekeeping tests: snapshots written through the store, blob files
// placed by hand (the sweep judges names and times, not contents).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/fixtures.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"
#include "util/time_text.hpp"

namespace tuckvault::store::testing {

inline std::string blob_name(char c) { return std::string(64, c); }

class GcFolderTest : public store::testing::TempDirTest {
 protected:
  // A snapshot of `job` taken at `taken` (RFC 3339, UTC), named after that time, whose files
  // name `blobs`. `sealed_with` seals the file.
  std::filesystem::path snapshot(std::string_view job, std::string_view taken,
                                 const std::vector<std::string>& blobs,
                                 store::StoreLayout layout = store::StoreLayout::mirror,
                                 const crypto::Key32* sealed_with = nullptr,
                                 bool sealed_copies = false) {
    store::Snapshot s;
    s.sealed = sealed_copies;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      store::SnapshotEntry entry;
      entry.blob = blobs[i];
      entry.stored = "f" + std::to_string(i);
      s.files[entry.stored] = entry;
    }
    return record(job, taken, std::move(s), layout, sealed_with);
  }

  // The same with each file named: `files` maps a stored name to its blob, "" for an entry
  // that names none.
  std::filesystem::path snapshot_of(std::string_view job, std::string_view taken,
                                    const std::map<std::string, std::string>& files,
                                    const crypto::Key32* sealed_with = nullptr) {
    store::Snapshot s;
    for (const auto& [stored, blob] : files) {
      store::SnapshotEntry& entry = s.files[stored];
      entry.stored = stored;
      if (!blob.empty()) entry.blob = blob;
    }
    return record(job, taken, std::move(s), store::StoreLayout::mirror, sealed_with);
  }

  // `s`, its files filled in, recorded as a successful run of `job` taken at `taken`.
  std::filesystem::path record(std::string_view job, std::string_view taken, store::Snapshot s,
                               store::StoreLayout layout, const crypto::Key32* sealed_with) {
    util::Instant when = *util::parse_rfc3339(taken);
    s.run_id = fmt_run_id(++runs_);
    s.job_id = std::string(job);
    s.started_at = std::string(taken);
    s.taken_at = std::string(taken);
    s.status = "success";
    s.source_path = "/src";
    auto path = store::record_snapshot(dir(), s,
                                       store::Clock::time_point(std::chrono::seconds(when.seconds)),
                                       layout, sealed_with);
    EXPECT_TRUE(path) << path.error().text();
    return *path;
  }

  std::filesystem::path blob(const std::string& name) {
    auto path = *store::blob_path(dir(), name);
    store::testing::write_file(path, "bytes of " + name);
    return path;
  }

  std::vector<std::string> snapshot_names() {
    return store::testing::names_in(store::snapshots_dir(dir()));
  }
  bool has_blob(const std::string& name) {
    return std::filesystem::exists(*store::blob_path(dir(), name));
  }

 private:
  static std::string fmt_run_id(int n) {
    std::string hex = "0000000" + std::to_string(n);
    return hex.substr(hex.size() - 8) + "-run";
  }
  int runs_ = 0;
};

// A time far enough past every blob written by a test that the one-day rule lets it go.
inline store::Clock::time_point two_days_on() {
  return store::Clock::now() + std::chrono::hours(48);
}

}  // namespace tuckvault::store::testing
