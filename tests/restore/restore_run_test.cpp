/*
 * Drives run_restore over real folders on disk and checks the files that land in the target
 * against the counts in the returned outcome and the events sent through the operation context. A
 * Restore object holds the backup folder, the target, the request and the collected events. A test
 * fills the folder with copies, writes the record if it wants one, adjusts the request and only
 * then calls run(). Leaving the record out, or passing a Snapshot, changes where the names to
 * restore come from. The cancellation tests request the stop from inside the yield callback, which
 * fixes the file at which the run ends.
 */
#include "restore/restore_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "restore/backup_folder.hpp"
#include "store/manifest.hpp"
#include "store/staging.hpp"
#include "store/tree.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackupFolder;
using testing::blake3_of;
using testing::read_file;
using testing::write_bytes;

// A fixed whole second, so that tests can place files a few seconds to either side of it and
// compare the results exactly.
constexpr std::int64_t kBackupTime = 1'700'000'000;

// An ASSERT in a helper leaves only the helper, so after a failure here the calling test still
// runs on with the old time.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  // Access and modification time are both set, with zero nanoseconds, so that no fraction of a
  // second can turn a tie into newer or older.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Payloads are parsed as they arrive and kept in that order, so a payload that is not valid JSON
// throws at the moment it is sent.
struct Events {
  std::vector<std::pair<std::string, json>> seen;
  // Keeps the order of arrival among the events of one name, which the tests of reporting order
  // depend on.
  std::vector<json> named(std::string_view name) const {
    std::vector<json> out;
    for (const auto& [n, p] : seen)
      if (n == name) out.push_back(p);
    return out;
  }
};

// The constructor stores a callback that captures this, so the object has to stay where it was
// built: a copy or a move would go on recording into the first object's events.
struct Restore {
  BackupFolder b;
  // Initialised from b.root, so b must stay declared above it.
  fs::path target = b.root / "target";
  Events events;
  state::OperationContext ctx;
  RestoreRequest request;

  Restore() {
    ctx.events = [this](std::string_view name, std::string_view payload) {
      events.seen.emplace_back(std::string(name), json::parse(payload));
    };
    request.job_id = "job-1";
    request.backup_folder = b.folder.string();
    request.restore_target = target.string();
    // No key is given by default; this sentence is the reason that a refusal over encrypted copies
    // ends with.
    request.key.unavailable = "The key is not unlocked.";
  }
  // A null point restores the backup as it stands, a snapshot restores the files it lists. Events
  // add up when run() is called more than once on the same object.
  std::expected<RestoreOutcome, RestoreError> run(const store::Snapshot* point = nullptr) {
    return run_restore(ctx, point, request);
  }
  // Gives a null value unless exactly one completion event was sent, so that a missing or a
  // repeated event cannot pass for a good one.
  json complete() const {
    auto c = events.named("restore-complete");
    return c.size() == 1 ? c[0] : json();
  }
};

TEST(RunRestore, ConflictRules) {
  enum class There { nothing, older, newer, same_time };
  // A row with neither flag set expects the user's file to stay and the backup's copy to count as
  // skipped. Under skip_newer a tie also keeps the file there; only an older one gives way.
  const struct {
    ConflictMode mode;
    There there;
    bool replaced;  // the target file now holds the backup's copy
    bool stamped;   // the backup's copy was written beside it under a stamped name
  } cases[] = {
      {ConflictMode::skip_newer, There::nothing, true, false},
      {ConflictMode::skip_newer, There::older, true, false},
      {ConflictMode::skip_newer, There::newer, false, false},
      {ConflictMode::skip_newer, There::same_time, false, false},
      {ConflictMode::overwrite_all, There::newer, true, false},
      {ConflictMode::overwrite_all, There::same_time, true, false},
      {ConflictMode::keep_both, There::nothing, true, false},
      {ConflictMode::keep_both, There::newer, false, true},
      {ConflictMode::keep_both, There::older, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << conflict_mode_text(c.mode) << " " << int(c.there));
    Restore r;
    r.b.add("docs/report.txt", "backup copy");
    r.b.write_record();
    // The restore weighs the file at the target against this plain copy's own time, so it has to
    // be fixed before run().
    set_mtime(r.b.folder / "docs/report.txt", kBackupTime);
    const fs::path dest = r.target / "docs/report.txt";
    if (c.there != There::nothing) {
      write_bytes(dest, "user's copy");
      // Ten seconds to either side of the backup's time: older becomes 1699999990, newer
      // 1700000010, and same_time stays at 1700000000.
      set_mtime(dest, kBackupTime + (c.there == There::older   ? -10
                                     : c.there == There::newer ? 10
                                                               : 0));
    }
    r.request.conflict = c.mode;
    auto outcome = r.run();
    ASSERT_TRUE(outcome) << outcome.error().sentence;
    EXPECT_EQ(outcome->kind, RestoreOutcome::Kind::Succeeded);
    EXPECT_EQ(read_file(dest), c.replaced ? "backup copy" : "user's copy");
    std::vector<std::string> stamped;
    // Collects whatever is not report.txt, so a staged copy left behind would break the count
    // below as well.
    for (const auto& e : fs::directory_iterator(dest.parent_path()))
      if (e.path().filename() != "report.txt") stamped.push_back(e.path().filename().string());
    ASSERT_EQ(stamped.size(), c.stamped ? 1u : 0u);
    if (c.stamped) {
      // The stamp stands between the stem and the extension. It is not known beforehand, so only
      // the two ends of the name are compared.
      EXPECT_TRUE(stamped[0].starts_with("report_") && stamped[0].ends_with(".txt"));
      EXPECT_EQ(read_file(dest.parent_path() / stamped[0]), "backup copy");
    }
    // A copy written beside the user's file counts as restored, not as skipped, although
    // report.txt itself was left alone.
    const bool written = c.replaced || c.stamped;
    EXPECT_EQ(outcome->files_restored, written ? 1u : 0u);
    EXPECT_EQ(outcome->files_skipped, written ? 0u : 1u);
    // A kept file still reports progress.
    auto progress = r.events.named("restore-progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["fileName"], "report.txt");
  }
}

TEST(RunRestore, OwnNamesLeftAloneAndExclusionsBelowTheTargetOnly) {
  Restore r;
  // A target under a folder named like a pattern still restores; the pattern applies below it.
  r.target = r.b.root / "dist" / "target";
  // The request holds its own copy of the path, so changing target alone would still restore into
  // the old folder.
  r.request.restore_target = r.target.string();
  r.request.exclusion_patterns = {"dist", "*.tmp"};
  r.b.add("a.txt", "a");
  r.b.add("dist/bundle.js", "js");
  r.b.add("notes.tmp", "tmp");
  // The same name at the top of the backup folder, written below, must not be restored; inside a
  // subfolder and named by the record it is a file like others.
  r.b.add("sub/.tuckvault-key.json", "an ordinary file this deep");
  r.b.write_record();
  // The files from here on are written after the record and are not named in it; none of them may
  // reach the target.
  write_bytes(r.b.folder / ".tuckvault-key.json", "{}");
  write_bytes(r.b.folder / ".tuckvault/store.json", "{}");
  write_bytes(r.b.folder / "sub/.versions/a.txt", "old");
  write_bytes(r.b.folder / "sub/.tuckvault_canary", "canary");
  write_bytes(r.b.folder / "sub" / store::staged_name_of(0x0123456789abcdef), "staged");
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  std::vector<std::string> restored;
  for (const auto& e : fs::recursive_directory_iterator(r.target))
    if (e.is_regular_file()) restored.push_back(e.path().lexically_relative(r.target).string());
  // A directory walk has no fixed order, so the names are sorted before the comparison.
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"a.txt", "sub/.tuckvault-key.json"}));
}

TEST(RunRestore, EncryptedCopiesWithoutAKeyRefuseBeforeAnyFile) {
  Restore r;
  // No record: every copy found is restored as found, and this one's header is the
  // encrypted-file format.
  r.b.add("plain.txt", "plain");
  // The length of 5 is given so that the header is exactly these bytes. The 32 bytes after it are
  // filler: without a key the refusal has to come from the header alone.
  write_bytes(r.b.folder / "secret.txt.enc", std::string("TKVE\x01", 5) + std::string(32, 'k'));
  auto outcome = r.run();
  ASSERT_FALSE(outcome);
  // The number and the singular wording come from the one encrypted copy, and the last sentence is
  // the text set in request.key.unavailable.
  EXPECT_EQ(outcome.error().sentence,
            "This backup holds 1 encrypted file, and TuckVault could not get the key that opens "
            "it. Nothing was restored, so nothing in your folder has been changed. The key is not "
            "unlocked.");
  EXPECT_TRUE(fs::is_empty(r.target));  // only the target folder itself was made
  // The refusal reaches the caller through the returned error only; no progress or completion
  // event goes with it.
  EXPECT_TRUE(r.events.seen.empty());
}

TEST(RunRestore, HostileNamesAreRefusedAndCounted) {
  Restore r;
  const fs::path outside = r.b.root / "outside";
  fs::create_directories(outside);
  // The record maps an honest copy to a path that climbs out of the target: the copy comes back
  // under its own name instead.
  r.b.add("../outside/escape.txt", "escape", "a.txt");
  r.b.add("ok.txt", "ok");
  r.b.write_record();
  store::TreeExtras tree;
  // This name climbs out of the target, while "fine" below stays inside, so one run shows a
  // refusal and a success side by side.
  tree.dirs["../outside/made"] = {0755, 0, 0};
  // The owner and group are those of the running test, which it may set without special rights.
  tree.dirs["fine"] = {0750, ::getuid(), ::getgid()};
  // Refused because its own name is absolute, not because it points to /etc.
  tree.symlinks["/abs-link"] = {"/etc", std::nullopt};
  // Only the place where a link stands is judged here. Its text may contain "..", and from fine/
  // this one leads to ok.txt in the target.
  tree.symlinks["fine/link"] = {"../ok.txt", std::nullopt};
  ASSERT_TRUE(store::write_tree_extras(r.b.folder, tree, nullptr));

  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(outcome->kind, RestoreOutcome::Kind::CompletedWithErrors);
  // One error for the folder and one for the symlink. The climbing file name adds none, since its
  // copy came back as a.txt.
  EXPECT_EQ(outcome->errors_count, 2u);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_file(r.target / "ok.txt"), "ok");
  EXPECT_EQ(read_file(r.target / "a.txt"), "escape");
  EXPECT_EQ(fs::read_symlink(r.target / "fine/link"), "../ok.txt");
  struct stat st {};
  ASSERT_EQ(::stat((r.target / "fine").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  const json c = r.complete();
  EXPECT_EQ(c["status"], "partial_failure");
  EXPECT_EQ(c["symlinksRestored"], 1);
  EXPECT_EQ(c["foldersRestored"], 1);
  EXPECT_EQ(c["errorMessages"], json::parse(R"([
    "The folder ../outside/made was not restored: its recorded name would lead outside the restore folder",
    "The symlink /abs-link was not restored: its recorded name would lead outside the restore folder"])"));

  // The same names in a point in time.
  Restore p;
  write_bytes(p.b.folder / "ok.txt", "ok");
  store::Snapshot snapshot;
  // Four names share the one intact copy, so only the name can decide: the first climbs, the
  // second is absolute, the third has an empty part between its slashes, and the last is fine.
  for (const char* path : {"../up.txt", "/abs.txt", "a//b.txt", "ok.txt"})
    snapshot.files[path] = {blake3_of("ok"), "ok.txt",     2,     std::nullopt,
                            kBackupTime,     std::nullopt, false, std::nullopt};
  snapshot.tree = store::TreeExtras{};
  // Goes into x and then up twice, which ends at "up" beside the target, so looking only at the
  // start of the name would miss it.
  snapshot.tree->dirs["x/../../up"] = {0755, 0, 0};
  auto at_point = p.run(&snapshot);
  ASSERT_TRUE(at_point) << at_point.error().sentence;
  EXPECT_EQ(at_point->files_restored, 1u);
  // The three refused file names and the refused folder.
  EXPECT_EQ(at_point->errors_count, 4u);
  EXPECT_EQ(read_file(p.target / "ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(p.b.root / "up.txt"));
  EXPECT_FALSE(fs::exists(p.b.root / "up"));
}

TEST(RunRestore, NothingIsWrittenThroughALink) {
  Restore r;
  const fs::path elsewhere = r.b.root / "elsewhere";
  write_bytes(elsewhere / "a.txt", "not to be touched");
  r.b.add("docs/a.txt", "backup a");
  r.b.add("b.txt", "backup b");
  r.b.write_record();
  fs::create_directories(r.target);
  // With docs leading to elsewhere, a plain write to docs/a.txt would land on elsewhere/a.txt. The
  // link at b.txt below leads to the same file, but there the last part of the path is the link.
  fs::create_directory_symlink(elsewhere, r.target / "docs");
  fs::create_symlink(elsewhere / "a.txt", r.target / "b.txt");
  // In this mode no conflict rule keeps an existing file, so only the handling of links can
  // protect elsewhere/a.txt.
  r.request.conflict = ConflictMode::overwrite_all;
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(outcome->errors_count, 1u);  // docs/a.txt lies behind a link
  EXPECT_EQ(read_file(elsewhere / "a.txt"), "not to be touched");
  // The link standing at b.txt itself is replaced by the restored file, not written through.
  EXPECT_FALSE(fs::is_symlink(r.target / "b.txt"));
  EXPECT_EQ(read_file(r.target / "b.txt"), "backup b");
  EXPECT_TRUE(r.complete()["errorMessages"][0].get<std::string>().ends_with(
      "docs/a.txt: it would have been written through a symlink"));
}

// Whatever the record names is restored whole or counted as an error, never left out in silence
// nor written from bytes other than those it recorded.
TEST(RunRestore, ARecordedFileWithoutItsCopyOrWithAnotherIsAnError) {
  Restore r;
  const fs::path outside = r.b.root / "outside";
  write_bytes(outside / "x.txt", "not the backup's");
  r.b.add("ok.txt", "ok");
  r.b.add("flipped.txt", "recorded bytes");
  // As long as the recorded text, 14 bytes, so the size gives nothing away and only the hash can
  // tell.
  write_bytes(r.b.folder / "flipped.txt", "recorded bytez");
  r.b.add("gone.txt", "was here");
  // The entry made by add() stays in b.entries when the file is removed, so the record written
  // later still names a copy that is gone.
  fs::remove(r.b.folder / "gone.txt");
  r.b.add("pipe.txt", "was a file");
  fs::remove(r.b.folder / "pipe.txt");
  // Opening a pipe for reading normally waits for a writer. A restore that opened this one like a
  // plain file would hang here instead of failing.
  ASSERT_EQ(::mkfifo((r.b.folder / "pipe.txt").c_str(), 0600), 0);
  r.b.add("link.txt", "was a file");
  fs::remove(r.b.folder / "link.txt");
  fs::create_symlink(outside / "x.txt", r.b.folder / "link.txt");
  r.b.add("sub/x.txt", "was a file");
  fs::remove_all(r.b.folder / "sub");
  // Here the link is the copy's folder and not the copy itself, so a check of the last part of the
  // path alone would read outside/x.txt.
  fs::create_directory_symlink(outside, r.b.folder / "sub");
  r.b.write_record();
  // Even in overwrite_all mode this file has to survive, so the damaged copy must be found out
  // before anything is put in its place.
  write_bytes(r.target / "flipped.txt", "the user's own");
  r.request.conflict = ConflictMode::overwrite_all;

  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(outcome->kind, RestoreOutcome::Kind::CompletedWithErrors);
  EXPECT_EQ(outcome->files_restored, 1u);
  EXPECT_EQ(outcome->errors_count, 5u);
  EXPECT_EQ(read_file(r.target / "ok.txt"), "ok");
  EXPECT_EQ(read_file(r.target / "flipped.txt"), "the user's own");
  for (const char* never : {"gone.txt", "pipe.txt", "link.txt", "sub"})
    EXPECT_FALSE(fs::exists(r.target / never)) << never;
  std::vector<std::string> messages = r.complete()["errorMessages"];
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_TRUE(messages[0].starts_with("Failed to restore " + (r.target / "flipped.txt").string() +
                                      ": The copy at "))
      << messages[0];
  // The other four messages come in path order, not in the order of the add() calls: pipe.txt was
  // added before link.txt but is reported after it.
  const std::string t = r.target.string();
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()),
            (std::vector<std::string>{
                "Failed to restore " + t +
                    "/gone.txt: its recorded copy \"gone.txt\" is not in "
                    "the backup folder",
                "Failed to restore " + t +
                    "/link.txt: its recorded copy \"link.txt\" is not a "
                    "plain file (a folder, a link, a pipe or a device stands there)",
                "Failed to restore " + t +
                    "/pipe.txt: its recorded copy \"pipe.txt\" is not a "
                    "plain file (a folder, a link, a pipe or a device stands there)",
                "Failed to restore " + t +
                    "/sub/x.txt: its recorded copy \"sub/x.txt\" lies "
                    "behind a link, which TuckVault does not follow"}));
}

// The files are written side by side but put in place and reported one by one: with many more
// files than workers, and failures among them, every progress event, count and message comes in
// the listing's order, and a cancellation leaves exactly the files before it.
TEST(RunRestore, ManyFilesAreReportedAndCountedInTheirOrder) {
  // Zero stands for a run that is not cancelled.
  for (const std::uint64_t cancel_after : {std::uint64_t{0}, std::uint64_t{137}}) {
    Restore r;
    constexpr int kFiles = 300;
    auto name = [](int i) {
      std::string n = std::to_string(i);
      // Padded to three digits so that the number can be read back from a fixed place: 137 gives
      // d3/f137.txt. With more than 1000 files, 3 - n.size() would wrap around.
      return "d" + std::to_string(i / 40) + "/f" + std::string(3 - n.size(), '0') + n + ".txt";
    };
    for (int i = 0; i < kFiles; ++i) r.b.add(name(i), "file " + std::to_string(i));
    // Every 29th copy no longer holds its recorded bytes.
    for (int i = 5; i < kFiles; i += 29) write_bytes(r.b.folder / name(i), "damaged");
    r.b.write_record();
    std::uint64_t yields = 0;
    std::stop_source stop;
    if (cancel_after) {
      r.ctx.cancel = stop.get_token();
      // The expected counts hold only if the run yields once for each file it has decided: the
      // 137th call then leaves 137 decided files and no more.
      r.ctx.yield = [&] {
        if (++yields == cancel_after) stop.request_stop();
      };
    }

    auto outcome = r.run();
    ASSERT_TRUE(outcome) << outcome.error().sentence;
    const std::uint64_t decided = cancel_after ? cancel_after : kFiles;
    auto progress = r.events.named("restore-progress");
    ASSERT_EQ(progress.size(), decided);
    // The walk lists a folder in the file system's order, so the files' order is read from the
    // events; what each event counts, and the order of the messages, must follow it.
    std::uint64_t restored = 0;
    std::vector<std::string> expected_messages;
    for (std::uint64_t i = 0; i < decided; ++i) {
      const std::string file = progress[i]["fileName"];
      // The event carries the last part of the path only, so f137.txt gives the digits at
      // positions 1 to 3.
      const int n = std::stoi(file.substr(1, 3));
      // Mirrors the loop that did the damage: for 34, 34 - 5 is 29 and leaves no remainder, while
      // 35 leaves 1 and counts as restored.
      if (n >= 5 && (n - 5) % 29 == 0)
        expected_messages.push_back("Failed to restore " + (r.target / name(n)).string());
      else
        ++restored;
      // A failed file takes its place in the sequence too: current rises by one with it while
      // filesRestored stands still.
      EXPECT_EQ(progress[i]["current"], i + 1);
      EXPECT_EQ(progress[i]["filesRestored"], restored);
    }
    EXPECT_EQ(outcome->files_restored, restored);
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(r.target))
      if (e.is_regular_file()) ++on_disk;
    EXPECT_EQ(on_disk, restored) << "no staged copy and no later file is left behind";
    if (cancel_after) {
      EXPECT_EQ(outcome->kind, RestoreOutcome::Kind::Cancelled);
      // A cancelled run sends no completion event, so there is no list of messages to compare.
      continue;
    }
    std::vector<std::string> messages = r.complete()["errorMessages"];
    ASSERT_EQ(messages.size(), expected_messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_TRUE(messages[i].starts_with(expected_messages[i] + ": The copy at ")) << messages[i];
  }
}

TEST(RunRestore, OnlyTheRecordedHashInLowercaseHexPassesTheCheck) {
  const std::string hash = blake3_of("contents");
  std::string upper = hash;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The uppercase row spells the same hash value and is still turned down: the recorded text is
  // not normalised before the comparison. The shortened row loses two digits at the front.
  const struct {
    std::string recorded;
    bool restored;
  } cases[] = {{hash, true}, {upper, false}, {hash.substr(2), false}, {"not a hash", false}};
  for (const auto& c : cases) {
    Restore r;
    r.b.add("a.txt", "contents");
    // Replaces what add() noted while the copy stays intact, so the recorded text alone decides
    // the result.
    r.b.entries["a.txt"].blake3 = c.recorded;
    r.b.write_record();
    auto outcome = r.run();
    ASSERT_TRUE(outcome) << outcome.error().sentence;
    EXPECT_EQ(outcome->files_restored, c.restored ? 1u : 0u) << c.recorded;
    EXPECT_EQ(fs::exists(r.target / "a.txt"), c.restored) << c.recorded;
  }
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value; if stat fails, the
// zeroed struct makes the result 0. Fractions of a second are dropped.
std::int64_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

TEST(RunRestore, RestoredFilesKeepTheTimeTheirSourceHadWhenBackedUp) {
  // As it stands. Every copy was written at the backup's time; the record holds the sources'.
  constexpr std::int64_t kWritten = kBackupTime + 5, kRecorded = kBackupTime - 100;
  const std::string text = "compressed copy, compressed copy, compressed copy";
  // The recorded time is 1699999900 and the copies' own is 1700000005. The text has 49 bytes, so
  // the last row records 52 and its file has to fall back on the copy's time.
  const struct {
    std::string path, stored;
    bool recorded;          // the record names the copy
    std::uint64_t size;     // the recorded size
    std::int64_t restored;  // the restored file's time
  } cases[] = {
      // A plain copy carries its source's time itself.
      {"plain.txt", "plain.txt", true, text.size(), kWritten},
      {"named.txt", "named.txt.zst", true, text.size(), kRecorded},
      // Not the file the record describes: it decodes to another length.
      {"other-size.txt", "other-size.txt.zst", true, text.size() + 3, kWritten},
  };
  Restore r;
  for (const auto& c : cases) {
    const std::string copy = c.stored == c.path ? text : testing::zstd_of(text);
    // A reference to the entry itself, so the size and time set through it are what write_record()
    // stores.
    store::ManifestEntry& e = r.b.add(c.path, copy, c.stored);
    e.size = c.size;
    e.mtime = kRecorded;
    set_mtime(r.b.folder / c.stored, kWritten);
  }
  r.b.write_record();
  // Beside the record, a copy it does not name is left out.
  write_bytes(r.b.folder / "unnamed.txt.zst", testing::zstd_of(text));
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  // The copy with the wrong recorded size is restored as well; the mismatch costs it the recorded
  // time, not the file.
  EXPECT_EQ(outcome->files_restored, std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(read_file(r.target / c.path), text) << c.path;
    EXPECT_EQ(mtime_of(r.target / c.path), c.restored) << c.path;
  }
  EXPECT_FALSE(fs::exists(r.target / "unnamed.txt"));

  // "skip newer" weighs the file there against the time the restored file gets: a file edited
  // after the recorded time stays, though the copy itself was written later still.
  const struct {
    std::string path;
    std::int64_t there;
    bool replaced;
  } conflicts[] = {
      {"named.txt", kRecorded + 50, false},
      {"named.txt", kRecorded - 50, true},
      {"plain.txt", kWritten - 1, true},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.there));
    write_bytes(r.target / c.path, "the user's");
    set_mtime(r.target / c.path, c.there);
    auto again = r.run();
    ASSERT_TRUE(again) << again.error().sentence;
    EXPECT_EQ(read_file(r.target / c.path), c.replaced ? text : "the user's");
    // A file that was kept must keep its own time too, so stamping it without rewriting it would
    // also fail.
    EXPECT_EQ(mtime_of(r.target / c.path),
              c.replaced ? (c.path == "named.txt" ? kRecorded : kWritten) : c.there);
  }

  // At a point in time: the recorded seconds.
  Restore p;
  write_bytes(p.b.folder / "a.txt", "plain copy");
  store::Snapshot snapshot;
  // As it stands, a plain copy brought its own time. Here the copy was written just now and the
  // snapshot's earlier time must win, although the copy is plain.
  snapshot.files["a.txt"] = {blake3_of("plain copy"), "a.txt",      10,    std::nullopt,
                             kBackupTime - 100,       std::nullopt, false, std::nullopt};
  auto at_point = p.run(&snapshot);
  ASSERT_TRUE(at_point) << at_point.error().sentence;
  EXPECT_EQ(mtime_of(p.target / "a.txt"), kBackupTime - 100);
}

TEST(RunRestore, HiddenNamesWithoutARecordGoToRecoveredWithoutNames) {
  Restore r;
  const std::string hidden = "ab/" + std::string(64, 'c');
  write_bytes(r.b.folder / hidden, "contents");  // plain here: the header test says so
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  // The slash of the hidden name becomes a dash, so the copy lies directly in the recovery folder
  // instead of in a subfolder ab.
  EXPECT_EQ(read_file(r.target / "recovered-without-names" / ("ab-" + std::string(64, 'c'))),
            "contents");
}

// A record read entry by entry that turns out damaged further on names nothing, as when it is
// read whole: every copy comes back under its own name, none under a name the record gave first.
TEST(RunRestore, ARecordDamagedPartWayNamesNothing) {
  Restore r;
  r.b.add("a.txt", "first", "copy-a.bin");
  r.b.add("b.txt", "second", "copy-b.bin");
  // Built as text and written directly, because the cut has to be made between the two.
  std::string text = store::manifest_json(r.b.entries);
  text.resize(text.size() - 20);  // cut inside the second entry, after the first one's comma
  write_bytes(store::manifest_path(r.b.folder), text);
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(read_file(r.target / "copy-a.bin"), "first");
  EXPECT_EQ(read_file(r.target / "copy-b.bin"), "second");
  // The entry for a.txt is still whole in the cut text, so this is the name that would appear if
  // entries were acted on before the end was read.
  EXPECT_FALSE(fs::exists(r.target / "a.txt"));
}

TEST(RunRestore, CancelStopsBeforeTheNextFileAndKeepsWhatWasWritten) {
  Restore r;
  for (int i = 0; i < 5; ++i) r.b.add("f" + std::to_string(i) + ".txt", "x");
  r.b.write_record();
  std::stop_source stop;
  r.ctx.cancel = stop.get_token();
  int yields = 0;
  // Each yield follows one decided file, so a stop requested at the second call lets two of the
  // five files through.
  r.ctx.yield = [&] {
    if (++yields == 2) stop.request_stop();
  };
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(outcome->kind, RestoreOutcome::Kind::Cancelled);
  EXPECT_EQ(r.events.named("restore-progress").size(), 2u);
  // The payload is the job id as a bare JSON string, not an object with fields.
  EXPECT_EQ(r.events.named("restore-cancelled"), std::vector<json>{json("job-1")});
  EXPECT_TRUE(r.events.named("restore-complete").empty());
  int files = 0;
  for (const auto& e : fs::directory_iterator(r.target)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST(RunRestore, PointInTimeCountsCopiesNoLongerThere) {
  Restore r;
  write_bytes(r.b.folder / "kept.txt", "kept");
  store::Snapshot snapshot;
  snapshot.files["kept.txt"] = {blake3_of("kept"), "kept.txt",   4,     std::nullopt,
                                kBackupTime,       std::nullopt, false, std::nullopt};
  // Listed in the snapshot but never written to the backup folder, which is how a copy that has
  // since gone looks to the restore.
  for (const char* gone : {"g1.txt", "g2.txt", "g3.txt"})
    snapshot.files[gone] = {blake3_of("old"), gone,         3,     std::nullopt,
                            kBackupTime,      std::nullopt, false, std::nullopt};
  auto outcome = r.run(&snapshot);
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  EXPECT_EQ(outcome->errors_count, 3u);
  EXPECT_EQ(read_file(r.target / "kept.txt"), "kept");
  const json c = r.complete();
  // The three losses count as three errors but share a single message, so the list can be shorter
  // than the error count.
  ASSERT_EQ(c["errorMessages"].size(), 1u);
  EXPECT_TRUE(c["errorMessages"][0].get<std::string>().starts_with(
      "3 files from that point in time are not on the drive any more"));
  // Progress only for the file that reached the copy decision; its position is its own.
  auto progress = r.events.named("restore-progress");
  ASSERT_EQ(progress.size(), 1u);
  // The missing files took places 1 to 3 without sending an event, so the first event seen already
  // says 4 of 4.
  EXPECT_EQ(progress[0]["current"], 4);
  EXPECT_EQ(progress[0]["total"], 4);
  EXPECT_EQ(progress[0]["percentage"], 100);
}

TEST(RunRestore, EmptyBackupCompletesWithZeros) {
  Restore r;
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().sentence;
  // The whole object is compared, so a field added or dropped fails here. A folder with neither
  // record nor copies is a success, and its empty lists are written as [] rather than left out.
  EXPECT_EQ(r.complete(), json::parse(R"({"jobId":"job-1","status":"success","filesRestored":0,
      "filesSkipped":0,"errorsCount":0,"errorMessages":[],"symlinksRestored":0,
      "foldersRestored":0,"ownershipNotAppliedCount":0,"ownershipNotApplied":[]})"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
