/*
 * Tests loading and saving of a backup folder's key file against real files in a temporary
 * directory. The main sources are the file on the drive, the `.bak` beside it and this computer's
 * copy under the config directory. A load reports whether this computer's copy served and adds a
 * notice when something was wrong; reading mode leaves the disk as it was, while writing mode may
 * refresh or preserve files. A save writes the drive first and then this computer. The tests plant
 * damaged, missing, stale or foreign files, then check the result, the wording and what is left on
 * disk.
 */
#include "crypto/keyload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <optional>
#include <thread>

#include "crypto/slots.hpp"
#include "state/logging.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::names_in;
using state::testing::read_file;
using state::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Notices are put together from pieces. Reading from the `.bak` gives this sentence and
// kCheckDrive; in writing mode kPreserved comes between them. The later pieces start with a space
// so they can simply be joined.
const std::string kBakNotice =
    "The encryption key file on this backup drive was damaged and the last-known-good copy kept "
    "beside it was used instead. The damaged file has not been overwritten.";
const std::string kPreserved =
    " It has been preserved under a name ending in `.corrupt` so it can be inspected.";
const std::string kCheckDrive = " Nothing was lost, but check the drive.";
const std::string kBroughtUpToDate =
    "The copy of this backup's encryption key kept on this computer was out of date and has "
    "been brought up to date from the drive.";
const std::string kOutOfDate =
    "The copy of this backup's encryption key kept on this computer is out of date — a way into "
    "this backup has been added or removed somewhere else since it was written.";

// Gives each test its own temporary directory with an empty backup folder, and points the config
// directory inside it so that this computer's copy stays out of the real one. gtest makes a new
// fixture object per test, so no files carry over.
class KeyLoad : public ::testing::Test {
 protected:
  KeyLoad() : config_(tmp_ / "cfg"), env_("TUCKVAULT_CONFIG_DIR", config_.c_str()) {
    fs::create_directories(folder_);
  }

  // A key file of one recovery slot: cheap to make, real to open.
  static KeyFile make_key_file() {
    // The secret is random and not kept. Two calls stand for two unrelated backups in the tests
    // below.
    const Key32 secret = Key32::random();
    return new_key_file(SlotKind::recovery(), UnlockSecret::secret(secret))->key_file;
  }
  // The same key with one more slot.
  static KeyFile with_extra_slot(KeyFile kf) {
    // The key id stays the same, which is what makes this another slot set of one key and not
    // another key.
    Slot extra = kf.slots[0];
    extra.id = "extra";
    kf.slots.push_back(extra);
    return kf;
  }
  static std::string text(const KeyFile& kf) { return *serialize_key_file(kf); }

  fs::path key_path() const { return folder_ / KEY_FILE_NAME; }
  fs::path bak() const { return folder_ / (std::string(KEY_FILE_NAME) + ".bak"); }
  fs::path copy() const { return local_key_copy_path(folder_); }
  // Puts the file in place directly, without save_key_file, so a test can plant a stale or foreign
  // copy. The parent directory has to be made first because the constructor creates only the
  // backup folder.
  void write_copy(const KeyFile& kf) const {
    fs::create_directories(copy().parent_path());
    write_file(copy(), text(kf));
  }

  // There are two layers: the outer result fails with a sentence, and the inner one is empty when
  // the folder isn't encrypted. Both must hold here. Fatal assertions can't be used in a function
  // that returns a value, so a failure is recorded and an empty LoadedKeyFile is returned.
  LoadedKeyFile load_ok(LoadMode mode) const {
    auto loaded = load_key_file(folder_, mode);
    EXPECT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? std::move(**loaded) : LoadedKeyFile{};
  }
  std::string load_error(LoadMode mode) const {
    auto loaded = load_key_file(folder_, mode);
    return loaded ? std::string("loaded") : loaded.error();
  }

  // Members are built in this order and it matters: config_ is a path under tmp_, and env_ is
  // given config_'s text. Destruction runs backwards, so env_ goes before the directory does.
  state::testing::TempDir tmp_;
  fs::path config_;
  state::testing::ScopedEnv env_;
  fs::path folder_ = tmp_ / "backup";
};

TEST_F(KeyLoad, AFolderWithNoKeyFileAnywhereIsNotEncrypted) {
  for (LoadMode mode : {LoadMode::reading, LoadMode::writing}) {
    auto loaded = load_key_file(folder_, mode);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded);
  }
  // A folder that doesn't exist counts as not encrypted, the same as an empty one, even in writing
  // mode.
  EXPECT_FALSE(*load_key_file(tmp_ / "not-there", LoadMode::writing));
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(KeyLoad, SaveWritesTheDriveThenThisComputerAndLoadsAgree) {
  const KeyFile kf = make_key_file();
  ASSERT_TRUE(save_key_file(folder_, kf));
  EXPECT_EQ(read_file(key_path()), text(kf));
  EXPECT_EQ(read_file(copy()), text(kf));
  EXPECT_EQ(copy().parent_path(), config_ / "TuckVault" / "keys");
  EXPECT_EQ(read_file(bak()), text(kf));  // the save keeps its companion current

  // The save has just written the `.bak`, so it is removed to see which mode brings it back:
  // reading doesn't, writing does.
  fs::remove(bak());
  LoadedKeyFile loaded = load_ok(LoadMode::reading);
  EXPECT_EQ(loaded.key_file, kf);
  EXPECT_FALSE(loaded.notice);
  EXPECT_FALSE(loaded.from_local_copy);
  EXPECT_TRUE(loaded.has_local_copy);
  EXPECT_FALSE(fs::exists(bak()));  // reading mode changes nothing
  load_ok(LoadMode::writing);
  EXPECT_EQ(read_file(bak()), text(kf));
}

TEST_F(KeyLoad, ALockedKeyFileFallsBackToThisComputerInBothModes) {
  const KeyFile kf = make_key_file();
  // Reading a folder as a file fails even for root, where taking away read permission would not;
  // the system's text for it is the `Is a directory` in the messages.
  fs::create_directories(key_path());  // a folder in its place cannot be read
  EXPECT_EQ(load_error(LoadMode::reading),
            "The encryption key file on this backup drive (" + key_path().string() +
                ") could not be read (Is a directory), and this computer has no copy of its own. "
                "Close anything that might be holding the file open and try again; nothing has "
                "been changed.");
  write_copy(kf);
  for (LoadMode mode : {LoadMode::reading, LoadMode::writing}) {
    LoadedKeyFile loaded = load_ok(mode);
    EXPECT_EQ(loaded.key_file, kf);
    EXPECT_TRUE(loaded.from_local_copy);
    EXPECT_EQ(*loaded.notice,
              "The encryption key file on the backup drive could not be read (Is a directory), so "
              "this computer's own copy was used instead. The drive's copy has not been changed. "
              "This is usually temporary — close anything that might be holding the file open "
              "and try again.");
    EXPECT_THAT(refuse_changes_from_local_copy(loaded).error(),
                StartsWith("The encryption key file on the backup drive could not be read, so "
                           "TuckVault opened this backup with the copy kept on this computer."));
  }
}

TEST_F(KeyLoad, ADamagedKeyFileIsReadFromItsBakAndPreservedOnlyInWritingMode) {
  const KeyFile kf = make_key_file();
  ASSERT_TRUE(save_key_file(folder_, kf));
  load_ok(LoadMode::writing);  // leaves the .bak
  write_file(key_path(), "{ damaged");

  LoadedKeyFile read_only = load_ok(LoadMode::reading);
  EXPECT_EQ(*read_only.notice, kBakNotice + kCheckDrive);
  // The two names are the damaged file and its `.bak`; writing mode adds a third and leaves the
  // damaged file in place.
  EXPECT_EQ(names_in(folder_).size(), 2u);

  LoadedKeyFile writing = load_ok(LoadMode::writing);
  EXPECT_EQ(writing.key_file, kf);
  EXPECT_FALSE(writing.from_local_copy);
  EXPECT_EQ(*writing.notice, kBakNotice + kPreserved + kCheckDrive);
  EXPECT_EQ(names_in(folder_).size(), 3u);  // the .corrupt- copy
  EXPECT_EQ(read_file(key_path()), "{ damaged");
}

TEST_F(KeyLoad, AKeyFileAndBakBothDamagedUseThisComputersCopy) {
  const KeyFile kf = make_key_file();
  // Two sorts of damage: `[]` is valid JSON of the wrong type, and `{` isn't complete JSON.
  write_file(key_path(), "[]");
  write_file(bak(), "{");
  const std::string damaged_everywhere =
      "The encryption key file on this backup drive (" + key_path().string() +
      ") is damaged, the copy kept beside it is damaged too, and this computer has no copy of "
      "its own. The damaged file has been preserved rather than overwritten. Without it, the "
      "encrypted files on this drive cannot be opened.";
  EXPECT_EQ(load_error(LoadMode::reading), damaged_everywhere);
  EXPECT_EQ(names_in(folder_).size(), 2u);

  write_copy(kf);
  LoadedKeyFile loaded = load_ok(LoadMode::writing);
  EXPECT_TRUE(loaded.from_local_copy);
  EXPECT_THAT(*loaded.notice,
              StartsWith("The encryption key file on this backup drive (" + key_path().string() +
                         ") is damaged, and the last-known-good copy kept beside it is damaged "
                         "too, so the copy kept on this computer was used instead."));
  EXPECT_EQ(names_in(folder_).size(), 3u);

  // This computer's copy damaged too, but its own .bak good: said so, after the notice.
  load_ok(LoadMode::writing);  // its .bak is written by a good load
  // With all three main files bad, the only good text left is the `.bak` beside this computer's
  // copy, made by the load above.
  write_file(copy(), "nope");
  loaded = load_ok(LoadMode::writing);
  EXPECT_THAT(*loaded.notice,
              HasSubstr("Copy this backup somewhere safe. This computer's copy of the encryption "
                        "key file was itself damaged and was read from the copy kept beside it"));
}

TEST_F(KeyLoad, ADeletedKeyFileIsReadFromItsBakAndNotRecreated) {
  const KeyFile kf = make_key_file();
  write_file(bak(), text(kf));
  LoadedKeyFile loaded = load_ok(LoadMode::writing);
  EXPECT_EQ(loaded.key_file, kf);
  EXPECT_FALSE(loaded.from_local_copy);
  EXPECT_FALSE(loaded.has_local_copy);
  EXPECT_EQ(*loaded.notice,
            "The encryption key file on this backup drive (" + key_path().string() +
                ") is missing, and the last-known-good copy TuckVault keeps beside it was used "
                "instead. The backup can still be opened, and nothing has been changed. Check the "
                "drive, and make sure nothing on this computer is deleting files whose names "
                "begin with a dot.");
  EXPECT_FALSE(fs::exists(key_path()));

  fs::remove(bak());
  write_copy(kf);
  loaded = load_ok(LoadMode::reading);
  EXPECT_TRUE(loaded.from_local_copy);
  EXPECT_THAT(*loaded.notice, StartsWith("There is no encryption key file on this backup drive (" +
                                         key_path().string() +
                                         "), so the copy kept on this computer was used "
                                         "instead. It is now the only copy:"));
}

TEST_F(KeyLoad, LeftoverCompanionsMeanTheKeyFileWentMissing) {
  write_file(bak(), "{");
  for (const char* name : {".tuckvault-key.json.corrupt-20240101T000000Z",
                           ".tuckvault-key.json.corrupt-20230101T000000Z",
                           "..tuckvault-key.json.Ab3dE9", "unrelated.txt"})
    write_file(folder_ / name, "x");
  const std::string start = "This backup folder (" + folder_.string() +
                            ") has no encryption key file that can be read, but it does hold ";
  // Four names match, the `.bak` and the three dotted ones; `unrelated.txt` doesn't. They are
  // sorted by bytes, so `..` comes before `.t` and 2023 before 2024. Three are listed and the
  // fourth is counted as 1 more; the file added next makes five, hence 2 more.
  EXPECT_THAT(
      load_error(LoadMode::reading),
      StartsWith(start + "..tuckvault-key.json.Ab3dE9, .tuckvault-key.json.bak, "
                         ".tuckvault-key.json.corrupt-20230101T000000Z and 1 more like them — a "
                         "name TuckVault only ever writes beside one."));
  write_file(folder_ / ".tuckvault-key.json.corrupt-20250101T000000Z", "x");
  EXPECT_THAT(load_error(LoadMode::reading), HasSubstr("20230101T000000Z and 2 more like them"));
  fs::remove(bak());
  for (const auto& e : fs::directory_iterator(folder_))
    if (e.path().filename() != "unrelated.txt") fs::remove(e.path());
  EXPECT_FALSE(*load_key_file(folder_, LoadMode::reading));
}

TEST_F(KeyLoad, AStaleCopyOfTheSameKeyIsBroughtUpToDateOnlyInWritingMode) {
  const KeyFile old_set = make_key_file();
  const KeyFile new_set = with_extra_slot(old_set);
  write_file(key_path(), text(new_set));
  write_copy(old_set);

  LoadedKeyFile reading = load_ok(LoadMode::reading);
  EXPECT_THAT(*reading.notice, StartsWith(kOutOfDate));
  EXPECT_THAT(*reading.notice, HasSubstr("Unlock this backup once"));
  EXPECT_EQ(read_file(copy()), text(old_set));

  LoadedKeyFile writing = load_ok(LoadMode::writing);
  EXPECT_THAT(*writing.notice, StartsWith(kBroughtUpToDate));
  EXPECT_EQ(read_file(copy()), text(new_set));
  // The first writing load rewrote the copy, so the next one finds both alike and has nothing to
  // report.
  EXPECT_FALSE(load_ok(LoadMode::writing).notice);
}

TEST_F(KeyLoad, ACopyThatCouldNotBeRewrittenIsNotCalledUpToDate) {
  const KeyFile old_set = make_key_file();
  write_file(key_path(), text(with_extra_slot(old_set)));
  write_copy(old_set);
  // Files of more than a few bytes cannot be written while this limit holds: a real write
  // failure, as a full disk would give.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which by default ends the process; once it is ignored,
  // the write fails with EFBIG instead.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // Only the soft limit is lowered. An unprivileged process can't raise a lowered hard limit, so
  // the saved value could not be put back.
  tight.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  state::log::Capture log;
  // The result is kept and checked only after the limit and signal handler are restored, since a
  // failing ASSERT returns at once and would leave both changed for later tests.
  auto loaded = load_key_file(folder_, LoadMode::writing);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_TRUE(loaded && *loaded);
  EXPECT_THAT(*(*loaded)->notice, StartsWith(kOutOfDate));
  EXPECT_EQ(read_file(copy()), text(old_set));
  EXPECT_EQ(log.with_message("could not write this computer's copy of the key file; the backup "
                             "drive's copy is the only one")
                .size(),
            1u);
}

TEST_F(KeyLoad, ACopyOfAnotherKeyIsNeverOverwritten) {
  const KeyFile mine = make_key_file();
  const KeyFile other = make_key_file();
  write_copy(other);
  state::log::Capture log;
  // The save succeeds since the drive's file was written; only this computer's copy is held back,
  // because its key id differs.
  ASSERT_TRUE(save_key_file(folder_, mine));
  EXPECT_EQ(read_file(copy()), text(other));
  auto refused = log.with_message(
      "this computer's copy of the key file is for a different backup in the same folder; it has "
      "been left alone rather than replaced, because it may be the only copy of the key that "
      "opens the files written under it");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("existing"), short_key_id(other.key_id));
  EXPECT_EQ(refused[0].field("writing"), short_key_id(mine.key_id));

  LoadedKeyFile loaded = load_ok(LoadMode::writing);
  EXPECT_EQ(*loaded.notice,
            "This computer also holds an encryption key for this folder, and it is for a "
            "different backup (" +
                short_key_id(other.key_id) + " rather than " + short_key_id(mine.key_id) +
                "). The drive's own key file is the one in use. That usually means this folder "
                "has been set up for encryption more than once; files written under the older key "
                "cannot be opened with the newer one.");
  EXPECT_EQ(read_file(copy()), text(other));
}

TEST_F(KeyLoad, ASaveLeavesNoBakAStepBehind) {
  const KeyFile old_set = make_key_file();
  ASSERT_TRUE(save_key_file(folder_, old_set));
  // A ".bak" that cannot be replaced (a folder in its place) is removed rather than left stale.
  fs::remove(bak());
  // An empty folder can't be replaced by a file of that name, yet it can be removed, which is the
  // path under test.
  fs::create_directory(bak());
  ASSERT_TRUE(save_key_file(folder_, with_extra_slot(old_set)));
  EXPECT_FALSE(fs::exists(bak()));
  EXPECT_EQ(read_file(key_path()), text(with_extra_slot(old_set)));
}

TEST_F(KeyLoad, AMissingCopyIsMadeOnlyFromTheDrivesOwnFileInWritingMode) {
  const KeyFile kf = make_key_file();
  write_file(bak(), text(kf));
  load_ok(LoadMode::writing);  // from the ".bak": a fallback makes no copy
  EXPECT_FALSE(fs::exists(copy()));
  write_file(key_path(), text(kf));
  // has_local_copy describes the state after the load: false here because reading made none, true
  // below because writing just made one.
  EXPECT_FALSE(load_ok(LoadMode::reading).has_local_copy);
  EXPECT_FALSE(fs::exists(copy()));
  LoadedKeyFile loaded = load_ok(LoadMode::writing);
  EXPECT_TRUE(loaded.has_local_copy);
  EXPECT_FALSE(loaded.notice);
  EXPECT_EQ(read_file(copy()), text(kf));
}

TEST_F(KeyLoad, AFallbackIsNeverWrittenOverThisComputersCopy) {
  const KeyFile old_set = make_key_file();
  const KeyFile new_set = with_extra_slot(old_set);
  // The `.bak` has two slots and this computer's copy has one, both under one key id, while the
  // drive's main file can't be parsed.
  write_file(bak(), text(new_set));
  write_file(key_path(), "garbage");
  write_copy(old_set);
  // One of the two is a step behind, and nothing tells which: this computer's copy is used,
  // read only, and neither is written over the other.
  LoadedKeyFile loaded = load_ok(LoadMode::writing);
  EXPECT_TRUE(loaded.from_local_copy);
  EXPECT_EQ(loaded.key_file, old_set);
  EXPECT_THAT(*loaded.notice, HasSubstr("does not match the copy kept on this computer"));
  EXPECT_EQ(read_file(copy()), text(old_set));
  EXPECT_EQ(read_file(bak()), text(new_set));

  // A fallback that agrees with it stands in for the drive's file, with the drive's notices.
  write_copy(new_set);
  loaded = load_ok(LoadMode::writing);
  // Now that the `.bak` and the copy match, the load counts as the drive's and from_local_copy
  // stays false.
  EXPECT_FALSE(loaded.from_local_copy);
  EXPECT_EQ(*loaded.notice, kBakNotice + kPreserved + kCheckDrive);
}

TEST_F(KeyLoad, SaveFailuresOnTheDriveAndOnThisComputer) {
  const KeyFile kf = make_key_file();
  write_file(tmp_ / "a-file", "x");
  auto refused = save_key_file(tmp_ / "a-file", kf);  // a drive that cannot take the file
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The encryption key file could not be written to " +
                                 (tmp_ / "a-file" / KEY_FILE_NAME).string() +
                                 " (Not a directory). Nothing was changed. Check that the drive "
                                 "is connected and not write-protected.");
  // The drive is written first, so a failure there leaves this computer without a copy of a key
  // file that was never saved.
  EXPECT_FALSE(fs::exists(local_key_copy_path(tmp_ / "a-file")));

  fs::create_directories(config_ / "TuckVault");
  // A regular file in the place of `keys` stops the directory from being made. The drive's file is
  // already written by then, so the save still succeeds and only a warning is logged.
  write_file(config_ / "TuckVault" / "keys", "not a folder");
  state::log::Capture log;
  EXPECT_TRUE(save_key_file(folder_, kf));
  EXPECT_EQ(read_file(key_path()), text(kf));
  auto warned = log.with_message(
      "could not create the local key file directory; this computer will have no copy of this "
      "backup's key file");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, state::log::Level::warn);
  EXPECT_EQ(warned[0].target, "tuckvault_lib::keystore");
}

TEST_F(KeyLoad, TheCopysNameFollowsThePathAsWritten) {
  // The name comes from the path's text alone, so these folders needn't exist. Backslashes count
  // as slashes, but a trailing slash or a different case gives another name. Eight bytes of hash
  // give the 16 hex digits of the file name.
  const fs::path same = local_key_copy_path("D:\\Backups\\Photos");
  EXPECT_EQ(local_key_copy_path("D:/Backups/Photos"), same);
  EXPECT_NE(local_key_copy_path("D:/Backups/Photos/"), same);
  EXPECT_NE(local_key_copy_path("d:/backups/photos"), same);
  // First 8 bytes of SHA-256("/mnt/usb/backup") as hex.
  EXPECT_EQ(local_key_copy_path("/mnt/usb/backup").filename(), "fb920bd2d75a1147.json");
  // The lone byte 0xff isn't valid UTF-8 and is replaced by U+FFFD, which is ef bf bd, before
  // hashing; both paths therefore get one name.
  EXPECT_EQ(local_key_copy_path("/mnt/\xff").filename(),
            local_key_copy_path("/mnt/\xef\xbf\xbd").filename());
}

TEST_F(KeyLoad, ForgettingTheCopyReportsWhatHappened) {
  state::log::Capture log;
  EXPECT_EQ(forget_local_key_copy(folder_), ForgetOutcome::none_there);
  write_copy(make_key_file());
  // The copy's own `.bak` is planted to show that forgetting takes only the copy itself.
  write_file(copy().string() + ".bak", "kept");
  EXPECT_EQ(forget_local_key_copy(folder_), ForgetOutcome::removed);
  EXPECT_FALSE(fs::exists(copy()));
  EXPECT_TRUE(fs::exists(copy().string() + ".bak"));
  fs::create_directories(copy() / "x");  // a non-empty folder in its place
  EXPECT_EQ(forget_local_key_copy(folder_), ForgetOutcome::could_not_remove);
  EXPECT_EQ(log.with_message("Removed this computer's copy of a deleted backup's encryption key "
                             "file")
                .size(),
            1u);
  EXPECT_EQ(log.with_message("Could not remove this computer's copy of a deleted backup's "
                             "encryption key file; the folder may still read as an encrypted "
                             "backup")
                .size(),
            1u);
}

TEST_F(KeyLoad, HeldKeyForFolderLooksUpTheFoldersKeyId) {
  const Key32 secret = Key32::random();
  auto made = new_key_file(SlotKind::recovery(), UnlockSecret::secret(secret));
  KeySessions sessions;
  EXPECT_FALSE(held_key_for_folder(folder_, sessions));
  ASSERT_TRUE(save_key_file(folder_, made->key_file));
  fs::remove(bak());
  EXPECT_FALSE(held_key_for_folder(folder_, sessions));
  // Key32 can't be copied, so the session gets a second key built from the same bytes and `made`
  // keeps its own for the comparison.
  sessions.hold_key(made->key_file.key_id, Key32(made->repository_key.bytes()));
  auto held = held_key_for_folder(folder_, sessions);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->same_as(made->repository_key));
  EXPECT_FALSE(fs::exists(bak()));  // looked up in reading mode
}

// Every spelling of one folder waits for the same lock; another folder's lock is its own.
TEST_F(KeyLoad, EverySpellingOfAFolderSharesOneKeyFileLock) {
  const fs::path link = tmp_ / "link";
  fs::create_directory_symlink(folder_, link);
  // The last spelling goes through a folder that doesn't exist, so `gone/..` has to be resolved as
  // text; the symlink has to be followed on disk.
  for (const fs::path& other : {folder_ / ".", fs::path(folder_.string() + "/"), link,
                                tmp_ / "gone" / ".." / folder_.filename()}) {
    std::promise<void> taken;
    std::optional<KeyFileLock> held(lock_key_file(folder_));
    std::thread waiter([&] {
      const KeyFileLock second = lock_key_file(other);
      taken.set_value();
    });
    auto done = taken.get_future();
    // A timeout is the passing result: after 200 ms the thread must still be blocked. The 10
    // seconds below are only an upper bound, as that wait ends once the lock is taken.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << other;
    // Must come before join(), or this thread would wait for one that is itself waiting for the
    // lock held here.
    held.reset();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << other;
    waiter.join();
  }
  fs::create_directories(tmp_ / "another");
  // Still held when the second lock is taken, so the next line shows that the two folders don't
  // share one.
  const KeyFileLock first = lock_key_file(folder_);
  const KeyFileLock second = lock_key_file(tmp_ / "another");  // does not wait
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
