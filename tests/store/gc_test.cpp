#include "store/gc.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "store/gc_fixture.hpp"
#include "store/old_versions.hpp"
#include "store/point_blobs.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::blob_name;
using testing::two_days_on;

class ThinTest : public testing::GcFolderTest {
 protected:
  ThinReport thin(const Gfs& gfs, bool drop_unsealed = false, const crypto::Key32* key = nullptr,
                  store::Clock::time_point now = two_days_on()) {
    return thin_snapshots(dir(), "job", gfs, now, drop_unsealed, /*sweep_always=*/false, key);
  }
};

// Which of the job's snapshots (by taken time) each rule set keeps.
TEST_F(ThinTest, KeepRulesKeepByPositionAndBucket) {
  struct Case {
    const char* what;
    Gfs gfs;
    std::vector<std::string> taken;  // oldest first
    std::vector<std::size_t> kept;   // indexes into `taken`
  };
  const Case cases[] = {
      {"every count 0 keeps the newest",
       {0, 0, 0, 0},
       {"2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z", "2025-03-03T10:00:00Z"},
       {2}},
      {"one per day keeps the newest of the day",
       {0, 1, 0, 0},
       {"2025-03-07T08:00:00Z", "2025-03-07T12:00:00Z", "2025-03-07T18:00:00Z"},
       {2}},
      {"two days count distinct buckets",
       {0, 2, 0, 0},
       {"2025-03-04T10:00:00Z", "2025-03-06T10:00:00Z", "2025-03-07T08:00:00Z",
        "2025-03-07T18:00:00Z"},
       {1, 3}},
      {"keep_last then weeks, the ISO week crossing the year",
       {1, 0, 2, 0},
       {"2024-12-22T10:00:00Z", "2024-12-28T10:00:00Z", "2024-12-30T10:00:00Z",
        "2025-01-02T10:00:00Z"},
       {1, 3}},
      {"months",
       {0, 0, 0, 2},
       {"2025-01-05T10:00:00Z", "2025-01-20T10:00:00Z", "2025-02-03T10:00:00Z",
        "2025-03-01T10:00:00Z"},
       {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store::store_dir(dir()));
    std::vector<std::string> names;
    for (const auto& taken : c.taken) names.push_back(snapshot("job", taken, {}).filename());
    auto report = thin(c.gfs);
    std::vector<std::string> expected;
    for (auto i : c.kept) expected.push_back(names[i]);
    EXPECT_EQ(snapshot_names(), expected);
    EXPECT_EQ(report.snapshots_removed, c.taken.size() - c.kept.size());
    EXPECT_FALSE(report.refused);
  }
}

TEST_F(ThinTest, SweepsOnlyBlobsNoKeptSnapshotOfAnyJobNames) {
  snapshot("job", "2025-03-01T10:00:00Z", {blob_name('a'), blob_name('b')});
  snapshot("other", "2025-03-01T11:00:00Z", {blob_name('c')});
  snapshot("job", "2025-03-02T10:00:00Z", {blob_name('b')});
  for (char c : {'a', 'b', 'c', 'd'}) blob(blob_name(c));
  // Names the sweep must never take: not 64 lowercase hex digits, or staged in the intake.
  auto upper = store::blobs_dir(dir()) / "ee" / (std::string(63, 'e') + "E");
  store::testing::write_file(upper, "x");
  auto short_name = store::blobs_dir(dir()) / "ee" / std::string(63, 'e');
  store::testing::write_file(short_name, "x");
  auto staged = store::blob_intake_dir(dir()) / "staged.tmp";
  store::testing::write_file(staged, "x");

  auto report = thin({0, 0, 0, 0});
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_EQ(report.blobs_removed, 2u);  // a (only the removed snapshot named it) and d
  EXPECT_FALSE(has_blob(blob_name('a')));
  EXPECT_FALSE(has_blob(blob_name('d')));
  EXPECT_TRUE(has_blob(blob_name('b')));
  EXPECT_TRUE(has_blob(blob_name('c')));  // named by the other job's snapshot, which stays
  EXPECT_TRUE(fs::exists(upper) && fs::exists(short_name) && fs::exists(staged));
  EXPECT_EQ(snapshot_names().size(), 2u);
  EXPECT_EQ(report.missing_versions, std::vector<std::string>{});
}

// The sweep takes plain files with blob names at any depth and nothing else: a pipe or a folder
// under a blob's name, and links (to an outside folder, or to nothing), are passed over.
TEST_F(ThinTest, TheSweepTakesPlainBlobFilesOnlyAndPassesOverTheRest) {
  snapshot("job", "2025-03-01T10:00:00Z", {});
  snapshot("job", "2025-03-02T10:00:00Z", {});
  const fs::path blobs = store::blobs_dir(dir());
  auto deep = blobs / "dd" / "deeper" / blob_name('d');
  store::testing::write_file(deep, "x");
  ASSERT_EQ(::mkfifo((blobs / "dd" / blob_name('1')).c_str(), 0600), 0);
  fs::create_directories(blobs / "dd" / blob_name('2'));
  fs::create_symlink("nowhere", blobs / "dd" / blob_name('3'));
  auto outside = dir() / "outside" / blob_name('4');
  store::testing::write_file(outside, "not the store's");
  fs::create_directory_symlink(dir() / "outside", blobs / "44");
  for (char c : {'a', 'b'}) blob(blob_name(c));

  auto report = thin({0, 0, 0, 0});
  EXPECT_EQ(report.blobs_removed, 3u);
  EXPECT_FALSE(fs::exists(deep) || has_blob(blob_name('a')) || has_blob(blob_name('b')));
  for (char c : {'1', '2', '3'})
    EXPECT_TRUE(fs::symlink_status(blobs / "dd" / blob_name(c)).type() != fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ThinTest, OneDayRuleCountsFromTheLaterFileTime) {
  snapshot("job", "2025-03-01T10:00:00Z", {});
  auto path = blob(blob_name('a'));
  // The write time set ahead of the creation time makes it the later of the two.
  auto written = fs::file_time_type::clock::now() + std::chrono::hours(240);
  fs::last_write_time(path, written);
  auto written_utc = std::chrono::time_point_cast<store::Clock::duration>(
      std::chrono::file_clock::to_sys(written));
  for (auto [age, removed] : {std::pair{86399, false}, std::pair{86400, true}}) {
    snapshot("job", "2025-03-02T10:00:00Z", {});
    auto report = thin({1, 0, 0, 0}, false, nullptr, written_utc + std::chrono::seconds(age));
    EXPECT_EQ(report.blobs_removed, removed ? 1u : 0u) << age;
    EXPECT_EQ(report.blobs_left, removed ? 0u : 1u) << age;
    EXPECT_EQ(has_blob(blob_name('a')), !removed) << age;
  }
}

TEST_F(ThinTest, APassThatRemovesNothingSweepsNothing) {
  snapshot("job", "2025-03-01T10:00:00Z", {});
  blob(blob_name('a'));
  auto report = thin({10, 7, 4, 6});
  EXPECT_EQ(report, ThinReport{});
  EXPECT_TRUE(has_blob(blob_name('a')));
}

TEST_F(ThinTest, ASealedSnapshotWithoutTheKeyStaysAndStopsTheSweep) {
  auto key = store::testing::key_of(7);
  auto sealed = snapshot("job", "2025-03-01T10:00:00Z", {}, store::StoreLayout::mirror, &key);
  snapshot("job", "2025-03-02T10:00:00Z", {});
  snapshot("job", "2025-03-03T10:00:00Z", {});
  blob(blob_name('a'));
  auto report = thin({0, 0, 0, 0});
  EXPECT_TRUE(report.refused);
  EXPECT_FALSE(report.missing_versions);
  EXPECT_EQ(report.blobs_removed, 0u);
  EXPECT_TRUE(fs::exists(sealed));  // its head cannot be read, so it is nobody's to remove
  EXPECT_TRUE(has_blob(blob_name('a')));
}

TEST_F(ThinTest, ASnapshotThatDoesNotOpenInFullStopsTheSweep) {
  auto damaged = snapshot("job", "2025-03-03T10:00:00Z", {blob_name('b')});
  snapshot("job", "2025-03-01T10:00:00Z", {});
  blob(blob_name('a'));
  blob(blob_name('b'));
  // Heads come from the whole file, so a file that fails in full has no head either: the
  // head check refuses first. Either way nothing is swept.
  store::testing::write_file(damaged, "not zstd");
  auto report = thin({0, 0, 0, 0});
  EXPECT_TRUE(report.refused);
  EXPECT_TRUE(has_blob(blob_name('a')) && has_blob(blob_name('b')));
}

TEST_F(ThinTest, AnUnreadableImportRecordStopsTheSweep) {
  snapshot("job", "2025-03-01T10:00:00Z", {});
  snapshot("job", "2025-03-02T10:00:00Z", {});
  blob(blob_name('a'));
  store::testing::write_file(store::imported_versions_path(dir()), "damaged");
  auto report = thin({0, 0, 0, 0});
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_TRUE(report.refused);
  EXPECT_TRUE(has_blob(blob_name('a')));
}

TEST_F(ThinTest, DropUnsealedTakesTheJobsReadableSnapshotsOnly) {
  auto key = store::testing::key_of(7);
  auto plain = snapshot("job", "2025-03-01T10:00:00Z", {}, store::StoreLayout::mirror, &key);
  auto other = snapshot("other", "2025-03-01T11:00:00Z", {}, store::StoreLayout::mirror, &key);
  auto sealed = snapshot("job", "2025-03-02T10:00:00Z", {}, store::StoreLayout::mirror, &key, true);
  auto report = thin({10, 7, 4, 6}, true, &key);
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(other) && fs::exists(sealed));
}

TEST_F(ThinTest, ReportsKeptOlderVersionsWhoseBlobIsGone) {
  // "f0" in the newest snapshot names blob b; the older kept one names a, which is gone.
  snapshot("job", "2025-03-01T10:00:00Z", {});
  snapshot("job", "2025-03-02T10:00:00Z", {blob_name('a')});
  snapshot("job", "2025-03-03T10:00:00Z", {blob_name('b')});
  blob(blob_name('b'));
  auto report = thin({2, 0, 0, 0});
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_EQ(report.missing_versions, std::vector<std::string>{blob_name('a')});
}

TEST_F(ThinTest, AnAddOnlyFolderIsLeftAlone) {
  snapshot("job", "2025-03-01T10:00:00Z", {}, store::StoreLayout::log);
  snapshot("job", "2025-03-02T10:00:00Z", {}, store::StoreLayout::log);
  auto report = thin({0, 0, 0, 0});
  EXPECT_TRUE(report.add_only);
  EXPECT_EQ(snapshot_names().size(), 2u);
}

// The sweep reads a kept point from the list of blobs kept beside it. A list it cannot trust
// (gone, damaged, cut short, another point's, left from an earlier file of the same name, sealed
// under a key it does not hold) is passed over for the point read in full, so the sweep takes
// exactly what it would take without lists: never a blob that the kept point names. The list
// is then made again.
TEST_F(ThinTest, AListThatCannotBeTrustedGivesWayToThePointItself) {
  crypto::Key32 other_key = testing::key_of(9);
  store::SnapshotFiles only_b;
  only_b["f0"].blob = blob_name('b');
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept, const fs::path& removed)> spoil;
  };
  auto list_of = [](const fs::path& point) { return store::point_blobs_path(point); };
  const Case cases[] = {
      {"sound", [](const fs::path&, const fs::path&) {}},
      {"gone", [&](const fs::path& kept, const fs::path&) { fs::remove(list_of(kept)); }},
      {"damaged",
       [&](const fs::path& kept, const fs::path&) {
         std::string bytes = testing::read_file(list_of(kept));
         bytes[bytes.size() / 2] ^= 1;
         testing::write_file(list_of(kept), bytes);
       }},
      {"cut short",
       [&](const fs::path& kept, const fs::path&) {
         fs::resize_file(list_of(kept), fs::file_size(list_of(kept)) - 41);
       }},
      {"another point's",
       [&](const fs::path& kept, const fs::path& removed) {
         fs::copy_file(list_of(removed), list_of(kept), fs::copy_options::overwrite_existing);
       }},
      {"left from an earlier file of the name",
       [&](const fs::path& kept, const fs::path&) {
         const std::string bytes = testing::read_file(kept);
         ASSERT_TRUE(store::write_point_blobs(kept, store::point_blobs_of(only_b), nullptr));
         fs::remove(kept);
         testing::write_file(kept, bytes);
         fs::last_write_time(kept, fs::last_write_time(kept) + std::chrono::seconds(1));
       }},
      {"sealed under another key",
       [&](const fs::path& kept, const fs::path&) {
         ASSERT_TRUE(store::write_point_blobs(kept, store::point_blobs_of(only_b), &other_key));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store::store_dir(dir()));
    fs::path removed = snapshot("job", "2025-03-01T10:00:00Z", {blob_name('a'), blob_name('b')});
    fs::path kept = snapshot("job", "2025-03-02T10:00:00Z", {blob_name('b'), blob_name('c')});
    for (char name : {'a', 'b', 'c', 'd'}) blob(blob_name(name));
    c.spoil(kept, removed);

    auto report = thin({0, 0, 0, 0});
    EXPECT_FALSE(report.refused);
    EXPECT_EQ(report.snapshots_removed, 1u);
    EXPECT_EQ(report.blobs_removed, 2u);
    EXPECT_FALSE(has_blob(blob_name('a')) || has_blob(blob_name('d')));
    EXPECT_TRUE(has_blob(blob_name('b')) && has_blob(blob_name('c')));
    EXPECT_FALSE(fs::exists(list_of(removed)));
    EXPECT_EQ(store::read_point_blobs(kept, nullptr),
              store::point_blobs_of(store::open_snapshot(kept, nullptr)->files));
  }
}

// A point deleted by hand names nothing any more: the next sweep takes its blobs and the list
// that was kept beside it.
TEST_F(ThinTest, APointDeletedByHandLeavesNeitherItsBlobsNorItsList) {
  fs::path deleted = snapshot("job", "2025-03-01T10:00:00Z", {blob_name('a')});
  fs::path thinned = snapshot("job", "2025-03-02T10:00:00Z", {blob_name('b')});
  fs::path kept = snapshot("job", "2025-03-03T10:00:00Z", {blob_name('c')});
  for (char name : {'a', 'b', 'c'}) blob(blob_name(name));
  fs::remove(deleted);

  auto report = thin({0, 0, 0, 0});
  EXPECT_EQ(report.snapshots_removed, 1u);
  EXPECT_EQ(report.blobs_removed, 2u);
  EXPECT_TRUE(has_blob(blob_name('c')));
  EXPECT_EQ(store::testing::names_in(store::point_blobs_path(kept).parent_path()),
            std::vector<std::string>{store::point_blobs_path(kept).filename().string()});
}

// The sweep looks each kept point's list up in what the walk of the store found, the older
// points beside the newest in path order. Whatever the lists look like (sealed, written in an
// earlier order, the removed point's gone before the pass), it takes exactly the blobs no kept
// point names, and reports exactly the older versions the store lacks.
TEST_F(ThinTest, TheSweepTakesWhatOnlyTheRemovedPointNamed) {
  const crypto::Key32 key = testing::key_of(5);
  auto b = [](char c) { return blob_name(c); };
  struct Case {
    const char* name;
    const crypto::Key32* key;
    std::function<void(const std::vector<fs::path>& points)> before;
  };
  auto reverse_list = [&](const fs::path& point, const crypto::Key32* with) {
    auto blobs = store::read_point_blobs(point, with);
    ASSERT_TRUE(blobs);
    std::reverse(blobs->begin(), blobs->end());
    ASSERT_TRUE(store::write_point_blobs(point, *blobs, with));
  };
  const Case cases[] = {
      {"lists as written", nullptr, [](const std::vector<fs::path>&) {}},
      {"sealed", &key, [](const std::vector<fs::path>&) {}},
      {"the removed point's list gone", nullptr,
       [](const std::vector<fs::path>& points) { fs::remove(store::point_blobs_path(points[0])); }},
      {"lists in an earlier order", nullptr,
       [&](const std::vector<fs::path>& points) {
         for (const auto& point : points) reverse_list(point, nullptr);
       }},
      {"sealed lists in an earlier order", &key,
       [&](const std::vector<fs::path>& points) {
         for (const auto& point : points) reverse_list(point, &key);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store::store_dir(dir()));
    const std::vector<fs::path> points = {
        // Removed: keep_last 2 keeps the two newer.
        snapshot_of("job", "2025-03-01T10:00:00Z", {{"f0", b('a')}, {"f1", b('b')}, {"f2", b('c')}},
                    c.key),
        // An older kept point: f3 and f5 are gone from the newest, f6 names none there.
        snapshot_of("job", "2025-03-02T10:00:00Z",
                    {{"f0", b('a')},
                     {"f1", b('d')},
                     {"f3", b('e')},
                     {"f4", b('1')},
                     {"f5", b('2')},
                     {"f6", b('3')}},
                    c.key),
        snapshot_of("job", "2025-03-03T10:00:00Z",
                    {{"f0", b('f')}, {"f1", b('8')}, {"f4", b('4')}, {"f6", ""}}, c.key),
    };
    // In the store: what the older entries name (but 1, 2 and 3) and one newest blob, f.
    for (char name : {'a', 'b', 'c', 'd', 'e', 'f'}) blob(b(name));
    c.before(points);

    auto report = thin({2, 0, 0, 0}, false, c.key);
    EXPECT_FALSE(report.refused);
    EXPECT_EQ(report.snapshots_removed, 1u);
    EXPECT_EQ(report.blobs_removed, 2u);
    EXPECT_FALSE(has_blob(b('b')) || has_blob(b('c')));
    for (char name : {'a', 'd', 'e', 'f'}) EXPECT_TRUE(has_blob(b(name))) << name;
    // 1 is f4's older version; 2 is f5's newest entry and 3 older than an entry naming none.
    EXPECT_EQ(report.missing_versions, std::vector<std::string>{b('1')});
    for (std::size_t i = 1; i < points.size(); ++i)
      EXPECT_EQ(store::read_point_blobs(points[i], c.key),
                store::point_blobs_of(store::open_snapshot(points[i], c.key)->files));
  }
}

class PruneTest : public testing::GcFolderTest {
 protected:
  std::vector<std::string> moments(int n) {
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i)
      names.push_back(snapshot("job", "2025-03-0" + std::to_string(i) + "T10:00:00Z",
                               {blob_name(static_cast<char>('0' + i))}, store::StoreLayout::log)
                          .filename());
    for (int i = 1; i <= n; ++i) blob(blob_name(static_cast<char>('0' + i)));
    return names;
  }
};

TEST_F(PruneTest, PlansTheOldestBeyondKeepAndCarriesOutTheSamePlan) {
  auto names = moments(5);
  auto other = snapshot("other", "2025-02-01T10:00:00Z", {blob_name('f')}, store::StoreLayout::log);
  blob(blob_name('f'));
  blob(blob_name('e'));  // named by nothing

  Plan plan = plan_prune(dir(), "job", 1, nullptr);
  EXPECT_EQ(plan.snapshots, (std::vector<std::string>{names.begin(), names.end() - 1}));
  EXPECT_EQ(plan.blobs, 5u);
  EXPECT_FALSE(plan.refused || plan.not_add_only);
  EXPECT_EQ(snapshot_names().size(), 6u);  // planning changes nothing

  Pruned pruned = carry_out_prune(dir(), "job", 1, nullptr);
  EXPECT_EQ(pruned.snapshots_removed, 4u);
  EXPECT_EQ(pruned.blobs_removed, 5u);
  EXPECT_EQ(pruned.bytes_freed, plan.bytes);
  EXPECT_EQ(snapshot_names(), (std::vector<std::string>{other.filename(), names.back()}));
  EXPECT_TRUE(has_blob(blob_name('5')) && has_blob(blob_name('f')));
  EXPECT_FALSE(fs::exists(store::blobs_dir(dir()) / "11"));  // emptied bucket folders go
}

TEST_F(PruneTest, KeepingAllStillSweepsUnnamedBlobs) {
  moments(2);
  blob(blob_name('e'));
  Plan plan = plan_prune(dir(), "job", 5, nullptr);
  EXPECT_TRUE(plan.snapshots.empty());
  EXPECT_EQ(plan.blobs, 1u);
  EXPECT_EQ(carry_out_prune(dir(), "job", 5, nullptr).blobs_removed, 1u);
}

TEST_F(PruneTest, RefusesWhenNothingSafeCanBeOffered) {
  auto key = store::testing::key_of(3);
  moments(2);
  EXPECT_TRUE(plan_prune(dir(), "job", 0, nullptr).refused);
  snapshot("job", "2025-03-08T10:00:00Z", {}, store::StoreLayout::log, &key);
  blob(blob_name('e'));
  Plan plan = plan_prune(dir(), "job", 1, nullptr);
  EXPECT_TRUE(plan.refused);
  EXPECT_TRUE(plan.snapshots.empty());
  Pruned pruned = carry_out_prune(dir(), "job", 1, nullptr);
  EXPECT_EQ(pruned, (Pruned{0, 0, 0, true, false}));
  EXPECT_EQ(snapshot_names().size(), 3u);
  EXPECT_TRUE(has_blob(blob_name('e')));
}

TEST_F(PruneTest, AnOrdinaryFolderIsNotOffered) {
  snapshot("job", "2025-03-01T10:00:00Z", {});
  snapshot("job", "2025-03-02T10:00:00Z", {});
  EXPECT_EQ(carry_out_prune(dir(), "job", 1, nullptr), (Pruned{0, 0, 0, false, true}));
  EXPECT_EQ(snapshot_names().size(), 2u);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
