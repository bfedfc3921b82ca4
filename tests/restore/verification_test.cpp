/*
 * Exercises the check that reads a backup's stored copies again and compares them with the hashes
 * recorded for them, both in full and in rolling shares. The tests fill a folder, write its record
 * or snapshots, run the check and then look at the counts, file lists and error texts it returns.
 * Progress events caught through the operation context show which entries a pass took up. Rolling
 * passes hand their position on through a cursor file in the backup folder, so the order of passes
 * within a test matters.
 */
#include "restore/verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/keyfile.hpp"
#include "crypto/keyload.hpp"
#include "crypto/sealed.hpp"
#include "restore/backup_folder.hpp"
#include "state/logging.hpp"
#include "store/snapshots.hpp"
#include "store/store.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::BackupFolder;
using testing::blake3_of;
using testing::write_bytes;

// "k000", "k001", …: names whose byte order is their number's order.
std::string fmt_name(int i) {
  // Padding keeps k099 ahead of k100, where an unpadded k99 would sort after it. The number must
  // lie between 0 and 999: with four digits the unsigned subtraction would wrap around to a huge
  // pad length.
  std::string digits = std::to_string(i);
  return "k" + std::string(3 - digits.size(), '0') + digits;
}

// Holds the payloads in the order they were sent. The context keeps a bare pointer to this object,
// so it must outlive the check that reports into it.
struct Events {
  std::vector<nlohmann::json> payloads;
};

// A check's context: its events into `events`, and with `stop_after` n >= 0 asked to stop once
// it has handed its thread back n times, so that n entries are taken up.
state::OperationContext context(Events* events = nullptr, int stop_after = -1) {
  state::OperationContext ctx;
  if (events) {
    ctx.events = [events](std::string_view name, std::string_view payload) {
      EXPECT_EQ(name, VerificationProgressPayload::kEvent);
      events->payloads.push_back(nlohmann::json::parse(payload));
    };
  }
  if (stop_after >= 0) {
    std::stop_source stop;
    ctx.cancel = stop.get_token();
    // The lambda keeps its own copy of the stop source, which shares its state with the token in
    // ctx.cancel, so a request still arrives after the local one is gone. With stop_after 2, the
    // first call only counts and the second requests the stop.
    ctx.yield = [stop, stop_after, yields = 0]() mutable {
      if (++yields >= stop_after) stop.request_stop();
    };
    // Zero has to be requested up front, because the first yield would come only after an entry
    // had been taken up.
    if (stop_after == 0) stop.request_stop();
  }
  return ctx;
}

// Runs a full check that is expected to succeed. ASSERT_TRUE cannot be used in a function that
// returns a value, so a failure is noted and a default result goes back to the caller. The error
// text is read only when the expectation fails, as a successful result holds none.
state::VerificationResult verify(const BackupFolder& b, Events* events = nullptr,
                                 const crypto::Key32* key = nullptr) {
  auto r = verify_backup_folder(context(events), "job", b.folder, key);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(state::VerificationResult{});
}

TEST(Verification, CountsEveryKindOfDamageOnceAndAddsUpToTheTotal) {
  BackupFolder b;
  b.add("good.txt", "intact");
  b.add("hidden", "behind a hashed name", "ab/" + std::string(64, 'c'));
  b.add("flipped.txt", "one byte will change");
  // Rewriting the copy after add leaves the recorded hash on the old bytes. The length stays the
  // same, so only the content can give this one away.
  write_bytes(b.folder / "flipped.txt", "one byte will chXnge");
  b.add("truncated.txt", "this copy gets cut short");
  write_bytes(b.folder / "truncated.txt", "this copy");
  b.add("deleted.txt", "gone");
  fs::remove(b.folder / "deleted.txt");
  b.add("folder-in-place", "replaced");
  // Something does exist under the stored name, but it is no regular file: the folder, like the
  // pipe below, counts as mismatched and not as missing.
  fs::remove(b.folder / "folder-in-place");
  fs::create_directory(b.folder / "folder-in-place");
  b.add("pipe-in-place", "replaced");  // refused at once: a pipe would wait for a writer
  fs::remove(b.folder / "pipe-in-place");
  ASSERT_EQ(::mkfifo((b.folder / "pipe-in-place").c_str(), 0600), 0);
  b.add("upper.txt", "hash recorded in capitals");
  // The copy is intact and only the recorded hash changes its case. The comparison is exact, so
  // this entry ends up among the mismatched.
  auto& upper = b.entries.at("upper.txt");
  for (char& c : *upper.blake3) c = static_cast<char>(std::toupper(c));
  b.add("unhashed.txt", "no hash").blake3.reset();
  fs::remove(b.folder / "unhashed.txt");  // skipped even though its copy is missing
  // Stored names that would lead out of the folder. The file outside holds exactly the
  // recorded bytes, so reading it would count as verified.
  write_bytes(b.root / "outside.txt", "secret");
  // A leading "..", one in the middle, an empty component, an absolute path and an empty name are
  // each refused as not checkable. The prefix gives every one of them a key of its own in the
  // record.
  for (const char* unsafe : {"../outside.txt", "sub/../../outside.txt", "a//b", "/etc/passwd", ""})
    b.entries[std::string("unsafe:") + unsafe] =
        store::ManifestEntry{6, 0, blake3_of("secret"), {}, unsafe, {}, {}, false, {}};
  b.write_record();

  const state::VerificationResult r = verify(b);
  // There are fourteen entries: nine added by name and five unsafe ones. They divide into 2
  // verified, 5 mismatched, 1 missing, 1 skipped and 5 not checkable, so no entry is counted twice
  // or dropped.
  EXPECT_EQ(r.total, b.entries.size());
  EXPECT_EQ(r.verified_ok, 2u);
  EXPECT_EQ(r.mismatched, 5u);
  EXPECT_EQ(r.missing, 1u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.not_checkable, 5u);
  EXPECT_EQ(r.verified_ok + r.mismatched + r.missing + r.skipped + r.not_checkable, r.total);
  // The list comes back in key order, not in the order of adding: truncated.txt was added before
  // folder-in-place and is listed after it.
  EXPECT_EQ(r.mismatched_files,
            (std::vector<std::string>{"flipped.txt", "folder-in-place", "pipe-in-place",
                                      "truncated.txt", "upper.txt"}));
  EXPECT_EQ(r.missing_files, std::vector<std::string>{"deleted.txt"});
  EXPECT_EQ(r.encryption_key_problem, std::nullopt);
}

TEST(Verification, ProgressGoesOutForTheFirstEveryHundredthAndTheLastEntry) {
  // A single entry is both first and last, yet it sends one event. Of 250 entries the first is 0.4
  // %, reported as 0, and the 100th and 200th give 40 and 80.
  const struct {
    int entries;
    std::vector<std::uint64_t> currents;
    std::vector<int> percentages;
  } cases[] = {
      {1, {1}, {100}},
      {250, {1, 100, 200, 250}, {0, 40, 80, 100}},
  };
  for (const auto& c : cases) {
    BackupFolder b;
    for (int i = 0; i < c.entries; ++i) b.add(fmt_name(i), "x");
    b.write_record();
    Events events;
    verify(b, &events);
    std::vector<std::uint64_t> currents;
    std::vector<int> percentages;
    for (const auto& p : events.payloads) {
      EXPECT_EQ(p["jobId"], "job");
      EXPECT_EQ(p["total"], c.entries);
      // The count starts at 1 and the names at 0, so the event for entry 100 carries k099.
      EXPECT_EQ(p["fileName"], fmt_name(p["current"].get<int>() - 1));
      currents.push_back(p["current"]);
      percentages.push_back(p["percentage"]);
    }
    EXPECT_EQ(currents, c.currents) << c.entries;
    EXPECT_EQ(percentages, c.percentages) << c.entries;
  }
}

TEST(Verification, AnEmptyRecordSendsNoProgressAndSaysSo) {
  BackupFolder b;
  b.write_record();
  // The capture has to be in place before the check runs, or the message would be missed.
  state::log::Capture logs;
  Events events;
  // The whole result is compared, so fields left at their defaults are checked too. Only the two
  // point-in-time fields need setting by hand.
  state::VerificationResult nothing;
  nothing.points_in_time = 0;
  nothing.unrestorable_points.emplace();
  EXPECT_EQ(verify(b, &events), nothing);
  EXPECT_TRUE(events.payloads.empty());
  EXPECT_EQ(logs.with_message("Nothing to verify on this pass").size(), 1u);
}

// Goes through a record that is absent, one that does not parse and one that is sealed while no
// key is given. Each returns an error and no counts, since without the record there is no list of
// entries to check.
TEST(Verification, ARecordThatCannotBeUsedIsTheAnswer) {
  BackupFolder missing;
  auto r = verify_backup_folder(context(), "job", missing.folder, nullptr);
  EXPECT_EQ(r.error(),
            "Manifest file not found at " + (missing.folder / ".backup-manifest.json").string());

  BackupFolder damaged;
  write_bytes(damaged.folder / ".backup-manifest.json", "{not json");
  r = verify_backup_folder(context(), "job", damaged.folder, nullptr);
  EXPECT_EQ(r.error(),
            "This backup's record of itself is there and could not be read, so TuckVault cannot "
            "tell what the backup contains. The record is there and does not parse. Nothing was "
            "changed — running a backup now would copy everything again and lose the record of "
            "what is already there.");

  BackupFolder locked;
  locked.add("a", "a");
  const crypto::Key32 key = crypto::Key32::random();
  ASSERT_TRUE(
      store::write_sealed_record(locked.folder, locked.entries, key, crypto::derive_key_id(key)));
  r = verify_backup_folder(context(), "job", locked.folder, nullptr);
  EXPECT_TRUE(r.error().starts_with(
      "This backup's record of itself is encrypted and TuckVault is not holding the key for it, "
      "so it cannot tell what the backup contains. "));
  EXPECT_TRUE(r.error().ends_with(" Unlock this backup and try again. Nothing was changed."));
  // The same folder passes once the key is given, so the refusal above was about the key alone.
  EXPECT_EQ(verify(locked, nullptr, &key).verified_ok, 1u);
}

TEST(Verification, CancellingStopsBetweenEntriesWithNothingReturned) {
  BackupFolder b;
  for (int i = 0; i < 5; ++i) b.add(fmt_name(i), "x");
  b.write_record();
  Events events;
  // The stop is requested at the second yield, so two of the five entries are taken up. The second
  // sends no event, being neither first, hundredth nor last. The result is an error, not the
  // counts gathered so far.
  auto r = verify_backup_folder(context(&events, 2), "job", b.folder, nullptr);
  EXPECT_EQ(r.error(), "Verification cancelled");
  EXPECT_EQ(events.payloads.size(), 1u);  // the first entry's; the third was never taken up
}

// ---- an add-only folder ---------------------------------------------------------------------

// The snapshots here name a blob by its name, or a file whose blob is not at hand by none.
class AddOnlyFolder : public ::testing::Test {
 protected:
  std::string blob(std::string_view content) { return b.blob(content); }
  void snapshot(std::string_view job,
                const std::map<std::string, std::optional<std::string>>& files,
                const crypto::Key32* key = nullptr) {
    store::SnapshotFiles entries;
    for (const auto& [path, name] : files) {
      store::SnapshotEntry& e = entries[path];
      e = name ? testing::AddOnlyBackup::at_blob(*name) : store::SnapshotEntry{};
      // Such an entry records only its path as the stored name and points at no blob. The check
      // counts it as skipped, not as missing.
      if (!name) e.stored = path;
    }
    b.snapshot(job, std::move(entries), key);
  }
  // Hands back the result unopened, unlike verify above, so that tests can look at the error as
  // well.
  std::expected<state::VerificationResult, std::string> check(const crypto::Key32* key = nullptr) {
    return verify_backup_folder(context(), "job", b.folder, key);
  }

  testing::AddOnlyBackup b;
};

// Of the six entries three verify: a.txt, copy-of-a.txt and same.txt. Two paths that name the same
// blob count as two, because the totals are in files and not in blobs.
TEST_F(AddOnlyFolder, ChecksTheBlobsTheJobsNewestSnapshotNamesAgainstTheirNames) {
  const std::string first_a = blob("a, first version");
  const std::string a = blob("a"), same = blob("same"), flipped = blob("to be flipped");
  snapshot("job", {{"a.txt", first_a}});
  snapshot("job", {{"a.txt", a},
                   {"copy-of-a.txt", a},
                   {"flipped.bin", flipped},
                   {"gone.bin", blob("gone")},
                   {"not-at-hand", std::nullopt},
                   {"same.txt", same}});
  snapshot("other", {{"theirs", blob("theirs")}});  // newer, of another job: not this check's
  // This blob is named only by the job's older snapshot, so its damage must not show up in the
  // result.
  write_bytes(*store::blob_path(b.folder, first_a), "damage in a version no longer current");
  write_bytes(*store::blob_path(b.folder, flipped), "to be flipPed");
  // A blob's name is the hash of its content, so the content alone is enough to find the one to
  // delete.
  fs::remove(*store::blob_path(b.folder, blake3_of("gone")));

  auto full = check();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->total, 6u);
  EXPECT_EQ(full->verified_ok, 3u);
  EXPECT_EQ(full->mismatched_files, std::vector<std::string>{"flipped.bin"});
  EXPECT_EQ(full->missing_files, std::vector<std::string>{"gone.bin"});
  EXPECT_EQ(full->skipped, 1u);
  EXPECT_EQ(full->not_checkable, 0u);

  // A share of 100 % covers the whole snapshot in one pass, so the rolling check has to agree with
  // the full one.
  auto rolling = run_rolling_check(context(), "job", b.folder, 100, nullptr);
  ASSERT_TRUE(rolling) << rolling.error();
  EXPECT_EQ(rolling->verified_ok, 3u);
  EXPECT_EQ(rolling->mismatched_files, full->mismatched_files);
}

TEST_F(AddOnlyFolder, NothingPassesWhenTheNewestSnapshotCannotBeTold) {
  // Another job's snapshot does not count: for this job the folder still holds no point in time.
  snapshot("other", {});
  EXPECT_EQ(check().error(),
            "This add-only backup holds no point in time of this job yet, so there is nothing to "
            "check it against. Nothing was changed.");

  const crypto::Key32 key = crypto::Key32::random();
  snapshot("job", {{"a", blob("a")}}, &key);
  const std::string opening =
      "This add-only backup's newest point in time could not be read, so TuckVault cannot tell "
      "what the backup contains. ";
  // Without the key the sealed head cannot be read: it may be the job's newest, so no older
  // snapshot stands in for it.
  snapshot("job", {});
  // The plain snapshot before this one is readable without a key and names no files. Falling back
  // to it would report a clean result with nothing checked, so the check must stop at the sealed
  // one.
  snapshot("job", {{"b", blob("b")}}, &key);
  auto locked = check();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with(opening)) << locked.error();
  EXPECT_TRUE(locked.error().ends_with(" Nothing was changed.")) << locked.error();
  // With the key, the newest snapshot opens. It names only b, hence a single verified file.
  EXPECT_EQ(check(&key)->verified_ok, 1u);
}

// ---- the rolling check ----------------------------------------------------------------------

std::vector<std::string> keys_of_pass(BackupFolder& b, std::uint32_t share,
                                      const crypto::Key32* key = nullptr) {
  // The names come from progress events, so this is not the full list of a pass: only the first,
  // every hundredth and the last entry appear. A pass over three keys gives two names, and a pass
  // over one key gives one.
  Events events;
  auto r = run_rolling_check(context(&events), "job", b.folder, share, key);
  EXPECT_TRUE(r) << r.error();
  std::vector<std::string> seen;
  for (const auto& p : events.payloads) seen.push_back(p["fileName"]);
  // The folders used with this helper hold undamaged copies, so every entry a pass takes up has to
  // verify.
  EXPECT_EQ(r->total, r->verified_ok);
  return seen;
}

// The record is written once, after the last entry. With n at 0 it is a record without entries.
void with_keys(BackupFolder& b, int n) {
  for (int i = 0; i < n; ++i) b.add(fmt_name(i), "x");
  b.write_record();
}

TEST(RollingCheck, WalksTheRecordShareByShareAndStartsOverAfterTheEnd) {
  // 10 keys at 20 %: two per pass (the progress events show the first and last of each).
  BackupFolder b;
  with_keys(b, 10);
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_EQ(keys_of_pass(b, 20), (std::vector{fmt_name(2 * pass), fmt_name(2 * pass + 1)}));
    // The cursor names the last key checked: k001 after the first pass, k003 after the second. The
    // fifth pass reaches k009, the end of the record, and leaves the cursor empty.
    EXPECT_EQ(read_verify_cursor(b.folder, nullptr), pass < 4 ? fmt_name(2 * pass + 1) : "");
  }
  // The empty cursor sends the sixth pass back to k000. It ends on k001, which is what the file
  // must then hold.
  EXPECT_EQ(keys_of_pass(b, 20).front(), fmt_name(0));
  EXPECT_EQ(testing::read_file(verify_cursor_path(b.folder)),
            R"({"after":")" + fmt_name(1) + "\"}");

  // 7 keys at 50 %: four, then the last three, and the end empties the cursor.
  BackupFolder seven;
  with_keys(seven, 7);
  // Half of seven is 3.5, rounded up to four keys, k000 to k003. The second pass takes the three
  // that are left and does not wrap round to k000 to fill its share.
  EXPECT_EQ(keys_of_pass(seven, 50), (std::vector{fmt_name(0), fmt_name(3)}));
  EXPECT_EQ(keys_of_pass(seven, 50), (std::vector{fmt_name(4), fmt_name(6)}));
  EXPECT_EQ(read_verify_cursor(seven.folder, nullptr), "");
}

TEST(RollingCheck, ReadsTheShareWithinOneToAHundredPercent) {
  BackupFolder three;
  with_keys(three, 3);
  // A share of 0 still makes progress: one key is checked, and the next pass moves on to the
  // following one.
  EXPECT_EQ(keys_of_pass(three, 0), std::vector{fmt_name(0)});
  EXPECT_EQ(keys_of_pass(three, 1), std::vector{fmt_name(1)});
  BackupFolder all;
  with_keys(all, 4);
  // 250 is treated as 100, so all four keys go in one pass and none is read twice.
  EXPECT_EQ(keys_of_pass(all, 250), (std::vector{fmt_name(0), fmt_name(3)}));
  EXPECT_FALSE(read_verify_cursor(all.folder, nullptr).size());
  // An empty cursor alone would not show that the pass had saved anything, so the file itself is
  // checked too.
  EXPECT_TRUE(fs::exists(verify_cursor_path(all.folder)));
}

TEST(RollingCheck, AnEmptyRecordSavesTheEmptyCursor) {
  BackupFolder b;
  with_keys(b, 0);
  EXPECT_TRUE(keys_of_pass(b, 20).empty());
  EXPECT_EQ(testing::read_file(verify_cursor_path(b.folder)), R"({"after":""})");
}

TEST(RollingCheck, ACursorPastAVanishedKeyStartsAtTheNextOne) {
  BackupFolder b;
  with_keys(b, 4);
  // "k001-gone" is not in the record but sorts between k001 and k002. The pass looks for the first
  // key after the cursor and not for the cursor itself, so it takes k002, and 25 % of four keys is
  // just that one.
  ASSERT_TRUE(write_verify_cursor(b.folder, nullptr, fmt_name(1) + "-gone"));
  EXPECT_EQ(keys_of_pass(b, 25), std::vector{fmt_name(2)});
}

TEST(RollingCheck, ASealedCursorOpensOnlyWithItsKey) {
  BackupFolder b;
  with_keys(b, 4);
  const crypto::Key32 key = crypto::Key32::random();
  EXPECT_EQ(keys_of_pass(b, 25, &key), std::vector{fmt_name(0)});
  const std::string sealed = testing::read_file(verify_cursor_path(b.folder));
  // Giving a key seals the cursor file, so the key name it holds cannot be read as plain text.
  EXPECT_TRUE(sealed.starts_with("TKVE"));
  EXPECT_EQ(read_verify_cursor(b.folder, &key), fmt_name(0));
  EXPECT_EQ(keys_of_pass(b, 25, &key), std::vector{fmt_name(1)});
  // Without the key, or with another, the pass starts from the first key without a word.
  EXPECT_EQ(keys_of_pass(b, 25), std::vector{fmt_name(0)});
  // The pass without a key has just saved a cursor of its own, so a sealed one is put back. It
  // names k002: a pass able to open it would go on at k003, which tells that case apart from
  // starting over at k000.
  ASSERT_TRUE(write_verify_cursor(b.folder, &key, fmt_name(2)));
  const crypto::Key32 other = crypto::Key32::random();
  EXPECT_EQ(keys_of_pass(b, 25, &other), std::vector{fmt_name(0)});
}

TEST(RollingCheck, ACancelledPassLeavesTheCursorFileAsItWas) {
  BackupFolder b;
  with_keys(b, 10);
  keys_of_pass(b, 30);
  const std::string before = testing::read_file(verify_cursor_path(b.folder));
  // The stop comes after one entry of a share of three. The cursor is saved only by a pass that
  // finishes, so the next one begins again at k003 and no key is passed over unchecked.
  auto r = run_rolling_check(context(nullptr, 1), "job", b.folder, 30, nullptr);
  EXPECT_EQ(r.error(), "Verification cancelled");
  EXPECT_EQ(testing::read_file(verify_cursor_path(b.folder)), before);
  EXPECT_EQ(keys_of_pass(b, 30).front(), fmt_name(3));
}

// ---- the key file ---------------------------------------------------------------------------

class KeyFileProblem : public ::testing::Test {
 protected:
  // A key file naming `key_id`: what verification reads of it is the id alone.
  std::string key_file_text(const std::string& key_id) {
    return R"({"version":1,"key_id":")" + key_id +
           R"(","slots":[{"id":"s","kind":"machine","created_at":"2024-01-01T00:00:00+00:00",)"
           R"("kdf":{"alg":"hkdf-sha256","salt":")" +
           std::string(32, '1') + R"("},"commitment":")" + std::string(64, '2') + R"(","nonce":")" +
           std::string(24, '3') + R"(","wrapped":")" + std::string(96, '4') + R"("}]})";
  }
  void encrypted(const std::string& path, const std::string& key_id) {
    // The content need not be real ciphertext: the key problem is worked out from the key id noted
    // on the entry.
    b.add(path, "sealed bytes").enc = key_id;
  }
  // Writes the record anew on each call, so entries added since the last one are included. A key
  // problem is a field of a successful result and not an error, which is why verify can be used
  // here.
  std::optional<std::string> problem() {
    b.write_record();
    return verify(b).encryption_key_problem;
  }

  BackupFolder b;
  // Points the configuration directory into this test's own folder, so key copies belonging to the
  // machine's user cannot affect the result. It must stay below b, because members are initialised
  // in order and this one reads b.root.
  state::testing::ScopedEnv config{"TUCKVAULT_CONFIG_DIR", (b.root / "config").c_str()};
  const std::string ours = std::string(32, 'a');
  const std::string theirs = std::string(32, 'b');
};

TEST_F(KeyFileProblem, NoneForPlainBackupsOrAMatchingKeyFileOnTheDrive) {
  // No entry is encrypted yet, so the absence of a key file is not a problem.
  EXPECT_EQ(problem(), std::nullopt);
  encrypted("a", ours);
  write_bytes(b.folder / ".tuckvault-key.json", key_file_text(ours));
  EXPECT_EQ(problem(), std::nullopt);
}

TEST_F(KeyFileProblem, NoKeyFileAnywhere) {
  encrypted("a", ours);
  // value_or turns a missing problem into an empty text, so the expectation fails instead of
  // reading an empty optional.
  EXPECT_TRUE(problem().value_or("").starts_with(
      "This backup holds encrypted files and there is no TuckVault encryption key file in the "
      "folder"));
}

TEST_F(KeyFileProblem, AnUnreadableKeyFileGivesItsReason) {
  encrypted("a", ours);
  write_bytes(b.folder / ".tuckvault-key.json", "{");
  // The backup of the key file is broken as well, so neither of the two can supply the key.
  write_bytes(b.folder / ".tuckvault-key.json.bak", "{");
  const std::string opening =
      "This backup holds encrypted files and TuckVault could not read the key file that opens "
      "them. The files themselves are intact; until this is resolved, nothing can be restored "
      "from this backup. ";
  const std::string p = problem().value_or("");
  EXPECT_TRUE(p.starts_with(opening)) << p;
  // Some reason must follow the opening sentence. Its wording is left open here.
  EXPECT_GT(p.size(), opening.size());
}

TEST_F(KeyFileProblem, CountsOnlyTheFilesWrittenUnderAnotherKey) {
  encrypted("a", ours);
  encrypted("b", theirs);
  encrypted("c", theirs);
  b.add("plain", "not encrypted");
  write_bytes(b.folder / ".tuckvault-key.json", key_file_text(ours));
  // Entries b and c carry the other id, which makes two; a matches the key file, and the plain
  // file has no id to compare. The message shows the first eight characters of the 32-character
  // id.
  EXPECT_EQ(problem(),
            "This backup's encryption key file is for a different repository from the files "
            "stored beside it: the key file is aaaaaaaa, and 2 of the encrypted files were "
            "written under another one. This is what a folder that was set up for encryption "
            "twice looks like, and the key that is there opens none of those files. Do not "
            "delete anything in this folder — find the earlier key file, which is the only thing "
            "that can open them.");
}

TEST_F(KeyFileProblem, OnlyThisComputerHoldsTheKey) {
  encrypted("a", ours);
  // The key file goes only to this computer's local copy and none is written to the backup folder,
  // which sets this case apart from having no key file anywhere.
  write_bytes(crypto::local_key_copy_path(b.folder), key_file_text(ours));
  EXPECT_TRUE(problem().value_or("").starts_with(
      "This backup holds encrypted files and the drive itself has no readable copy of the key "
      "that opens them — only this computer does."));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
