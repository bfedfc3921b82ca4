#include "backup/collect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
// <sys/mount.h> names a macro BLOCK_SIZE, which would stand in for the crypto layer's constant
// of that name in the files compiled after this one.
#undef BLOCK_SIZE
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/fixtures.hpp"
#include "state/logging.hpp"
#include "store/paths.hpp"
#include "util/utf8.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::TempDirTest;
using testing::write_file;

settings::ExclusionMatcher matcher_of(std::vector<std::string> patterns) {
  auto m = settings::build_exclusion_matcher(patterns);
  EXPECT_TRUE(m.has_value());
  return m ? std::move(*m) : settings::ExclusionMatcher();
}

std::set<std::string> record_paths(const Collection& c) {
  std::set<std::string> out;
  for (const SourceFile& f : c.files) out.insert(f.record_path());
  return out;
}

class CollectTest : public TempDirTest {
 protected:
  fs::path source() const { return dir() / "src"; }

  Collection collect(std::vector<std::string> patterns = {}) {
    auto c = collect_source_files(source(), matcher_of(std::move(patterns)));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : Collection{};
  }
};

TEST_F(CollectTest, WalksDepthFirstUnderTheExclusions) {
  write_file(source() / "a.txt", "a");
  write_file(source() / "notes.tmp", "t");
  write_file(source() / "sub/b.txt", "b");
  write_file(source() / "sub/deeper/c.txt", "c");
  write_file(source() / "sub/deeper/d.TMP", "d");
  write_file(source() / "web/node_modules/pkg/index.js", "x");
  write_file(source() / "web/app.js", "x");
  fs::create_directories(source() / "empty");

  Collection c = collect({"*.tmp", "node_modules"});
  EXPECT_EQ(record_paths(c), (std::set<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt",
                                                    "sub/deeper/d.TMP", "web/app.js"}));
  EXPECT_TRUE(c.unread_folders.empty());
  for (const SourceFile& f : c.files) EXPECT_EQ(fs::path(f.full_path), source() / f.relative_path);

  // Pre-order: the files under each folder form one unbroken run of the list.
  for (std::string folder : {"sub/", "sub/deeper/", "web/"}) {
    std::vector<bool> inside;
    for (const SourceFile& f : c.files) inside.push_back(f.record_path().starts_with(folder));
    auto first = std::find(inside.begin(), inside.end(), true);
    auto past = std::find(first, inside.end(), false);
    EXPECT_EQ(std::find(past, inside.end(), true), inside.end()) << folder;
  }
}

TEST_F(CollectTest, ASourceUnderAFolderNamedLikeADefaultPatternKeepsItsFiles) {
  const fs::path nested = dir() / "dist" / "target" / "venv" / "project";
  write_file(nested / "main.c", "int main;");
  write_file(nested / "dist" / "bundle.js", "built");
  auto c = collect_source_files(nested, matcher_of({"dist", "target", "venv", "*.tmp"}));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(record_paths(*c), std::set<std::string>{"main.c"});
}

TEST_F(CollectTest, PassesOverOwnRecordsDirectlyInTheSourceOnly) {
  write_file(source() / ".tuckvault" / "store.json", "{}");
  write_file(source() / ".versions" / "old.txt", "v");
  write_file(source() / ".backup-manifest.json", "{}");
  write_file(source() / ".tuckvault-key.json", "{}");
  write_file(source() / ".tuckvault-key.json.bak", "{}");
  write_file(source() / ".tuckvault-key.json.corrupt-20240101T000000Z", "{}");
  // A folder named like the key file is passed over whole, with the key file's warning.
  write_file(source() / ".tuckvault-key.json.corrupt-20250101T000000Z" / "inside.txt", "x");
  write_file(source() / "old" / ".tuckvault" / "store.json", "{}");
  write_file(source() / "notes" / ".tuckvault-key.json", "{}");
  write_file(source() / "RESTORE.md", "guide");
  write_file(source() / ".tuckvault_canary", "canary");

  state::log::Capture capture;
  // Own records are warned about even when a pattern would have left them out.
  Collection c = collect({".versions"});
  EXPECT_EQ(record_paths(c),
            (std::set<std::string>{"old/.tuckvault/store.json", "notes/.tuckvault-key.json",
                                   "RESTORE.md", ".tuckvault_canary"}));
  const std::string folder_warning =
      "Not backing up this folder, and what is in it: this folder is itself a TuckVault backup "
      "folder, and a backup's own store, version history and record are not copied into "
      "another backup, where those names are already taken";
  const std::string record_warning =
      "Not backing up this file: this folder is itself a TuckVault backup folder, and a "
      "backup's own store, version history and record are not copied into another backup, "
      "where those names are already taken";
  const std::string key_warning =
      "Not backing up this file: its name is one TuckVault writes in a destination root for "
      "its own encryption key, and copying it would replace the destination's key file";
  EXPECT_EQ(capture.with_message(folder_warning).size(), 2u);
  ASSERT_EQ(capture.with_message(record_warning).size(), 1u);
  EXPECT_EQ(capture.with_message(record_warning)[0].field("path"),
            (source() / ".backup-manifest.json").string());
  EXPECT_EQ(capture.with_message(key_warning).size(), 3u);
  const std::string key_folder_warning =
      "Not backing up this folder, and what is in it: its name is one TuckVault writes in a "
      "destination root for its own encryption key, and copying it would replace the "
      "destination's key file";
  ASSERT_EQ(capture.with_message(key_folder_warning).size(), 1u);
  EXPECT_EQ(capture.with_message(key_folder_warning)[0].field("path"),
            (source() / ".tuckvault-key.json.corrupt-20250101T000000Z").string());
}

TEST_F(CollectTest, NamesWindowsReservesAreOrdinaryFiles) {
  const std::vector<std::string> names = {"CON",      "aux.txt", "NUL",   "com1.log",
                                          "LPT3.log", "name.",   "name ", "c:notes"};
  for (const auto& n : names) write_file(source() / n, n);
  EXPECT_EQ(record_paths(collect()), std::set<std::string>(names.begin(), names.end()));
}

// "\" separates folders in the records (a Windows build writes them so), and on Linux it is an
// ordinary byte of a name: such a name is collected under its bytes, its record path carrying the
// "\" in the reversible form, so it never merges with the file one folder down.
TEST_F(CollectTest, NamesHoldingABackslashAreCollectedUnderTheirBytes) {
  write_file(source() / "a\\b.txt", "x");
  write_file(source() / "odd\\folder" / "one.txt", "1");
  write_file(source() / "a" / "b.txt", "not the file a\\b.txt");
  write_file(source() / "skipped\\by-pattern.tmp", "x");

  Collection c = collect({"*.tmp"});
  std::map<std::string, std::string> full_by_record;
  for (const SourceFile& f : c.files) full_by_record[f.record_path()] = f.full_path;
  EXPECT_EQ(full_by_record, (std::map<std::string, std::string>{
                                {store::record_text("a\\b.txt"), (source() / "a\\b.txt").native()},
                                {store::record_text("odd\\folder/one.txt"),
                                 (source() / "odd\\folder" / "one.txt").native()},
                                {"a/b.txt", (source() / "a" / "b.txt").native()}}));
  for (const auto& [record, full] : full_by_record) {
    EXPECT_EQ(record.find('\\'), std::string::npos) << record;
    EXPECT_EQ(util::from_reversible_text(record),
              fs::path(full).lexically_relative(source()).native());
  }
  EXPECT_TRUE(c.unread_folders.empty());
}

// A Linux name is any bytes: one that is not UTF-8 is collected under its exact bytes, with its
// record path in the records' reversible text, and patterns match it as it reads.
TEST_F(CollectTest, NamesThatAreNotUtf8AreCollectedUnderTheirBytes) {
  write_file(source() / "caf\xe9.txt", "latin-1");
  write_file(source() / "d\xfcr" / "inner.txt", "in a latin-1 folder");
  write_file(source() / "bad\xff.tmp", "left out by its pattern");
  write_file(source() / "temp\xe9" / "x.txt", "left out with its folder");

  Collection c = collect({"*.tmp", "temp?"});
  EXPECT_TRUE(c.unread_folders.empty());
  std::map<std::string, std::string> full_by_record;
  for (const SourceFile& f : c.files) full_by_record[f.record_path()] = f.full_path;
  EXPECT_EQ(full_by_record,
            (std::map<std::string, std::string>{
                {util::to_reversible_text("caf\xe9.txt"), (source() / "caf\xe9.txt").native()},
                {util::to_reversible_text("d\xfcr/inner.txt"),
                 (source() / "d\xfcr" / "inner.txt").native()}}));
}

TEST_F(CollectTest, FollowsNoLinkBelowTheSourceAndSurvivesLoops) {
  write_file(source() / "real.txt", "r");
  write_file(dir() / "outside" / "secret.txt", "s");
  fs::create_symlink(dir() / "outside", source() / "to-outside");
  fs::create_symlink(dir() / "outside" / "secret.txt", source() / "file-link");
  fs::create_directories(source() / "loop");
  fs::create_symlink("..", source() / "loop" / "up");
  fs::create_symlink(source(), source() / "self");
  fs::create_symlink("missing", source() / "dangling");
  ASSERT_EQ(::mkfifo((source() / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(record_paths(collect()), std::set<std::string>{"real.txt"});

  // A source that is itself a link to a folder is walked.
  fs::create_symlink(source(), dir() / "source-link");
  auto via_link = collect_source_files(dir() / "source-link", settings::ExclusionMatcher());
  ASSERT_TRUE(via_link.has_value());
  ASSERT_EQ(via_link->files.size(), 1u);
  EXPECT_EQ(fs::path(via_link->files[0].full_path), dir() / "source-link" / "real.txt");
}

// Mounts made for one test, taken down before the folder is removed.
class Mounts {
 public:
  bool add(const char* source, const fs::path& target, const char* type, unsigned long flags) {
    if (::mount(source, target.c_str(), type, flags, nullptr) != 0) return false;
    targets_.push_back(target);
    return true;
  }
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
  }

 private:
  std::vector<fs::path> targets_;
};

TEST_F(CollectTest, NeitherEntersMountPointsNorLoopsThroughABindMount) {
  write_file(source() / "real.txt", "r");
  fs::create_directories(source() / "mounted");
  fs::create_directories(source() / "a" / "loop");
  Mounts mounts;
  if (!mounts.add("none", source() / "mounted", "tmpfs", 0))
    GTEST_SKIP() << "mounting needs privileges this test run does not have";
  write_file(source() / "mounted" / "on-another-fs.txt", "m");
  // The source mounted again inside itself: the same folder met twice on one file system.
  ASSERT_TRUE(mounts.add(source().c_str(), source() / "a" / "loop", nullptr, MS_BIND));
  EXPECT_EQ(record_paths(collect()), std::set<std::string>{"real.txt"});
}

TEST_F(CollectTest, ASingleFileSourceIsItselfAloneAndUntested) {
  write_file(dir() / "x" / "a.tmp", "t");
  auto single = collect_source_files(dir() / "x" / "a.tmp", matcher_of({"*.tmp", "x"}));
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->files.size(), 1u);
  EXPECT_EQ(fs::path(single->files[0].full_path), dir() / "x" / "a.tmp");
  EXPECT_EQ(single->files[0].record_path(), "a.tmp");

  write_file(dir() / "y" / ".tuckvault-key.json", "{}");
  state::log::Capture capture;
  auto key_file =
      collect_source_files(dir() / "y" / ".tuckvault-key.json", settings::ExclusionMatcher());
  ASSERT_TRUE(key_file.has_value());
  EXPECT_TRUE(key_file->files.empty());
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST_F(CollectTest, ASourceThatCannotBeCollectedIsAnErrorNotAnEmptyBackup) {
  auto missing = collect_source_files(dir() / "nope", settings::ExclusionMatcher());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CollectError::Kind::missing);
  EXPECT_EQ(missing.error().text(), "Source folder not found: " + (dir() / "nope").string() +
                                        "\n\nMake sure the folder exists and is accessible.");

  // There, but not a folder that can be listed.
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  auto unlistable = collect_source_files(dir() / "pipe", settings::ExclusionMatcher());
  ASSERT_FALSE(unlistable.has_value());
  EXPECT_EQ(unlistable.error().kind, CollectError::Kind::unreadable);

  // An empty folder is a source with nothing in it, not a failure.
  fs::create_directories(source());
  EXPECT_TRUE(collect().files.empty());
}

// The run decides "unchanged" from the stamp taken here, so it must be the file's own size and
// whole-second time; a time the records cannot hold leaves the file to be read again.
TEST_F(CollectTest, KeepsEachFilesSizeAndTimeFromTheWalk) {
  write_file(source() / "a.txt", "12345");
  write_file(source() / "sub/old.txt", "x");
  const struct timespec a_time[2] = {{0, UTIME_OMIT}, {1'700'000'000, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source() / "a.txt").c_str(), a_time, 0), 0);
  const struct timespec old_time[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source() / "sub/old.txt").c_str(), old_time, 0), 0);

  std::map<std::string, std::optional<FileStamp>> stamps;
  for (const SourceFile& f : collect().files) stamps[f.record_path()] = f.stamp;
  ASSERT_EQ(stamps.size(), 2u);
  ASSERT_TRUE(stamps["a.txt"].has_value());
  EXPECT_EQ(stamps["a.txt"]->size, 5u);
  EXPECT_EQ(stamps["a.txt"]->mtime, 1'700'000'000u);
  EXPECT_FALSE(stamps["sub/old.txt"].has_value());

  // A single-file source is read by the run itself.
  auto single = collect_source_files(source() / "a.txt", settings::ExclusionMatcher());
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->files.size(), 1u);
  EXPECT_FALSE(single->files[0].stamp.has_value());
}

TEST(IsOwnRecordPath, LooksAtTheFirstComponent) {
  const std::pair<const char*, bool> cases[] = {
      {".tuckvault", true},
      {".tuckvault/blobs/x", true},
      {".versions/a.txt", true},
      {".backup-manifest.json", true},
      {".tuckvault-key.json", true},
      {"..tuckvault-key.json.ab12cd", true},
      {"photos/.tuckvault/x", false},
      {"notes/.tuckvault-key.json", false},
      {".tuckvault-key.json.old", false},
      {".Tuckvault", false},
      {"", false},
  };
  for (auto [path, own] : cases) EXPECT_EQ(is_own_record_path(path), own) << path;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
