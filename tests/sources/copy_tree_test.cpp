// Copying a folder tree with its times, and reading one through the stage helper (stand-in
// helper scripts for each outcome; nothing here runs pkexec or the installed helper).
#include "sources/copy_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fixtures.hpp"
#include "sources/elevated.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// Uses lstat so that a symlink reports its own mode and times rather than its target's. A failed
// call is recorded without ending the test, and the zeroed struct is returned, so later
// comparisons run against zeros.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Sets access and modification time alike, and on a symlink itself rather than its target, which
// is what lets a link have a time of its own. ASSERT_EQ returns from this helper only, so the
// calling test goes on after a failure.
void set_mtime(const fs::path& p, long sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The result is dereferenced unchecked, so pass only patterns that build_exclusion_matcher
// accepts.
settings::ExclusionMatcher matcher_of(std::vector<std::string> patterns) {
  return *settings::build_exclusion_matcher(patterns);
}

// The source is built in a fixed order: contents first, then read-only modes, then times from the
// inside out. Adding an entry to a folder moves that folder's mtime, so a folder's time has to be
// set after its last child is made.
TEST(CopyKeepingTimes, KeepsTimesModesLinksAndEmptyFolders) {
  TempDir dir;
  // Neither "stage" nor "project" exists yet, so the copy also has to create the missing parents
  // of its destination.
  const fs::path src = dir / "src", dst = dir / "stage" / "project";
  fs::create_directories(src / "a" / "empty");
  fs::create_directories(src / "locked");
  write_file(src / "a" / "b.txt", "bee");
  write_file(src / "ro.txt", "read only");
  write_file(src / "locked" / "inside.txt", "in");
  write_file(src / "skip.log", "excluded");
  ::chmod((src / "ro.txt").c_str(), 0444);
  ASSERT_EQ(::symlink("a/b.txt", (src / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", (src / "a" / "dangling").c_str()), 0);
  // Every entry gets its own seconds and nanoseconds, so a time carried to the wrong entry or cut
  // to whole seconds shows up. The nanoseconds run from 1 up to 999'999'999, the largest value the
  // field takes.
  set_mtime(src / "a" / "b.txt", 1'600'000'000, 123'456'789);
  set_mtime(src / "ro.txt", 1'500'000'000, 1);
  set_mtime(src / "link", 1'400'000'000, 5);
  set_mtime(src / "locked" / "inside.txt", 1'300'000'000, 7);
  set_mtime(src / "a", 1'200'000'000, 999'999'999);
  ::chmod((src / "locked").c_str(), 0555);
  // Done last for this folder. Setting a time takes ownership, not write permission, so it still
  // works at mode 0555, whereas "inside.txt" had to be written before the write bits went.
  set_mtime(src / "locked", 1'100'000'000, 3);

  // The third argument becomes the first part of each key in the record, as in "project/a/b.txt".
  // It does not add a folder below dst.
  auto r = copy_keeping_times(src, dst, "project", matcher_of({"*.log"}));
  ASSERT_TRUE(r) << r.error().text();
  // left_out is for what could not be carried. A file skipped by an exclusion pattern is not
  // reported there.
  EXPECT_TRUE(r->left_out.empty());
  EXPECT_EQ(read_file(dst / "a" / "b.txt"), "bee");
  EXPECT_TRUE(fs::is_directory(dst / "a" / "empty"));
  EXPECT_FALSE(fs::exists(dst / "skip.log"));
  // Both sides are read with lstat_of, so "link" is compared as a link. The folders are in the
  // list because their times must survive the writing of their children.
  for (const char* p : {"a/b.txt", "ro.txt", "link", "locked/inside.txt", "a", "locked"}) {
    const struct stat from = lstat_of(src / p), to = lstat_of(dst / p);
    EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec) << p;
    EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec) << p;
    // A folder's copy stays its owner's to write into and remove; the record has its mode.
    const mode_t owner = S_ISDIR(from.st_mode) ? S_IRWXU : 0;
    // The folder "locked" is 0555 in the source and 0555 | 0700 = 0755 in the copy. "ro.txt" has
    // owner 0 here, so it must stay exactly 0444.
    EXPECT_EQ(to.st_mode, from.st_mode | owner) << p;
  }
  // The copy's mode was widened, so the record is the one place that still holds 0555 for this
  // folder.
  EXPECT_EQ(r->recorded.at("project/locked").mode, lstat_of(src / "locked").st_mode);
  // Copying must not loosen the source folder in order to read it.
  EXPECT_EQ(lstat_of(src / "locked").st_mode & 07777, 0555u);
  EXPECT_EQ(fs::read_symlink(dst / "link"), "a/b.txt");  // a link, not followed
  EXPECT_EQ(fs::read_symlink(dst / "a" / "dangling"), "/nowhere");
  const struct stat b = lstat_of(src / "a" / "b.txt");
  // Asserted first because at() throws on a missing key.
  ASSERT_TRUE(r->recorded.contains("project/a/b.txt"));
  // The recorded mode is the whole st_mode, file type bits included, not just the permission bits.
  EXPECT_EQ(r->recorded.at("project/a/b.txt"),
            (store::UnixMeta{static_cast<std::uint32_t>(b.st_mode), b.st_uid, b.st_gid}));
  // Folders and links get entries of their own, even an empty folder. An excluded file gets none.
  EXPECT_TRUE(r->recorded.contains("project/a/empty"));
  EXPECT_TRUE(r->recorded.contains("project/link"));
  EXPECT_FALSE(r->recorded.contains("project/skip.log"));
  ::chmod((src / "locked").c_str(), 0755);

  // With an empty label the keys are plain relative paths without a leading slash. A default-built
  // matcher excludes nothing, so "skip.log" is carried this time.
  auto plain = copy_keeping_times(src, dir / "plain", "", settings::ExclusionMatcher());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->recorded.contains("a/b.txt"));
  EXPECT_TRUE(plain->recorded.contains("skip.log"));
}

// A pipe does not fail the copy: it is listed and nothing is made for it. Opening a pipe to read
// waits for a writer, so a copy that treated it as a file could hang here.
TEST(CopyKeepingTimes, NamesWhatItCannotCarry) {
  TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src);
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  auto r = copy_keeping_times(src, dir / "dst", "", settings::ExclusionMatcher());
  ASSERT_TRUE(r) << r.error().text();
  // The path listed is the one in the source, not the one it would have had in the copy.
  EXPECT_EQ(r->left_out, std::vector<fs::path>{src / "pipe"});
  EXPECT_FALSE(fs::exists(dir / "dst" / "pipe"));
}

// Both sources share one destination path, so the check for "dst" after each pass shows that
// neither refusal left a folder behind.
TEST(CopyKeepingTimes, RefusesAMissingSourceOrFileBeforeMakingAnything) {
  TempDir dir;
  write_file(dir / "file", "x");
  for (const fs::path& src : {dir / "missing", dir / "file"}) {
    auto r = copy_keeping_times(src, dir / "dst", "", settings::ExclusionMatcher());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), src.string() + " is not a folder, or is not there.");
    EXPECT_FALSE(fs::exists(dir / "dst"));
  }
}

// "blocker" is a regular file used as a parent folder, which makes the system answer ENOTDIR,
// number 20. That fails for root as well, unlike a test built on permissions.
TEST(CopyKeepingTimes, RefusesADestinationItCannotCreate) {
  TempDir dir;
  fs::create_directories(dir / "src");
  write_file(dir / "blocker", "x");
  auto r =
      copy_keeping_times(dir / "src", dir / "blocker" / "dst", "", settings::ExclusionMatcher());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Could not create " + (dir / "blocker" / "dst").string() +
                                  ": Not a directory (os error 20)");
}

// The stand-in helper: prints `report` and exits with `code`, after writing `err` to its error
// output; its arguments are kept in "args".
struct Helper {
  // Declared first because the paths below are initialised from it, and members are initialised in
  // declaration order.
  TempDir dir;
  fs::path program = dir / "bin" / "tuckvault-stage";
  fs::path source = dir / "source";
  fs::path destination = dir / "dest";
  // Makes the folders but no program, so a Helper that was never given an answer stands for a
  // computer without the helper.
  Helper() {
    fs::create_directories(dir / "bin");
    fs::create_directories(source);
  }
  // The arguments are written before the body runs, so they are kept even when the body exits at
  // once. Each run overwrites "args", and calling this again replaces the script.
  void answer(std::string_view body) {
    write_program(dir / "bin", "tuckvault-stage",
                  "printf '%s\\n' \"$@\" > " + (dir / "args").string() + "\n" + std::string(body));
  }
  util::Result<HelperRead> read(std::string_view label = "") {
    return read_with_helper(ProgramRunner(), program, source, destination, label);
  }
};

TEST(ReadWithHelper, GivesEachFailureItsSentence) {
  struct Case {
    std::string body;  // empty: no helper at all
    std::string error;
  };
  const std::string deb =
      "Reading files this user cannot read needs TuckVault installed from its .deb package, "
      "which installs the helper that does it. The AppImage cannot carry that permission.";
  // The first three exit with an error: a known message replaced by a fuller sentence, an unknown
  // one passed on trimmed, and silence given a fallback. The last two exit with 0 but are
  // unusable, one for not being JSON and one for lacking "recorded".
  const std::vector<Case> cases{
      {"echo 'tuckvault-stage is not installed for this folder' >&2; exit 1", deb},
      {"echo '  This folder has not been allowed.  ' >&2; exit 1",
       "This folder has not been allowed."},
      {"exit 3", "The helper that reads with extra permission failed without a reason."},
      {"echo 'not json'", "The helper's report could not be read: "},
      {"echo '{\"not_followed\": []}'", "The helper's report could not be read: "},
  };
  for (const Case& c : cases) {
    // A new Helper for each case, so "args" cannot be left over from the case before.
    Helper h;
    h.answer(c.body);
    auto r = h.read();
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    // A sentence ending in ": " promises a reason. Its wording is not fixed here, only that
    // something follows.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(r.error().text().size(), c.error.size());
    }
    // Exactly three arguments, one to a line. The empty label does not turn into a fourth.
    EXPECT_EQ(read_file(h.dir / "args"),
              "stage\n" + h.source.string() + "\n" + h.destination.string() + "\n");
  }

  Helper missing;
  auto r = missing.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), missing.program.string() +
                                  " is not installed on this computer, or is not where TuckVault "
                                  "can find it.");

  Helper not_allowed;  // there, but this user may not run it (not executable stands in)
  // With no execute bit at all, launching is denied even to root, so the result does not depend on
  // who runs the tests.
  write_file(not_allowed.program, "#!/bin/sh\n");
  ::chmod(not_allowed.program.c_str(), 0644);
  r = not_allowed.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "This user may not run the helper that reads with extra permission yet. Installing "
            "TuckVault added them to the tuckvault group, which takes effect at their next "
            "login: log out and back in, then back up again.");
}

TEST(ReadWithHelper, ReadsTheReportIntoRecordAndNotesInOrder) {
  Helper h;
  // 33188 is 0100644 in octal, a regular file with mode 0644. The unknown key "extra" must be
  // ignored rather than refused.
  h.answer(
      "echo '{\"recorded\": {\"a/b.txt\": {\"mode\": 33188, \"uid\": 1, \"gid\": 2}}, "
      "\"not_copied\": [\"run/sock\"], \"not_followed\": [\"mnt/usb\", \"mnt/net\"], "
      "\"extra\": 1}'");
  auto r = h.read("project");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->recorded.size(), 1u);
  EXPECT_EQ(r->recorded.at("project/a/b.txt"), (store::UnixMeta{33188, 1, 2}));
  const std::string s = h.source.string();
  // Entries under "not_followed" come first although the report gives them second, and each list
  // keeps its own order.
  EXPECT_EQ(r->notes,
            (std::vector<std::string>{
                "Not backed up: " + s + "/mnt/usb is another drive or filesystem.",
                "Not backed up: " + s + "/mnt/net is another drive or filesystem.",
                "Not backed up: " + s + "/run/sock is not a file (a socket, pipe or device).",
            }));
  // Same order as the notes, with each path joined to the source folder.
  EXPECT_EQ(r->left_out, (std::vector<fs::path>{h.source / "mnt/usb", h.source / "mnt/net",
                                                h.source / "run/sock"}));

  // Here the parts are told by position, with the record first. The empty label leaves the key "x"
  // without a prefix.
  h.answer("echo '[{\"x\": {\"mode\": 1, \"uid\": 0, \"gid\": 0}}, [], []]'");  // the array form
  r = h.read();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->recorded.contains("x"));
  EXPECT_TRUE(r->notes.empty());
}

TEST(StageWithExtraPermission, OwesItsFolderAndRemovesItOnFailure) {
  Helper h;
  const fs::path config = h.dir / "cfg", root = h.dir / "staging";
  settings::Source source;
  source.id = "src";
  source.name = "Secret";
  source.kind = settings::Folder{h.source.string()};
  source.privileged = true;
  // $3 is the destination, which the script makes itself. The report has no "not_copied", so that
  // list may be absent.
  h.answer("mkdir -p \"$3\"; echo '{\"recorded\": {}, \"not_followed\": [\"m\"]}'");
  auto r = stage_with_extra_permission(ProgramRunner(), source, h.source, "job", config, root,
                                       h.program);
  ASSERT_TRUE(r) << r.error().text();
  // The path is built from the job and the source's id; its name, "Secret", plays no part.
  EXPECT_EQ(r->folder_to_back_up, root / "job" / "src" / "files");
  EXPECT_EQ(read_file(h.dir / "args"), "stage\n" + h.source.string() + "\n" +
                                           (root / "job" / "src" / "files").string() + "\n");
  ASSERT_EQ(r->owed.size(), 1u);
  EXPECT_EQ(r->notes.size(), 1u);
  // The record is there even though the helper listed nothing in it.
  EXPECT_TRUE(r->recorded);

  // The same job and source give the same folder as before, so this failure has to clear away what
  // the first stage made, including the "src" level above "files".
  h.answer("exit 1");
  r = stage_with_extra_permission(ProgramRunner(), source, h.source, "job", config, root,
                                  h.program);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(root / "job" / "src"));
  auto ledger = read_release_ledger(config);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->owed.size(), 1u);  // only the first stage's, which the run would settle
}

TEST(ExtraPermissionRefusal, FollowsTheTable) {
  const std::string deb =
      "Reading files this user cannot read needs TuckVault installed from its .deb package, "
      "which installs the helper that does it. The AppImage cannot carry that permission.";
  const std::string linux_only = "Reading files this user cannot read is available only on Linux.";
  for (const settings::SourceKind& kind :
       {settings::SourceKind(settings::Folder{}), settings::SourceKind(settings::DockerApp{})}) {
    // The two flags are whether this is Linux and whether the helper is installed. Only both
    // together give no refusal.
    EXPECT_EQ(extra_permission_refusal(kind, true, true), std::nullopt);
    EXPECT_EQ(extra_permission_refusal(kind, true, false), deb);
    EXPECT_EQ(extra_permission_refusal(kind, false, true), linux_only);
  }
  // The kind is judged before the flags: a Postgres source off Linux gets the sentence about its
  // kind, not the one about Linux. All four flag combinations must therefore give the same text.
  const std::vector<std::pair<settings::SourceKind, std::string>> others{
      {settings::Postgres{}, "Postgres database"},
      {settings::HomeAssistant{}, "Home Assistant"},
      {settings::SystemInfo{}, "system information source"}};
  for (const auto& [kind, label] : others)
    for (bool linux : {true, false})
      for (bool installed : {true, false})
        EXPECT_EQ(extra_permission_refusal(kind, linux, installed),
                  "A " + label + " is not something TuckVault reads with extra permission.");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
