/*
 * Checks which runs may hold a job and its backup folder at the same time, and the sentence a
 * refused run gets. The claims of a test share one BackupState, so what a new claim meets depends
 * on the claims still alive. A granted claim is an entry in the state's runs; destroying the claim
 * removes the entry and raises the wake signal. The tests therefore steer the rules through
 * scopes, moves and temporaries. Two matrices cover a job against itself and two jobs on one
 * folder, and the rest cover folder keys, logging, ids, exceptions and the update mark.
 */
#include "runs/claims.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "state/logging.hpp"

namespace tuckvault::runs {
namespace {
namespace TUCKVAULT_THIS_FILE {

// In the tables below the first of a pair is the claim already held and the second the one asked
// for, so {R, B} is a backup requested during a restore.
constexpr ClaimKind B = ClaimKind::Backup, R = ClaimKind::Restore, V = ClaimKind::Verify,
                    D = ClaimKind::Delete;

class ClaimsTest : public ::testing::Test {
 protected:
  ClaimsTest()
      : wake(std::make_shared<WakeSignal>()),
        state(std::make_shared<BackupState>(wake)) {}

  // Job "a" is named Photos and any other id Music, so a refusal quoting Photos names the holder
  // when "b" asks. Passing nullopt claims without a folder, while leaving the argument out claims
  // /mnt/B.
  std::expected<FolderClaim, std::string> claim(ClaimKind kind, std::string_view job,
                                                std::optional<std::string_view> folder = "/mnt/B") {
    return claim_folder(state, kind, job, job == "a" ? "Photos" : "Music", folder, {});
  }
  std::size_t registered() { return state->lock()->runs.size(); }

  boost::asio::io_context io;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<BackupState> state;
};

// A check runs beside a backup or a restore of its job in either order, but excludes a delete and
// a second check. The other pairs are refused, and only a backup asked for during a restore gets a
// sentence of its own.
TEST_F(ClaimsTest, SameJobMatrixWithItsSentences) {
  const std::string restoring =
      "busy: \"Photos\" is being restored right now. Backing it up would copy a half-restored "
      "folder over the backup it is being restored from.";
  auto cannot = [](std::string verb, std::string state) {
    return "busy: cannot " + verb + " \"Photos\" right now \u2014 it is already " + state + ".";
  };
  const struct {
    ClaimKind held, wanted;
    std::optional<std::string> refusal;  // none: granted
  } cases[] = {
      {B, B, cannot("back up", "backing up")},
      {R, B, restoring},
      {V, B, std::nullopt},
      {D, B, cannot("back up", "being deleted")},
      {B, R, cannot("restore", "backing up")},
      {R, R, cannot("restore", "being restored")},
      {V, R, std::nullopt},
      {D, R, cannot("restore", "being deleted")},
      {B, V, std::nullopt},
      {R, V, std::nullopt},
      {V, V, cannot("check", "being checked")},
      {D, V, cannot("check", "being deleted")},
      {B, D, cannot("delete", "backing up")},
      {R, D, cannot("delete", "being restored")},
      {V, D, cannot("delete", "being checked")},
      {D, D, cannot("delete", "being deleted")},
  };
  // Both claims die at the end of each pass, which lets the next row claim job "a" afresh and
  // brings the final count to zero.
  for (const auto& c : cases) {
    const std::string label = std::string(claim_kind_log_name(c.held)) + " then " +
                              std::string(claim_kind_log_name(c.wanted));
    auto held = claim(c.held, "a");
    ASSERT_TRUE(held) << label;
    // The same job is refused whatever folder the new claim names.
    auto wanted = claim(c.wanted, "a", "/elsewhere");
    if (c.refusal) {
      ASSERT_FALSE(wanted) << label;
      EXPECT_EQ(wanted.error(), *c.refusal) << label;
    } else {
      EXPECT_TRUE(wanted) << label;
    }
  }
  EXPECT_EQ(registered(), 0u);
}

// The phrase follows the held kind, but the reason depends on both kinds. A requested restore gets
// half_copied; a requested backup or delete gets under_restore if a restore holds the folder and
// corrupt otherwise. Two restores may share a folder, and a requested check is granted beside each
// of the other kinds.
TEST_F(ClaimsTest, OtherJobOnTheSameFolderMatrix) {
  const std::string corrupt =
      "Two jobs changing one folder at once would corrupt the file list they share.";
  const std::string under_restore =
      "Changing it now would take files out from under a restore that is putting them back.";
  const std::string half_copied =
      "Restoring out of a folder that is being changed underneath would put half-copied files "
      "back.";
  auto busy = [](std::string phrase, const std::string& reason) {
    return "busy: \"Photos\" is " + phrase + " the same folder. " + reason;
  };
  const struct {
    ClaimKind held, wanted;
    std::optional<std::string> refusal;
  } cases[] = {
      {B, B, busy("backing up into", corrupt)},
      {R, B, busy("being restored out of", under_restore)},
      {D, B, busy("having its contents deleted in", corrupt)},
      {B, R, busy("backing up into", half_copied)},
      {R, R, std::nullopt},
      {D, R, busy("having its contents deleted in", half_copied)},
      {B, D, busy("backing up into", corrupt)},
      {R, D, busy("being restored out of", under_restore)},
      {D, D, busy("having its contents deleted in", corrupt)},
      {B, V, std::nullopt},
      {R, V, std::nullopt},
      {D, V, std::nullopt},
      {V, B, std::nullopt},  // a check holds no folder
  };
  for (const auto& c : cases) {
    const std::string label = std::string(claim_kind_log_name(c.held)) + " then " +
                              std::string(claim_kind_log_name(c.wanted));
    // The two spellings differ in slashes, case and the trailing separator, so a refusal also
    // proves that claims compare folder keys and not the raw text.
    auto held = claim(c.held, "a", "C:\\Users\\Me\\MNT\\B");
    ASSERT_TRUE(held) << label;
    auto wanted = claim(c.wanted, "b", "c:/users/me/mnt/b/");
    if (c.refusal) {
      ASSERT_FALSE(wanted) << label;
      EXPECT_EQ(wanted.error(), *c.refusal) << label;
    } else {
      EXPECT_TRUE(wanted) << label;
    }
  }
}

TEST_F(ClaimsTest, FolderKeysCompareSlashesAndCaseAway) {
  EXPECT_EQ(folder_key("/mnt/B/"), folder_key("/mnt/B"));
  EXPECT_EQ(folder_key("/MNT/Ä\\"), "/mnt/ä");
  EXPECT_NE(folder_key("/mnt/B"), folder_key("/mnt/C"));
  auto a = claim(B, "a", "/mnt/B/");
  ASSERT_TRUE(a);
  EXPECT_FALSE(claim(B, "b", "/mnt/B"));
  // A blank folder, or none, never collides with another job.
  EXPECT_TRUE(claim(B, "b", "  "));
  // The blank-folder claim above was a temporary, freed at the end of its statement. Were it still
  // held, this delete of the same job would be refused.
  EXPECT_TRUE(claim(D, "b", std::nullopt));
}

TEST_F(ClaimsTest, ARefusalRegistersNothingAndIsLogged) {
  auto a = claim(B, "a");
  state::log::Capture logs;
  std::stop_source cancel;
  auto b = claim_folder(state, D, "b", "Music", "/mnt/B", cancel);
  ASSERT_FALSE(b);
  // The one entry belongs to a. A refused caller receives no FolderClaim, so an entry left behind
  // for it would have no owner to remove it.
  EXPECT_EQ(registered(), 1u);
  auto refused = logs.with_message("Refused to start a run");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("job_id"), "b");
  EXPECT_EQ(refused[0].field("kind"), "Delete");
  EXPECT_EQ(refused[0].field("reason"), b.error());
}

TEST_F(ClaimsTest, IdsRiseAndAFreedClaimWakesAfterItsEntryIsGone) {
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    // Each pass frees its claim before the next one asks, so the same job is granted three times,
    // and the ids still rise instead of being reused.
    auto c = claim(B, "a");
    ASSERT_TRUE(c);
    EXPECT_GT(c->id(), last);
    last = c->id();
  }
  EXPECT_EQ(registered(), 0u);

  auto c = claim(B, "a");
  // Clears the wakes left by the claims freed in the loop; otherwise the check after the move
  // would pick up one of those.
  wake->take_pending();
  FolderClaim moved = std::move(*c);
  EXPECT_FALSE(wake->take_pending());  // moving is not freeing
  { [[maybe_unused]] auto gone = std::move(moved); }
  EXPECT_TRUE(wake->take_pending());
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ClaimsTest, AClaimIsFreedWhenItsRunThrowsAndTheLockStaysUsable) {
  try {
    // Declaration order matters: unwinding drops the registry guard first and then the claim,
    // which has to reach the same registry to remove its entry.
    auto c = claim(B, "a");
    auto registry = state->lock();  // a holder that fails inside the lock poisons it
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The capture starts after the unwinding, so the message found below comes from a later lock and
  // not from the freeing of c.
  state::log::Capture logs;
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(claim(B, "a"));
  EXPECT_FALSE(
      logs.with_message("Backup state lock was poisoned by an earlier panic; recovering").empty());
}

// The exclusion works both ways: a live claim, even a check, keeps the mark from being taken, and
// a live mark refuses all four kinds as well as a second mark.
TEST_F(ClaimsTest, AnUpdateInstallRefusesEveryClaimUntilItsMarkIsDropped) {
  {
    auto running = claim(V, "a");
    EXPECT_FALSE(mark_update_in_progress(state));
  }
  auto mark = mark_update_in_progress(state);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(mark_update_in_progress(state));
  for (ClaimKind kind : {B, R, V, D}) {
    auto c = claim(kind, "a");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(),
              "busy: TuckVault is installing an update, which restarts it. Backups will start "
              "again once it has.");
  }
  mark.reset();
  EXPECT_TRUE(claim(B, "a"));
}

TEST_F(ClaimsTest, TheCheckClaimOfAJobHoldsNoFolder) {
  settings::BackupJob job;
  job.id = "a";
  job.name = "Photos";
  job.destination_path = "/mnt/B";
  auto check = claim_folder_for_check(state, job, {});
  ASSERT_TRUE(check);
  // Declared after check so that it is destroyed first: freeing the claim removes an entry from
  // the registry that this guard has locked.
  auto registry = state->lock();
  const RunEntry& entry = registry->runs.at(check->id());
  EXPECT_EQ(entry.kind, V);
  EXPECT_EQ(entry.job_name, "Photos");
  // Without a folder key the entry cannot collide with another job's claim on /mnt/B, although the
  // job has that destination.
  EXPECT_FALSE(entry.folder_key);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::runs
