/*
 * Runs the history, browsing, restore, single-file and cancel commands on real folders below the
 * test's own directory. SetUp writes two source files and saves job "a". Tests that need history
 * call back_up(), change a file, wait for the next second and back up again, then take the ids
 * from snapshot_ids(). Most checks pair the reply with the state of the disk, because a refusal
 * must also have written nothing. The keys, credentials and folder claims come from the base
 * fixture and are shared with the commands.
 */
#include "commands/restores.hpp"

#include <unistd.h>

#include <thread>

#include "commands/backups.hpp"
#include "commands/run_fixture.hpp"
#include "crypto/keysetup.hpp"
#include "crypto/keystore.hpp"
#include "runs/key_fetch.hpp"
#include "store/browse.hpp"
#include "store/points.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::names_in;
using state::testing::read_file;
using state::testing::write_file;
using testing::json;
using testing::RunCommandTest;

// Browsing gives this sentence as it stands. The restore commands add " Nothing was written." to
// it, so the tests for those append that part themselves.
constexpr std::string_view kPointGone =
    "That point in time is not in this backup folder any more. It may have been thinned out by "
    "the history settings since the list was drawn.";

class RestoreCommands : public RunCommandTest {
 protected:
  // One file lies at the top and one in a subfolder, so listings, file counts and restores of a
  // single folder give different answers.
  void SetUp() override {
    fs::create_directories(src() / "sub");
    write_file(src() / "a.txt", "alpha");
    write_file(src() / "sub" / "b.txt", "beta");
    save_jobs({the_job()});
  }
  // The job of these tests keeps its points in time.
  settings::BackupJob the_job() const {
    // Versioning is switched on so that each backup leaves a point in time. The listing and
    // older-version tests depend on it.
    settings::BackupJob j = job("a", src(), dst());
    j.versioning.enabled = true;
    return j;
  }
  fs::path src() const { return dir / "src"; }
  fs::path dst() const { return dir / "dst"; }
  // A failed ASSERT in a helper ends the helper and not the test, so a failed backup is reported
  // here while the test carries on.
  void back_up() { ASSERT_EQ(call(start_backup(cx, "a", std::nullopt)), "null"); }
  // Keeps the order of the reply, newest first. Tests rely on this when they take ids.back() as
  // the older of two points in time.
  std::vector<std::string> snapshot_ids() {
    auto listed = call(list_snapshots(cx, "a"));
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& row : json::parse(*listed)) ids.push_back(row["id"]);
    return ids;
  }
  // Leaving out an argument sends null, which has a meaning for each: the job's own source folder,
  // the default conflict rule, the backup as it stands, and no narrowing to a folder.
  Reply restore(std::optional<std::string> to, std::optional<std::string> conflict = std::nullopt,
                std::optional<std::string> snapshot = std::nullopt,
                std::optional<std::string> only_under = std::nullopt) {
    return call(start_restore(cx, "a", std::move(to), std::move(conflict), std::move(snapshot),
                              std::move(only_under)));
  }
};

TEST_F(RestoreCommands, JobsTheCommandsCannotServe) {
  settings::BackupJob several = job("several", src(), dst());
  // The added source is empty. The number of sources is what makes the job unfit, whatever they
  // contain.
  several.sources.push_back(settings::Source{});
  settings::BackupJob cloud_only = job("cloud", src(), dst());
  // A destination made of blanks counts as none.
  cloud_only.destination_path = "   ";
  save_jobs({several, cloud_only});
  const std::string save_to = (dir / "out.txt").string();
  for (const auto& id : {"several", "cloud", "none"}) {
    SCOPED_TRACE(id);
    // The ids are char pointers, so one side is made a std::string to compare the text and not the
    // addresses.
    const std::string expected_restore =
        id == std::string("none")      ? "Job not found"
        : id == std::string("several") ? std::string(kSeveralSourcesRefusal)
                                       : "Cannot restore: no local backup destination configured "
                                         "for this job.";
    EXPECT_EQ(
        call(start_restore(cx, id, (dir / "to").string(), std::nullopt, std::nullopt, std::nullopt))
            .error(),
        expected_restore);
    EXPECT_EQ(call(restore_one_file(cx, id, "a.txt", save_to, std::nullopt)).error(),
              expected_restore);
    // The browsing commands word the missing backup folder differently from the restore commands.
    // For the other two jobs the refusal is the same.
    const std::string expected_browse =
        id == std::string("cloud") ? "This job has no backup folder, so there is no history to "
                                     "look at."
                                   : expected_restore;
    EXPECT_EQ(call(list_snapshots(cx, id)).error(), expected_browse);
    EXPECT_EQ(call(list_snapshot_entries(cx, id, "current", std::nullopt, std::nullopt)).error(),
              expected_browse);
  }
  // The refusals come before any folder or file is created and leave no claim registered.
  EXPECT_FALSE(fs::exists(dir / "to"));
  EXPECT_FALSE(fs::exists(save_to));
  EXPECT_EQ(registered(), 0u);
}

TEST_F(RestoreCommands, PointsInTimeNewestFirstAndTheirListings) {
  // A job that has not run yet has an empty history, not an error, and its current listing reports
  // the record as "missing".
  EXPECT_EQ(call(list_snapshots(cx, "a")), "[]") << "no backup yet";
  auto current = call(list_snapshot_entries(cx, "a", "current", std::nullopt, std::nullopt));
  EXPECT_EQ(json::parse(*current)["record"], "missing");

  back_up();
  write_file(src() / "a.txt", "alpha, changed");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // names stamp whole seconds
  back_up();
  const auto ids = snapshot_ids();
  ASSERT_EQ(ids.size(), 2u);
  // Ids begin with a UTC stamp such as 20250101T000000Z, so comparing them as text compares their
  // times.
  EXPECT_GT(ids[0], ids[1]) << "newest first";

  // The older point in time and the backup as it stands hold the same two names, so both must list
  // alike although a.txt changed in between.
  for (const std::string& id : {ids[1], std::string(store::kCurrentPointInTime)}) {
    auto top = call(list_snapshot_entries(cx, "a", id, std::nullopt, std::nullopt));
    ASSERT_TRUE(top) << top.error();
    const json listing = json::parse(*top);
    EXPECT_EQ(listing["record"], "present");
    // totalFiles counts b.txt inside sub, while rows holds just the top level: the folder first,
    // then a.txt. Both numbers are 2 but count different things.
    EXPECT_EQ(listing["totalFiles"], 2);
    ASSERT_EQ(listing["rows"].size(), 2u);
    EXPECT_EQ(listing["rows"][0]["path"], "sub");
    EXPECT_EQ(listing["rows"][1]["path"], "a.txt");
  }
  // Backslashes are read as slashes and the outer ones are dropped, so the reply names the folder
  // as "sub".
  auto sub = call(list_snapshot_entries(cx, "a", ids[0], "\\sub\\", std::nullopt));
  EXPECT_EQ(json::parse(*sub)["requestedDir"], "sub");
  EXPECT_EQ(json::parse(*sub)["rows"][0]["path"], "sub/b.txt");
  // The search text is trimmed and capitals are ignored, so " B.TXT " finds b.txt.
  auto found = call(list_snapshot_entries(cx, "a", ids[0], "sub", " B.TXT "));
  EXPECT_EQ(json::parse(*found)["rows"].size(), 1u);

  // Only the exact reserved word means the backup as it stands; other ids name no file.
  for (const std::string& id : {std::string("Current"), std::string(""), ids[0].substr(1),
                                std::string("20250101T000000Z-0123abcd.json.zst")})
    EXPECT_EQ(call(list_snapshot_entries(cx, "a", id, std::nullopt, std::nullopt)).error(),
              kPointGone)
        << id;
  // "sub/./x" would stay inside the backup and is refused all the same: dot parts are rejected,
  // not resolved. The sentence quotes the folder as it was asked for.
  for (const std::string& bad : {"..", "sub/../..", "sub/./x"})
    EXPECT_EQ(call(list_snapshot_entries(cx, "a", ids[0], bad, std::nullopt)).error(),
              "TuckVault will not follow \"" + bad +
                  "\" as a folder inside this backup, so there is nothing to list there.");
  // The program's own folder gets a separate answer, since the path is well formed and the reason
  // is what it holds.
  EXPECT_EQ(call(list_snapshot_entries(cx, "a", ids[0], ".tuckvault", std::nullopt)).error(),
            "That folder is one of TuckVault's own records rather than one of yours, so there is "
            "nothing to list in it.");
}

TEST_F(RestoreCommands, RestoreIntoAFolderAnswersWhenItHasEnded) {
  back_up();
  // Drops the events of the backup, so the counts below belong to the restore alone.
  clear_events();
  const fs::path to = dir / "to";
  // The target does not exist yet. The reply comes after the end of the restore, so the files can
  // be read straight away without waiting.
  EXPECT_EQ(restore(to.string()), "null");
  EXPECT_EQ(read_file(to / "a.txt"), "alpha");
  EXPECT_EQ(read_file(to / "sub" / "b.txt"), "beta");
  ASSERT_EQ(payloads("restore-complete").size(), 1u);
  EXPECT_EQ(payloads("restore-complete")[0]["filesRestored"], 2);
  EXPECT_EQ(registered(), 0u);

  // keep_both keeps the file that is there and writes the backup's copy beside it.
  write_file(to / "a.txt", "mine");
  EXPECT_EQ(restore(to.string(), "keep_both"), "null");
  EXPECT_EQ(read_file(to / "a.txt"), "mine");
  // The name of the copy is not fixed here, so it is found by its shape. "a.txt" itself does not
  // match, because its second character is a dot and not an underscore.
  std::vector<std::string> copies;
  for (const auto& name : names_in(to))
    if (name.starts_with("a_") && name.ends_with(".txt")) copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(to / copies[0]), "alpha");

  // Other capitals are no rule of their own: the newer file is kept.
  write_file(to / "sub" / "b.txt", "newer");
  // b.txt was written a moment ago and is newer than the backup's copy. An unknown rule falls back
  // to keeping the newer file, so a misspelt rule does not overwrite it, while the exact word
  // does.
  EXPECT_EQ(restore(to.string(), "OVERWRITE_ALL"), "null");
  EXPECT_EQ(read_file(to / "sub" / "b.txt"), "newer");
  EXPECT_EQ(restore(to.string(), "overwrite_all"), "null");
  EXPECT_EQ(read_file(to / "sub" / "b.txt"), "beta");

  // Null is the job's own source folder.
  fs::remove(src() / "a.txt");
  // The file was deleted from the source, so finding it again shows where a restore without a
  // target goes.
  EXPECT_EQ(restore(std::nullopt), "null");
  EXPECT_EQ(read_file(src() / "a.txt"), "alpha");
}

TEST_F(RestoreCommands, APointInTimeAndWhatLiesUnderOneOfItsFolders) {
  back_up();
  write_file(src() / "a.txt", "alpha, changed");
  // Point-in-time names stamp whole seconds. Without the pause both backups could carry the same
  // stamp, and which one is older would be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  back_up();
  const auto ids = snapshot_ids();
  ASSERT_EQ(ids.size(), 2u);
  const std::string older = ids.back();
  EXPECT_EQ(restore((dir / "old").string(), std::nullopt, older), "null");
  EXPECT_EQ(read_file(dir / "old" / "a.txt"), "alpha");
  // Narrowing to "sub" keeps the folder in the result: b.txt lands in part/sub and not directly in
  // part.
  EXPECT_EQ(restore((dir / "part").string(), std::nullopt, older, "sub"), "null");
  EXPECT_EQ(names_in(dir / "part"), std::vector<std::string>{"sub"});
  // Blanks are no narrowing.
  EXPECT_EQ(restore((dir / "blank").string(), std::nullopt, older, "  "), "null");
  EXPECT_EQ(names_in(dir / "blank"), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(RestoreCommands, RefusedRestoresWriteNothing) {
  back_up();
  const fs::path to = dir / "to";
  const std::string gone = std::string(kPointGone) + " Nothing was written.";
  // "current" is a word of the browsing commands. A restore of the backup as it stands is asked
  // for with null, so the word is treated here as an id that names nothing.
  for (const std::string& id :
       {std::string("current"), std::string(""), std::string("20250101T000000Z-0123abcd.json.zst")})
    EXPECT_EQ(restore(to.string(), std::nullopt, id).error(), gone) << id;
  // A path that climbs out and an absolute one get the same refusal, and it comes before the
  // target is created.
  EXPECT_EQ(restore(to.string(), std::nullopt, std::nullopt, "../elsewhere").error(),
            "TuckVault will not follow \"../elsewhere\" as a folder inside this backup, so it "
            "cannot restore what lies under it. Nothing was written.");
  EXPECT_EQ(restore(to.string(), std::nullopt, std::nullopt, "/etc").error(),
            "TuckVault will not follow \"/etc\" as a folder inside this backup, so it cannot "
            "restore what lies under it. Nothing was written.");
  EXPECT_EQ(restore(to.string(), std::nullopt, std::nullopt, ".tuckvault").error(),
            "That folder is one of TuckVault's own records rather than one of yours, so there is "
            "nothing to restore from it. Nothing was written.");
  // A relative target would depend on the folder the program happens to run in, so it is refused
  // and not completed.
  EXPECT_EQ(restore("to").error(),
            "TuckVault needs the full path of the folder to restore into, and \"to\" is not one. "
            "Nothing was written.");
  EXPECT_FALSE(fs::exists(to));

  // An empty target is no folder: it never becomes the folder the program runs in.
  const fs::path here = fs::current_path();
  // The working folder is moved to an empty one, so that anything written there by mistake would
  // be seen. It belongs to the whole process and is put back before the checks.
  fs::create_directories(dir / "cwd");
  fs::current_path(dir / "cwd");
  auto empty = restore("");
  fs::current_path(here);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(fs::is_empty(dir / "cwd"));

  // A backup of the job holds the folder: declined once the point in time was read.
  std::stop_source backing_up;
  // Takes the claim directly, in place of a running backup, with a stop source that the test can
  // watch.
  auto claim =
      runs::claim_folder(backups, runs::ClaimKind::Backup, "a", "a", dst().string(), backing_up);
  ASSERT_TRUE(claim);
  auto busy = restore(to.string());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with(runs::kBusyMarker)) << busy.error();
  EXPECT_FALSE(fs::exists(to));
  // Cancelling answers null even when the job has no restore to stop. The claim held here is a
  // backup of the same job, so matching on the job id alone would stop the wrong work.
  EXPECT_EQ(call(cancel_restore(cx, "a")), "null");
  EXPECT_FALSE(backing_up.stop_requested()) << "a backup is never cancelled by cancel_restore";
}

TEST_F(RestoreCommands, CancelRestoreReachesTheRunningRestore) {
  // 400 files of 4096 bytes make the restore last long enough for the cancel to have a good chance
  // of arriving in the middle.
  for (int i = 0; i < 400; ++i)
    write_file(src() / ("f" + std::to_string(i)), std::string(4096, 'x'));
  back_up();
  // The flag is atomic because both threads use it while they run, and it ends the wait early if
  // the restore finishes first. The answer needs no such guard: it is read after the join.
  std::atomic<bool> answered = false;
  std::optional<Reply> answer;
  std::thread running([&] {
    answer = restore((dir / "to").string());
    answered = true;
  });
  // Cancel as soon as the restore is registered.
  for (int i = 0; i < 2000 && registered() == 0 && !answered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If the restore has already ended there is nothing to cancel, and the command still answers
  // null, so the test holds either way.
  EXPECT_EQ(call(cancel_restore(cx, "a")), "null");
  running.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "null") << "a cancelled restore answers null";
  // The cancel may come after the last file; either way one end event came before the answer.
  const auto cancelled = payloads("restore-cancelled");
  // Exactly one of the two end events may be sent, whichever side wins the race.
  EXPECT_EQ(cancelled.size() + payloads("restore-complete").size(), 1u);
  if (!cancelled.empty()) EXPECT_EQ(cancelled[0], "a");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(RestoreCommands, OneFileAsItStandsOrAtAPointInTime) {
  back_up();
  write_file(src() / "a.txt", "alpha, changed");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  back_up();
  const auto ids = snapshot_ids();
  ASSERT_EQ(ids.size(), 2u);
  const std::string older = ids.back();

  const fs::path out = dir / "out" / "a.txt";
  auto latest = call(restore_one_file(cx, "a", "a.txt", out.string(), std::nullopt));
  ASSERT_TRUE(latest) << latest.error();
  // 14 is the length of "alpha, changed", so the size alone shows that the newest content was
  // written. The folder "out" did not exist before and was created.
  EXPECT_EQ(json::parse(*latest), (json{{"writtenTo", out.string()},
                                        {"bytes", 14},
                                        {"wasEncrypted", false},
                                        {"wasCompressed", false},
                                        {"matchesRecordedSize", true}}));
  EXPECT_EQ(read_file(out), "alpha, changed");
  // The same target is used again. A single-file restore replaces what is there, so the older text
  // takes the place of the newer.
  auto then = call(restore_one_file(cx, "a", "a.txt", out.string(), older));
  ASSERT_TRUE(then) << then.error();
  EXPECT_EQ(read_file(out), "alpha");

  const std::string gone = std::string(kPointGone) + " Nothing was written.";
  const fs::path never = dir / "never.txt";
  // Each row breaks one rule and expects its own sentence. The save path is the same wherever it
  // is a full one, so one check after the loop shows that no row wrote it.
  const struct {
    std::string file;
    std::string save_to;
    std::optional<std::string> snapshot;
    std::string answer;
  } refused[] = {
      {"a.txt", never.string(), "current", gone},
      {"a.txt", never.string(), older.substr(0, 33), gone},
      {"a.txt", "never.txt", std::nullopt,
       "TuckVault needs the full path of the file to write, and \"never.txt\" is not one. Nothing "
       "was written."},
      {"a.txt", "", std::nullopt,
       "TuckVault needs the full path of the file to write, and \"\" is not one. Nothing was "
       "written."},
      {"../a.txt", never.string(), std::nullopt,
       "TuckVault will not follow \"../a.txt\" as a name inside this backup, so it cannot restore "
       "that file. Nothing was written."},
      {"/etc/passwd", never.string(), std::nullopt,
       "TuckVault will not follow \"/etc/passwd\" as a name inside this backup, so it cannot "
       "restore that file. Nothing was written."},
      {".tuckvault/store.json", never.string(), std::nullopt,
       "That file is one of TuckVault's own record files rather than one of yours, so there is "
       "nothing to restore from it. Nothing was written."},
      {"missing.txt", never.string(), older,
       "This point in time has no record of \"missing.txt\". Nothing was written."},
  };
  for (const auto& r : refused)
    EXPECT_EQ(call(restore_one_file(cx, "a", r.file, r.save_to, r.snapshot)).error(), r.answer)
        << r.file << " -> " << r.save_to;
  EXPECT_FALSE(fs::exists(never));

  // A restored file inside the backup folder would mix with the backup's own content, so that
  // target is refused although it is a full path.
  const auto inside =
      call(restore_one_file(cx, "a", "a.txt", (dst() / "x.txt").string(), std::nullopt));
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().starts_with("That is inside this backup")) << inside.error();
  EXPECT_FALSE(fs::exists(dst() / "x.txt"));
}

TEST_F(RestoreCommands, AnEncryptedBackupOpensWithTheKeyThisComputerKeeps) {
  // The folder and its repository are set up before the first run, so that the run finds the key
  // material when it starts. The third argument, true, also keeps a secret for this computer,
  // which later steps rely on.
  fs::create_directories(dst());
  auto made = crypto::create_repository(dst(), "correct horse battery staple", true, *credentials);
  ASSERT_TRUE(made) << made.error();
  settings::BackupJob encrypted = the_job();
  encrypted.encryption_enabled = true;
  encrypted.name_encryption = true;  // the record and the points in time are sealed too
  save_jobs({encrypted});
  back_up();
  EXPECT_TRUE(keys->is_key_held(made->key_id)) << "the run kept this computer's key";
  ASSERT_EQ(snapshot_ids().size(), 1u);

  // Browsing uses only a key already held: without it sealed points in time are left out.
  keys->drop_held_key(made->key_id);
  // A sealed point in time is left out without an error, so an empty list does not prove that
  // there is no history. The current listing tells the cases apart: "locked" here, "missing" when
  // there was no backup.
  EXPECT_EQ(call(list_snapshots(cx, "a")), "[]");
  auto locked = call(list_snapshot_entries(cx, "a", "current", std::nullopt, std::nullopt));
  EXPECT_EQ(json::parse(*locked)["record"], "locked");

  // A restore asks this computer's credential store and keeps what it gets.
  const fs::path out = dir / "out.txt";
  auto one = call(restore_one_file(cx, "a", "a.txt", out.string(), std::nullopt));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(json::parse(*one)["wasEncrypted"], true);
  EXPECT_EQ(read_file(out), "alpha");
  EXPECT_TRUE(keys->is_key_held(made->key_id));
  // Works without another fetch, because the single-file restore just before kept the key.
  EXPECT_EQ(restore((dir / "to").string()), "null");
  EXPECT_EQ(read_file(dir / "to" / "sub" / "b.txt"), "beta");

  // Without that key the work that meets an encrypted file says why there was none.
  keys->drop_held_key(made->key_id);
  ASSERT_TRUE(credentials->delete_secret(crypto::machine_secret_account(made->key_id)));
  // (With the names hidden and the record shut, the one file cannot even be found.)
  EXPECT_FALSE(call(restore_one_file(cx, "a", "a.txt", (dir / "never").string(), std::nullopt)));
  auto whole = restore((dir / "never-dir").string());
  ASSERT_FALSE(whole);
  // The count covers both source files. The sentence ends with the reason why no key was found, so
  // the caller learns more than that the files are encrypted.
  EXPECT_TRUE(whole.error().starts_with("This backup holds 2 encrypted files")) << whole.error();
  EXPECT_TRUE(whole.error().ends_with(runs::kNoMachineKeyForCommand)) << whole.error();
  EXPECT_FALSE(fs::exists(dir / "never"));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
