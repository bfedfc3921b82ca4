/*
 * Checks the questions asked before a backup copies anything: whether the encryption settings fit
 * together, whether the folder's layout would change, whether its drive is mounted and whether it
 * holds copies made with another key. Each check answers with an optional text, where no value
 * means no objection, so the tests compare wording as well as presence. The probe tests work on
 * really encrypted files, while the mount tests use a made-up table. The last test follows a
 * failure into the outcome slot of a larger run.
 */
#include "backup/preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/fixtures.hpp"
#include "backup/run_context.hpp"
#include "crypto/filecrypt.hpp"
#include "crypto/keysessions.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::write_file;

// The id is derived from the key itself, so equal fills give equal ids and the probe tests can
// compare them.
HeldKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  HeldKey k{crypto::Key32(bytes), {}};
  k.id = crypto::derive_key_id(k.key);
  return k;
}

settings::CloudDestination cloud(std::string name, bool enabled) {
  settings::CloudDestination d;
  d.name = std::move(name);
  d.enabled = enabled;
  return d;
}

// Cuts a refusal to its beginning so that tests need not repeat the whole text. A missing refusal
// becomes "(none)", which shows up in a failed comparison instead of an empty optional being read.
std::string starts(const std::optional<std::string>& text, std::size_t n = 60) {
  return text ? text->substr(0, n) : "(none)";
}

TEST(EncryptionPreflight, FirstRuleThatAppliesAnswers) {
  struct Case {
    const char* what;
    bool encrypt, hide, compress, key_held;
    std::vector<settings::CloudDestination> clouds;
    std::string begins;  // empty: no refusal
  };
  // Cases that break several rules at once pin their order: hidden names without encryption come
  // before the compression and cloud rules, and a missing key before the cloud rule. The flags
  // stand in the order encrypt, hide, compress, key_held.
  const std::vector<Case> cases = {
      {"hidden, plain, compressed, cloud: encryption missing first",
       false,
       true,
       true,
       false,
       {cloud("C", true)},
       "This backup is set to hide its file names, but it is not encrypted."},
      {"encrypted with key, hidden, cloud: the encryption rule first",
       true,
       true,
       false,
       true,
       {cloud("C", true)},
       "This backup is set to be encrypted, and it also copies to C."},
      {"encrypted without key, cloud",
       true,
       false,
       false,
       false,
       {cloud("C", true)},
       "This backup is set to be encrypted and TuckVault is not holding the key for it, so "
       "nothing was copied."},
      {"hidden and compressed",
       true,
       true,
       true,
       true,
       {},
       "This backup is set to hide its file names and to compress its files."},
      {"hidden with a cloud copy",
       true,
       true,
       false,
       true,
       {cloud("C", false), cloud("D", true)},
       "This backup is set to be encrypted, and it also copies to D."},
      {"disabled destinations are never named", true, false, false, true, {cloud("C", false)}, ""},
      {"nothing asked", false, false, true, false, {cloud("C", true)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BackupRun run;
    run.encryption_enabled = c.encrypt;
    run.name_encryption = c.hide;
    run.compression = c.compress;
    run.cloud_destinations = c.clouds;
    if (c.key_held) run.key = key_of(1);
    auto got = encryption_preflight(run);
    // The text is streamed only when the expectation fails, and got then holds a refusal, so *got
    // is not read while empty.
    if (c.begins.empty())
      EXPECT_FALSE(got) << *got;
    else
      EXPECT_EQ(starts(got, c.begins.size()), c.begins);
  }
}

TEST(EncryptionPreflight, KeyProblemIsPassedOnWhateverTheSettings) {
  BackupRun run;
  run.key = KeyProblem{"The key file could not be read."};
  EXPECT_EQ(encryption_preflight(run), "The key file could not be read.");
}

TEST(CloudRefusals, NameEveryEnabledDestinationJoinedByAnd) {
  std::vector<settings::CloudDestination> clouds = {cloud("Photos", true), cloud("Off", false),
                                                    cloud("Work", true), cloud("Archive", true)};
  auto text = encryption_and_cloud_refusal(true, clouds);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("also copies to Photos and Work and Archive. TuckVault"), std::string::npos);
  // Called directly, because in encryption_preflight the encryption rule already answers for an
  // encrypted run with a cloud copy.
  auto hidden = name_encryption_refusal(true, true, false, clouds);
  ASSERT_TRUE(hidden);
  EXPECT_NE(hidden->find("also copies to Photos and Work and Archive. TuckVault"),
            std::string::npos);
}

// The first flag is what the run asks for, the second what the folder already is. Equal flags
// pass; differing ones are refused in both directions, each with its own text. The first call
// differs too, but passes because its third flag is true.
TEST(AddOnlyLayout, RefusesAChangeOfAnExistingFolder) {
  EXPECT_FALSE(add_only_layout_refusal(true, false, true));
  EXPECT_FALSE(add_only_layout_refusal(true, true, false));
  EXPECT_FALSE(add_only_layout_refusal(false, false, false));
  EXPECT_EQ(starts(add_only_layout_refusal(false, true, false)),
            starts("This backup folder is an add-only folder: TuckVault has promised never"));
  EXPECT_EQ(starts(add_only_layout_refusal(true, false, false)),
            starts("This backup folder is an ordinary one: TuckVault has been replacing files"));
}

// Only the mounts matter here: none of these folders exists on the machine running the test.
TEST(UnmountedDrive, AFolderUnderAMountRootNeedsItsDriveMountedThere) {
  const std::vector<platform::DeviceMount> mounts = {{"/", "/dev/sda1"},
                                                     {"/run", "tmpfs"},
                                                     {"/media/me/Stick", "/dev/sdb1"},
                                                     {"/home", "/dev/sda2"}};
  std::vector<platform::DeviceMount> with_mnt = mounts;
  with_mnt.push_back({"/mnt", "/dev/sdc1"});
  // The nearest mount decides: /media/me/Stick covers its Backups, but for /media/me/Gone only /
  // is left. Names match by whole parts, so /mntx is not under /mnt, and ".." is resolved, which
  // turns the last case into /media/me/Gone.
  struct Case {
    const char* folder;
    const std::vector<platform::DeviceMount>* mounts;
    bool refused;
  } cases[] = {
      {"/media/me/Stick/Backups", &mounts, false},
      {"/media/me/Stick", &mounts, false},
      {"/media/me/Gone/Backups", &mounts, true},  // the empty mount point on the system disk
      {"/media/me", &mounts, true},
      {"/run/media/me/Stick/Backups", &mounts, true},  // on /run's tmpfs, not on a drive
      {"/mnt/usb", &mounts, true},
      {"/mnt/usb/", &mounts, true},
      {"/mnt/usb/Backups", &with_mnt, false},  // /mnt is itself a drive's mount point
      {"/mnt", &mounts, false},
      {"/mntx/Backups", &mounts, false},
      {"/home/me/Backups", &mounts, false},
      {"/media/me/Stick/../Gone", &mounts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto refusal = unmounted_drive_refusal(c.folder, *c.mounts);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) EXPECT_EQ(*refusal, drive_not_available_text(c.folder));
  }
}

class ProbeTest : public testing::TempDirTest {
 protected:
  // An encrypted copy of `name` under `key`, recorded as encrypted with `recorded_id`.
  void add(const std::string& name, const HeldKey& key, const std::string& recorded_id) {
    write_file(dir() / "src", "x");
    ASSERT_TRUE(
        crypto::encrypt_file(dir() / "src", dir() / (name + ".enc"), key.key, key.id, name));
    store::ManifestEntry e;
    e.stored = name + ".enc";
    // The recorded id is independent of the key really used, so a record can claim one key while
    // the file is under another. The probe has to go by the file.
    e.enc = recorded_id;
    record[name] = e;
  }
  store::ManifestEntries record;
  const HeldKey held = key_of(1);
  const HeldKey other = key_of(2);
};

TEST_F(ProbeTest, FindsACopyUnderAnotherKey) {
  add("a.txt", other, crypto::key_id_hex(other.id));
  auto text = probe_foreign_key_files(dir(), record, &held);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("different key (" + crypto::short_key_id(other.id) +
                       ") from the one TuckVault is holding for it (" +
                       crypto::short_key_id(held.id) + ")."),
            std::string::npos);
  // Without a held key there is nothing to compare with, so the same folder gives no answer.
  EXPECT_FALSE(probe_foreign_key_files(dir(), record, nullptr));
}

TEST_F(ProbeTest, ProbesOnlyTheFirst32CandidatesByPath) {
  char name[16];
  // Two digits keep path order equal to number order. f01 to f32 are under the held key, so the
  // foreign f33 lies just past the limit and goes unnoticed.
  for (int i = 1; i <= 40; ++i) {
    std::snprintf(name, sizeof name, "f%02d", i);
    // Every entry claims another key; only the 33rd file really has one.
    add(name, i == 33 ? other : held, std::string(32, 'f'));
  }
  EXPECT_FALSE(probe_foreign_key_files(dir(), record, &held));
  // With f33 gone, only f05, now under the other key and within the first 32, can make the second
  // probe answer.
  fs::remove(dir() / "f33.enc");
  add("f05", other, std::string(32, 'f'));
  EXPECT_TRUE(probe_foreign_key_files(dir(), record, &held));
}

TEST_F(ProbeTest, MissingOrPlainCandidatesTellNothing) {
  add("a.txt", other, crypto::key_id_hex(other.id));
  fs::remove(dir() / "a.txt.enc");
  write_file(dir() / "b.txt.enc", "plain bytes, not a container at all, long enough");
  record["b.txt"] = record["a.txt"];
  record["b.txt"].stored = "b.txt.enc";
  // All three entries record the other key's id. a.txt has lost its file, b.txt.enc is not an
  // encrypted file, and this one, without a stored name, points outside the folder by its own
  // path. None may count as a sign of a foreign key.
  record["../escape"] = record["a.txt"];
  record["../escape"].stored = std::nullopt;
  EXPECT_FALSE(probe_foreign_key_files(dir(), record, &held));
}

TEST(FailRun, OneSourceOfALargerRunOnlyFillsItsSlot) {
  std::vector<std::pair<std::string, std::string>> events;
  state::OperationContext ctx;
  RunServices services;
  // The callback receives views, so the text is copied into strings that outlive the call.
  ctx.events = [&](std::string_view e, std::string_view p) { events.emplace_back(e, p); };
  state::NotificationPolicy policy;
  services.notification_policy = &policy;

  BackupRun part;
  part.job_id = "j";
  part.job_name = "Job";
  part.part_of = new_run_handle("db");
  // With part_of set, fail_run hands the message back and leaves the failure in the handle's slot
  // for take_outcome, without sending an event of its own.
  EXPECT_EQ(fail_run(ctx, services, "run", part, util::now_instant(), "No way."), "No way.");
  EXPECT_TRUE(events.empty());
  auto outcome = take_outcome(*part.part_of);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "failed");
  EXPECT_EQ(outcome->errors_count, 1u);
  EXPECT_EQ(outcome->error_messages, std::vector<std::string>{"No way."});
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
