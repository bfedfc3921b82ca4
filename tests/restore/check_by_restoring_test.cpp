/*
 * Exercises the check that proves a backup by restoring a few of its files: picking the samples,
 * restoring each into a scratch folder and judging what came back. The picking tests feed records
 * held in memory to pick_check_samples and look at both the samples and the gaps it explains. The
 * fixture tests lay out a real backup folder and pass the samples to check_samples_by_restoring,
 * swapping the restore callback where a restore has to be observed or made to fail. The later
 * tests mostly go through run_check_by_restoring, which reads the record and makes the scratch
 * folder itself, so they redirect TUCKVAULT_CONFIG_DIR and TMPDIR before calling it.
 */
#include "restore/check_by_restoring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "restore/backup_folder.hpp"
#include "restore/checks.hpp"
#include "state/logging.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::write_bytes;
using S = state::Stratum;

// With hashed false the blake3 field stays unset, which makes the entry a never_checksummed
// candidate. The 64 letters only have to be present: the picking tests have no files on disk that
// the hash could be compared with.
store::ManifestEntry entry(std::uint64_t size, std::uint64_t mtime, bool hashed = true,
                           std::optional<std::string> stored = std::nullopt) {
  store::ManifestEntry e;
  e.size = size;
  e.mtime = mtime;
  if (hashed) e.blake3 = std::string(64, 'a');
  e.stored = std::move(stored);
  return e;
}

// Drops the wording but keeps the order of the gaps, so a comparison with this list still pins the
// order of the strata.
std::vector<S> gap_strata(const CheckSamples& s) {
  std::vector<S> out;
  for (const state::Gap& g : s.gaps) out.push_back(g.stratum);
  return out;
}

TEST(PickCheckSamples, AnEmptyRecordHasAGapForEveryStratumInOrder) {
  // With no candidates the seed has nothing to index, so a choice by seed mod count must be
  // skipped here: 7 mod 0 is undefined.
  const CheckSamples s = pick_check_samples({}, kCheckSizeLimit, 7);
  EXPECT_TRUE(s.samples.empty());
  EXPECT_EQ(s.gaps,
            (std::vector<state::Gap>{
                {S::never_checksummed,
                 "every file in this backup already has a checksum, so there was no never-checked "
                 "file to try"},
                {S::oldest, "this backup holds no files at all"},
                {S::largest, "this backup holds no files at all"},
                {S::no_extension,
                 "every file in this backup has an extension, so nothing here tests a name like "
                 "README or .env"},
                {S::stored_name_differs,
                 "every file is stored under its own name, so nothing here tests the mapping back "
                 "from a compressed or encrypted name"},
            }));
}

TEST(PickCheckSamples, OneFileCoversWhatItCan) {
  const CheckSamples s = pick_check_samples({{"a.txt", entry(10, 5)}}, kCheckSizeLimit, 3);
  // One file that satisfies two strata becomes a single sample listing both, so it is restored
  // once and not twice.
  EXPECT_EQ(s.samples, (std::vector<Sample>{{"a.txt", {S::oldest, S::largest}}}));
  EXPECT_EQ(gap_strata(s),
            (std::vector<S>{S::never_checksummed, S::no_extension, S::stored_name_differs}));
}

TEST(PickCheckSamples, TiesGoToThePathThatComesFirstAndTheSeedPicksAmongCandidates) {
  // B.txt sorts before a.txt (byte order), so it is the oldest of two with the same time.
  store::ManifestEntries record = {
      {"a.txt", entry(1, 100)},
      {"B.txt", entry(1, 100)},
      // neverChecksummed candidates a, b, c: seed 7 → index 7 mod 3 = 1 → "b".
      {"b", entry(2, 200, false)},
      {"a", entry(2, 200, false)},
      {"c", entry(2, 200, false)}};
  // Traced: B.txt and a.txt share the lowest time, 100, and 'B' (66) sorts before 'a' (97). The
  // names a, b and c share the largest size, 2, so a wins that one. Nothing picks a.txt.
  const CheckSamples s = pick_check_samples(record, kCheckSizeLimit, 7);
  // Looking samples up by key leaves their order open. A sample that was not picked yields an
  // empty list, which fails the comparison below.
  std::map<std::string, std::vector<S>> by_key;
  for (const Sample& sample : s.samples) by_key[sample.key] = sample.covers;
  EXPECT_EQ(by_key["B.txt"], std::vector<S>{S::oldest});
  // The names without an extension are the same three, a, b and c, so the seed lands on index 1
  // again and both strata share the sample b.
  EXPECT_EQ(by_key["b"], (std::vector<S>{S::never_checksummed, S::no_extension}));
  EXPECT_EQ(by_key["a"], std::vector<S>{S::largest});  // the first of the largest, a < b < c
}

TEST(PickCheckSamples, TheLargestHeedsTheSizeLimitAndNamesItInItsGap) {
  const std::uint64_t limit = kCheckSizeLimit;
  // The limit is inclusive: a file of exactly limit bytes is still taken as the largest, and one
  // byte more is passed over. The bigger file has the later time, so it is not the oldest either
  // and gets no sample.
  CheckSamples s = pick_check_samples(
      {{"big.bin", entry(limit, 1)}, {"bigger.bin", entry(limit + 1, 2)}}, limit, 0);
  ASSERT_EQ(s.samples.size(), 1u);
  EXPECT_EQ(s.samples[0], (Sample{"big.bin", {S::oldest, S::largest}}));

  s = pick_check_samples({{"bigger.bin", entry(limit + 1, 2)}}, limit, 0);
  // Gap 0 is never_checksummed, because the entry has a hash. Finding largest at index 1 therefore
  // also shows that oldest left no gap, although the only file is over the limit.
  EXPECT_EQ(s.gaps[1],
            (state::Gap{S::largest,
                        "every file in this backup is larger than the 64 MB this check will "
                        "put back, so none of them was tried"}));
  // The size in the sentence is derived from the limit passed in: 2048 reads as 2 KB, while 100 is
  // too small for a kilobyte and is given in bytes. Each file is one byte over its limit.
  for (auto [small_limit, text] : {std::pair{std::uint64_t{2048}, "2 KB"}, {100, "100 bytes"}}) {
    s = pick_check_samples({{"bigger.bin", entry(small_limit + 1, 2)}}, small_limit, 0);
    EXPECT_NE(s.gaps[1].why.find(std::string("than the ") + text + " this check"),
              std::string::npos);
  }
}

TEST(PickCheckSamples, NamesWithoutAnExtensionAndStoredNamesThatDiffer) {
  const struct {
    // Only the last part of the path is judged, and a dot that begins it does not start an
    // extension, so dir/.gitignore is a candidate. A dot at the end does count, so "notes." is not
    // one.
    std::string path;
    bool candidate;
  } names[] = {{"README", true},         {".env", true},    {"dir/.gitignore", true},
               {"dir\\Makefile", true},  {"notes.", false}, {"archive.tar.gz", false},
               {"dir.d/file.txt", false}};
  for (const auto& n : names) {
    const CheckSamples s = pick_check_samples({{n.path, entry(1, 1)}}, kCheckSizeLimit, 0);
    // A file alone in its record is both the oldest and the largest. It is hashed and has no
    // stored name, so a third stratum can only be no_extension.
    EXPECT_EQ(s.samples[0].covers.size() == 3, n.candidate) << n.path;
  }
  // a.txt is older and wins the tie for largest, which leaves b.txt just the stratum under test. A
  // stored name equal to the file's own, as a.txt has, is not a difference.
  const CheckSamples s = pick_check_samples(
      {{"a.txt", entry(1, 1, true, "a.txt")}, {"b.txt", entry(1, 2, true, "b.txt.zst")}},
      kCheckSizeLimit, 0);
  EXPECT_EQ(s.samples.back(), (Sample{"b.txt", {S::stored_name_differs}}));
}

// ---- trying the samples ---------------------------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on a link itself and not on its target. The mask strips the file type, and the 0
  // given for a missing path cannot pass for the modes 0700 or 0600 expected below.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Keeps a backup folder, its source and the scratch path under one root. Checks run with no key
// held until a test points key_ptr at key.
class TryingSamples : public ::testing::Test {
 protected:
  // Writes the entries to disk first, because the restore callback is given only the folder, job
  // and path, and because a failed restore is judged by what the record on disk says afterwards.
  // Samples are picked with seed 0, so a test can foresee them.
  state::Proof check(const RestoreLatestFile& restore = restore_sample_privately,
                     const state::OperationContext& ctx = {}) {
    b.write_record();
    return check_samples_by_restoring(ctx, b.folder, "job-1", b.source, b.entries,
                                      pick_check_samples(b.entries, kCheckSizeLimit, 0), key_ptr,
                                      scratch, ctx.time().steady_now(), restore);
  }

  BackupFolder b;
  // The fixture creates neither this folder nor its parent. The check has to make what is missing
  // and takes down its scratch folder again.
  fs::path scratch = b.root / "scratch" / "tuckvault-check-test";
  const crypto::Key32 key = crypto::Key32::random();
  const crypto::Key32* key_ptr = nullptr;
};

TEST_F(TryingSamples, GivesEachVerdictWithItsPayload) {
  b.add("matched.txt", "same as the source");
  b.add_source("matched.txt", "same as the source");
  b.add("differs.txt", "copy");
  b.add_source("differs.txt", "COPY");  // same size and time, other bytes
  b.add("edited.txt", "before the edit");
  b.add_source("edited.txt", "before the edit");
  b.entries.at("edited.txt").mtime += 1;  // the source's time no longer matches the record
  b.add("no-source.txt", "only in the backup");
  // Encrypted, with the key held: comes back whole, nothing to compare with.
  const fs::path body = b.root / "body";
  write_bytes(body, "sealed content");
  ASSERT_TRUE(crypto::encrypt_file(body, b.folder / "sealed.txt.enc", key,
                                   crypto::derive_key_id(key), "sealed.txt"));
  auto& sealed = b.entries["sealed.txt"];
  // Size 14 is the length of the plain text "sealed content", while the hash is taken over the
  // encrypted file as it lies in the folder. The stored name differs from the path, so the restore
  // has to map it back.
  sealed = store::ManifestEntry{14,
                                1,
                                testing::blake3_of(testing::read_file(b.folder / "sealed.txt.enc")),
                                {},
                                "sealed.txt.enc",
                                {},
                                {},
                                false,
                                {}};
  // The record names the key by the hex of its derived id; the key itself is handed over
  // separately through key_ptr.
  sealed.enc = crypto::encode_hex(crypto::derive_key_id(key));
  key_ptr = &key;

  // Every file tried, whatever stratum picked it: the test restores each name in turn.
  std::vector<state::Tried> tried;
  for (const auto& [path, e] : b.entries) {
    CheckSamples one{{Sample{path, {S::oldest}}}, {}};
    b.write_record();
    state::Proof p =
        check_samples_by_restoring({}, b.folder, "job-1", b.source, b.entries, one, key_ptr,
                                   scratch, util::system_clock().steady_now());
    ASSERT_EQ(p.tried.size(), 1u);
    // The same scratch path serves every turn of this loop. A folder left behind would make the
    // next turn end with "File exists" instead of a verdict on its file.
    EXPECT_TRUE(p.scratch_cleaned);
    tried.push_back(p.tried[0]);
  }
  // A path that was never tried gets a verdict that none of the expectations below uses, so it
  // shows up as a mismatch.
  auto verdict_of = [&](const std::string& key) {
    for (const state::Tried& t : tried)
      if (t.key == key) return t.verdict;
    return state::Verdict{state::verdict::Unchecked{"not tried"}};
  };
  EXPECT_EQ(verdict_of("matched.txt"), state::Verdict{state::verdict::MatchedSource{}});
  // The first hash is that of the source and the second that of the restored copy.
  EXPECT_EQ(verdict_of("differs.txt"),
            state::Verdict(
                state::verdict::Differed{testing::blake3_of("COPY"), testing::blake3_of("copy")}));
  // The bytes are equal here, yet the verdict claims no match: once the times disagree, the source
  // may have changed since the backup and is not used as the yardstick.
  EXPECT_EQ(verdict_of("edited.txt"), state::Verdict{state::verdict::CopiedBack{}});
  EXPECT_EQ(verdict_of("no-source.txt"), state::Verdict{state::verdict::CopiedBack{}});
  EXPECT_EQ(verdict_of("sealed.txt"), state::Verdict{state::verdict::OpenedAndComplete{}});
  // The count is of restored content, so the encrypted file reports its 14 plain bytes and not the
  // size of what is stored.
  for (const state::Tried& t : tried)
    EXPECT_EQ(t.bytes, t.key == "sealed.txt" ? 14u : b.entries.at(t.key).size) << t.key;
}

TEST_F(TryingSamples, ARestoreThatFailsIsFailedUnlessABackupRewroteTheEntry) {
  b.add("a.enc.txt", "x").enc = std::string(32, 'f');  // encrypted, and no key is held
  // The name has no extension, so b is sampled whichever of the two files wins the ties for oldest
  // and largest.
  b.add("b", "y");
  // A restore that fails after a backup replaced b's entry.
  auto restore = [&](const fs::path& folder, std::string_view job, std::string_view path,
                     const fs::path& dest,
                     const crypto::Key32* k) -> std::expected<SingleFileRestore, std::string> {
    if (path == "b") {
      // Only the copy written to disk gets the new stored name. b.entries keeps what the samples
      // were picked from, and that difference turns b's failure into Unchecked. The entry of
      // a.enc.txt is the same in both, so its failure stands.
      auto moved = b.entries;
      moved.at("b").stored = "b.zst";
      EXPECT_TRUE(state::write_file_atomically(store::manifest_path(b.folder),
                                               store::manifest_json(moved)));
      return std::unexpected("the copy changed under us");
    }
    return restore_sample_privately(folder, job, path, dest, k);
  };
  const state::Proof p = check(restore);
  ASSERT_EQ(p.tried.size(), 2u);
  EXPECT_EQ(p.tried[0].key, "a.enc.txt");
  const auto* failed = std::get_if<state::verdict::Failed>(&p.tried[0].verdict);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->why,
            "This backup holds 1 encrypted file, and TuckVault could not get the key that opens "
            "it. Nothing was restored, so nothing in your folder has been changed. This backup is "
            "not set to be encrypted, so the check did not ask for a key to open it.");
  EXPECT_EQ(p.tried[0].bytes, 0u);
  EXPECT_EQ(p.tried[1].verdict,
            state::Verdict(state::verdict::Unchecked{
                "A backup of this job rewrote this file while the check was reading it, so "
                "nothing is concluded about it. Run the check again when the backup has "
                "finished."}));
  // One Failed verdict is enough to make the whole proof a problem, even beside an Unchecked one.
  EXPECT_TRUE(state::found_a_problem(p));
}

TEST_F(TryingSamples, TheScratchFolderIsPrivateWhileItStandsAndGoneAfterwards) {
  b.add("a.txt", "restored copy");
  b.add("README", "another");
  // Pairs of folder mode and file mode, one for each restored sample.
  std::vector<std::pair<mode_t, mode_t>> seen;
  auto observing = [&](const fs::path& folder, std::string_view job, std::string_view path,
                       const fs::path& dest, const crypto::Key32* k) {
    // The modes have to be read inside the callback and after the restore: before it the file does
    // not exist, and once the check returns the folder is gone.
    auto done = restore_sample_privately(folder, job, path, dest, k);
    seen.emplace_back(mode_of(dest.parent_path()), mode_of(dest));
    return done;
  };
  // With a umask of 0 nothing is masked away, so 0700 and 0600 can only come from modes set
  // explicitly. The umask belongs to the whole process and is put back right after the check,
  // before any expectation runs.
  const mode_t old_umask = ::umask(0);  // what the folder and files get must not depend on it
  const state::Proof p = check(observing);
  ::umask(old_umask);
  EXPECT_EQ(seen, (std::vector<std::pair<mode_t, mode_t>>{{0700, 0600}, {0700, 0600}}));
  EXPECT_EQ(p.tried.size(), 2u);
  EXPECT_TRUE(p.scratch_cleaned);
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch)));
}

TEST_F(TryingSamples, APathThatAlreadyExistsIsNeverUsedAsTheScratchFolder) {
  b.add("a.txt", "restored copy");
  // The second round puts a link to an empty folder at the scratch path. Creating the scratch
  // folder must fail on it as it does on a real folder, not follow it.
  for (bool as_link : {false, true}) {
    fs::create_directories(scratch.parent_path());
    const fs::path planted = b.root / "planted";
    fs::create_directories(planted);
    if (as_link)
      fs::create_directory_symlink(planted, scratch);
    else
      fs::create_directory(scratch);
    const state::Proof p = check();
    ASSERT_EQ(p.tried.size(), 1u);
    // Nothing was learned about the backup, so the sample is Unchecked and not Failed.
    EXPECT_EQ(p.tried[0].verdict, state::Verdict(state::verdict::Unchecked{
                                      "There was nowhere to put the restored copy: File exists"}));
    // Still empty, so no restored content was written through the link.
    EXPECT_TRUE(fs::is_empty(planted));
    // Not ours, so not removed either.
    EXPECT_TRUE(p.scratch_cleaned);
    EXPECT_TRUE(fs::exists(fs::symlink_status(scratch)));
    // remove takes away the link and not its target, and throws on a folder that holds anything.
    // It also clears the path for the second round.
    fs::remove(scratch);
  }
}

TEST_F(TryingSamples, ACancelledCheckStopsBeforeTheNextSampleAndStillCleansUp) {
  b.add("a.txt", "the largest");
  b.add("README", "2");  // the oldest by its name, and without an extension
  std::stop_source stop;
  state::OperationContext ctx;
  ctx.cancel = stop.get_token();
  stop.request_stop();
  state::Proof p = check(restore_sample_privately, ctx);
  EXPECT_TRUE(p.tried.empty());
  // Gaps are settled when the samples are picked, so they are reported even though nothing was
  // tried. README covers oldest and no_extension and a.txt covers largest, which leaves
  // never_checksummed and stored_name_differs.
  EXPECT_EQ(p.nothing_to_try.size(), 2u);
  EXPECT_TRUE(p.scratch_cleaned);
  EXPECT_FALSE(fs::exists(scratch.parent_path() / scratch.filename()));

  // Stopped once the first sample has been taken up.
  std::stop_source later;
  ctx.cancel = later.get_token();
  // The stop arrives through yield while the check is running, so the first sample is still listed
  // and the second is not begun.
  ctx.yield = [&] { later.request_stop(); };
  p = check(restore_sample_privately, ctx);
  EXPECT_EQ(p.tried.size(), 1u);
  EXPECT_TRUE(p.scratch_cleaned);
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(CheckByRestoring, KeepsItsRecordAndUsesAFreshScratchFolderInTheTemporaryFolder) {
  BackupFolder b;
  // Results are filed under the configuration folder, so this keeps the test's record inside its
  // own root and out of the user's history.
  state::testing::ScopedEnv config{"TUCKVAULT_CONFIG_DIR", (b.root / "config").c_str()};
  const fs::path tmp = b.root / "tmp";
  fs::create_directories(tmp);
  state::testing::ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  b.add("a.txt", "content");
  b.add_source("a.txt", "content");
  b.write_record();

  fs::path used;
  auto noting = [&](const fs::path& folder, std::string_view job, std::string_view path,
                    const fs::path& dest, const crypto::Key32* k) {
    used = dest;
    return restore_sample_privately(folder, job, path, dest, k);
  };
  const state::Proof p = run_check_by_restoring({}, {"job-1", b.folder, b.source, nullptr}, noting);
  EXPECT_EQ(p.tried.at(0).verdict, state::Verdict{state::verdict::MatchedSource{}});
  // The restored copy has a fixed name, so nothing of the sample's own path shows up in the
  // temporary folder.
  EXPECT_EQ(used.filename(), "checking");
  EXPECT_EQ(used.parent_path().parent_path(), tmp);
  EXPECT_TRUE(used.parent_path().filename().string().starts_with("tuckvault-check-"));
  // The prefix "tuckvault-check-" is 16 characters, and a UUID written with hyphens is 36.
  EXPECT_EQ(used.parent_path().filename().string().size(), 16u + 36u);
  EXPECT_TRUE(fs::is_empty(tmp));

  const auto records = list_job_checks(checks_file_path().value(), "job-1", 10);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "restore");
  EXPECT_EQ(records[0].trigger, "manual");
  // The record was read back from the file, so this also shows that the proof survives being
  // written and parsed.
  EXPECT_EQ(records[0].restore, p);
  EXPECT_FALSE(records[0].found_a_problem);
}

TEST(CheckByRestoring, AnUnusableRecordIsAnEmptyOneAndNothingIsCreated) {
  BackupFolder b;
  state::testing::ScopedEnv config{"TUCKVAULT_CONFIG_DIR", (b.root / "config").c_str()};
  const fs::path tmp = b.root / "tmp";
  fs::create_directories(tmp);
  state::testing::ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  // Text that does not parse is treated as a record without files. That gives one gap for each of
  // the five strata, and with nothing to try no scratch folder is made.
  write_bytes(store::manifest_path(b.folder), "not json");
  const state::Proof p = run_check_by_restoring({}, {"job", b.folder, b.source, nullptr});
  EXPECT_TRUE(p.tried.empty());
  EXPECT_EQ(p.nothing_to_try.size(), 5u);
  EXPECT_TRUE(p.scratch_cleaned);
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A backup records the source's canary like any other file; a restore never puts it back, so a
// check that tried it would fail a sound backup.
TEST(CheckByRestoring, NeverSamplesTheProgramsOwnNames) {
  BackupFolder b;
  b.add("a.txt", "a");
  b.add(".tuckvault_canary", "TuckVault canary");
  b.write_record();
  const store::ManifestEntries record = record_to_check(b.folder, "job", nullptr);
  EXPECT_EQ(record.size(), 1u);
  EXPECT_TRUE(record.contains("a.txt"));
}

// An add-only folder keeps no record file: the samples are what the job's newest snapshot names,
// each restored from its blob, so a sound folder passes and a damaged blob is found.
TEST(CheckByRestoring, AnAddOnlyFolderIsCheckedByWhatTheJobsNewestSnapshotNames) {
  testing::AddOnlyBackup b;
  state::testing::ScopedEnv config{"TUCKVAULT_CONFIG_DIR", (b.root / "config").c_str()};
  const fs::path tmp = b.root / "tmp";
  fs::create_directories(tmp);
  state::testing::ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  // 40,010 bytes that shrink well, so the stored blob has quite different bytes from the file and
  // the restore must decompress it.
  const std::string big = std::string(40'000, 'b') + "compressed";
  store::SnapshotFiles files;
  // content is what the source holds and stored is what goes into the blob. The size is that of
  // the content, which keeps big.bin the largest even though its blob is compressed. The source
  // gets the recorded time, as MatchedSource requires.
  auto add = [&](const std::string& path, std::string_view content, std::string_view stored,
                 std::uint64_t mtime) {
    store::SnapshotEntry& e = files[path] = testing::AddOnlyBackup::at_blob(b.blob(stored));
    e.size = content.size();
    e.mtime = mtime;
    b.write_source(path, content, mtime);
  };
  add("a.txt", "the oldest", "the oldest", 1'600'000'000);
  add("README", "no extension", "no extension", 1'700'000'000);
  // Each file wins a stratum: a.txt has the lowest time, README has no extension and big.bin is
  // the largest. The canary's name begins with its only dot, so it would be a candidate for
  // no_extension if it were not left out.
  add("big.bin", big, testing::zstd_of(big), 1'700'000'000);
  // Backed up from the source like any other file, never restored: not a sample.
  add(".tuckvault_canary", "TuckVault canary", "TuckVault canary", 1'800'000'000);
  // The older snapshot lacks a.txt and has a file that is gone since, so using it, or merging the
  // two, would change the record checked below.
  store::SnapshotFiles older = files;
  older.erase("a.txt");
  older["gone-since.txt"] = testing::AddOnlyBackup::at_blob(b.blob("only then"));
  b.snapshot("job-1", older);
  b.snapshot("job-1", files);
  b.snapshot("job-2", {});  // newer, of another job

  const store::ManifestEntries record = record_to_check(b.folder, "job-1", nullptr);
  EXPECT_EQ(record.size(), 3u);
  EXPECT_FALSE(record.contains(".tuckvault_canary"));
  // An empty root gives the blob's path relative to the backup folder, which is the form the
  // record keeps. It differs from the file's name, so stored_name_differs is covered too.
  EXPECT_EQ(record.at("big.bin").stored,
            store::blob_path(fs::path(), *files.at("big.bin").blob)->generic_string());

  const state::Proof sound = run_check_by_restoring({}, {"job-1", b.folder, b.source, nullptr});
  std::map<std::string, state::Verdict> verdicts;
  for (const state::Tried& t : sound.tried) verdicts.emplace(t.key, t.verdict);
  EXPECT_EQ(verdicts,
            (std::map<std::string, state::Verdict>{{"README", state::verdict::MatchedSource{}},
                                                   {"a.txt", state::verdict::MatchedSource{}},
                                                   {"big.bin", state::verdict::MatchedSource{}}}));
  ASSERT_EQ(sound.nothing_to_try.size(), 1u);  // every file has its blob's hash
  EXPECT_EQ(sound.nothing_to_try[0].stratum, S::never_checksummed);
  EXPECT_FALSE(state::found_a_problem(sound));

  const fs::path blob = *store::blob_path(b.folder, *files.at("README").blob);
  // Same length with just the last letter changed, so a comparison of sizes would not notice the
  // damage.
  write_bytes(blob, "no extensioN");
  const state::Proof found = run_check_by_restoring({}, {"job-1", b.folder, b.source, nullptr});
  ASSERT_EQ(found.tried.size(), 3u);
  EXPECT_EQ(found.tried[0].key, "README");
  // Failed, not unchecked: read again, the newest snapshot still names the same blob.
  const auto* failed = std::get_if<state::verdict::Failed>(&found.tried[0].verdict);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->why.starts_with("The copy at " + blob.string() + " is not what was stored"))
      << failed->why;
  EXPECT_EQ(found.tried[0].bytes, 0u);
  // A damaged blob does not end the check: the samples after it are still restored and judged.
  EXPECT_EQ(found.tried[2].verdict, state::Verdict{state::verdict::MatchedSource{}});
  EXPECT_TRUE(state::found_a_problem(found));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(RemoveScratchFolder, AnswersWhetherAnythingIsLeft) {
  state::testing::TempDir dir;
  // The answer is whether the path is clear, not whether something was removed, so a folder that
  // never existed counts as success.
  EXPECT_TRUE(remove_scratch_folder(dir / "never-made"));
  write_bytes(dir / "s" / "deep" / "checking", "x");
  EXPECT_TRUE(remove_scratch_folder(dir / "s"));
  EXPECT_FALSE(fs::exists(dir / "s"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
