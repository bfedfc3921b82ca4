/*
 * Tests the journal of undo work that backups owe: owe_release adds an entry, read_release_ledger
 * reads them, carry_out_release does the work and settle_release drops the entry by its token.
 * retry_owed_releases runs that cycle for the folder config_folder names, keeping entries that
 * fail and logging the results. The tests use real files in temporary folders and often compare
 * exact text, so a change of layout or wording shows up here. The last test covers the ids, root
 * and clearing of staging folders.
 */
#include "sources/releases.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fixtures.hpp"
#include "sources/staging.hpp"
#include "sources/undo.hpp"
#include "state/logging.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(ReleaseLedger, WritesTheExactForm) {
  TempDir dir;
  const auto folder = dir / "nested" / "cfg";  // created by the first owe
  // A fixed time makes the text predictable: 1700000000500 ms after the epoch is
  // 2023-11-14T22:13:20.500 UTC, which both entries must show with milliseconds and a +00:00
  // offset.
  util::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000500)));
  auto first = owe_release(folder, "job-1", release::RemoveDir{"/s/job-1/src"}, clock);
  ASSERT_TRUE(first) << first.error().text();
  auto second =
      owe_release(folder, "job-1", release::DeleteHaBackup{"http://ha:8123", "b1", ""}, clock);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  // A random (version 4) UUID in lower case. Both entries share job and time, so settling depends
  // on the token alone.
  EXPECT_TRUE(std::regex_match(
      *first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  // Entries stand in the order they were owed, with a fixed order of fields and no newline at the
  // end. The empty source_id is written out, not dropped.
  const std::string expected =
      "{\n  \"owed\": [\n    {\n      \"token\": \"" + *first +
      "\",\n      \"job_id\": \"job-1\",\n      \"at\": \"2023-11-14T22:13:20.500+00:00\",\n"
      "      \"release\": {\n        \"kind\": \"remove_dir\",\n        \"path\": "
      "\"/s/job-1/src\"\n"
      "      }\n    },\n    {\n      \"token\": \"" +
      *second +
      "\",\n      \"job_id\": \"job-1\",\n      \"at\": \"2023-11-14T22:13:20.500+00:00\",\n"
      "      \"release\": {\n        \"kind\": \"delete_ha_backup\",\n        \"url\": "
      "\"http://ha:8123\",\n        \"backup_id\": \"b1\",\n        \"source_id\": \"\"\n      }\n"
      "    }\n  ]\n}";
  EXPECT_EQ(read_file(folder / "releases.json"), expected);
  EXPECT_FALSE(std::filesystem::exists(folder / "releases.json.bak"));

  // Settling the first leaves the second in place; an unknown token rewrites the same entries.
  ASSERT_TRUE(settle_release(folder, *first));
  // A token that is not there counts as success, so settling the same entry twice does no harm.
  ASSERT_TRUE(settle_release(folder, "no-such-token"));
  auto ledger = read_release_ledger(folder);
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->owed.size(), 1u);
  EXPECT_EQ(ledger->owed[0].token, *second);
  ASSERT_TRUE(settle_release(folder, *second));
  EXPECT_EQ(read_file(folder / "releases.json"), "{\n  \"owed\": []\n}");
}

TEST(ReleaseLedger, ReadsBothFormsAndSkipsUnknownKeys) {
  TempDir dir;
  // The first entry uses objects, with keys out of their written order and unknown ones at two
  // levels. The second uses arrays, where position gives the meaning: token, job, time, release.
  // The third puts an object release inside an array entry.
  write_file(dir / "releases.json", R"({"extra": 1, "owed": [
      {"release": {"path": "/x", "kind": "remove_file", "more": [1]}, "at": "t", "job_id": "j", "token": "k1"},
      ["k2", "j", "t", ["delete_ha_backup", "http://h", "b2"]],
      ["k3", "j", "t", {"kind": "unpause", "containers": ["c1", "c2"]}]]})");
  auto ledger = read_release_ledger(dir.path());
  ASSERT_TRUE(ledger) << ledger.error().text();
  ASSERT_EQ(ledger->owed.size(), 3u);
  EXPECT_EQ(ledger->owed[0].release, Release(release::RemoveFile{"/x"}));
  // The array gives only the url and the backup id; the missing source_id reads as empty and is
  // not taken for damage.
  EXPECT_EQ(ledger->owed[1].release, Release(release::DeleteHaBackup{"http://h", "b2", ""}));
  EXPECT_EQ(describe_release(ledger->owed[2].release), "unpause c1, c2");
  EXPECT_EQ(describe_release(release::Unpause{}), "unpause ");
  EXPECT_EQ(describe_release(release::RemoveFile{"/x"}), "remove the temporary file /x");
  EXPECT_EQ(describe_release(release::RemoveDir{"/d"}), "remove the temporary folder /d");
  EXPECT_EQ(describe_release(release::DeleteHaBackup{"u", "b9", "s"}),
            "delete the Home Assistant backup b9");

  // A journal without the owed key and no journal at all both mean that nothing is owed.
  write_file(dir / "releases.json", "{}");
  EXPECT_TRUE(read_release_ledger(dir.path())->owed.empty());
  std::filesystem::remove(dir / "releases.json");
  EXPECT_TRUE(read_release_ledger(dir.path())->owed.empty());
}

TEST(ReleaseLedger, ADamagedJournalIsRefusedAndLeftAsItWas) {
  const std::string entry = R"("token": "k", "job_id": "j", "at": "t")";
  // In order: an unknown kind, no token, no path, no release, the token given twice, the path
  // given twice, a string where a list belongs, and text cut off. Unknown keys are skipped, but a
  // repeated known key is refused, as nothing tells which value counts.
  const std::vector<std::string> damaged{
      R"({"owed": [{)" + entry + R"(, "release": {"kind": "reboot"}}]})",
      R"({"owed": [{"job_id": "j", "at": "t", "release": {"kind": "remove_dir", "path": "/p"}}]})",
      R"({"owed": [{)" + entry + R"(, "release": {"kind": "remove_dir"}}]})",
      R"({"owed": [{)" + entry + R"(}]})",
      R"({"owed": [{)" + entry +
          R"(, "token": "k2", "release": {"kind": "remove_dir", "path": "/p"}}]})",
      R"({"owed": [{)" + entry +
          R"(, "release": {"kind": "remove_dir", "path": "/p", "path": "/q"}}]})",
      R"({"owed": [{)" + entry + R"(, "release": {"kind": "unpause", "containers": "c"}}]})",
      R"({"owed": [)",
  };
  for (const std::string& text : damaged) {
    TempDir dir;
    write_file(dir / "releases.json", text);
    // A good ".bak" is no way round it.
    write_file(dir / "releases.json.bak", R"({"owed": []})");
    const std::string sentence = "The record of what earlier backups still have to undo (" +
                                 (dir / "releases.json").string() +
                                 ") was damaged, so it cannot say whether something is still "
                                 "paused. It has been kept as it was.";
    // Adding an entry means writing the file anew, which would lose whatever the damaged text can
    // still tell, so owing is refused as well as settling.
    auto owed = owe_release(dir.path(), "j", release::RemoveDir{"/p"});
    ASSERT_FALSE(owed) << text;
    EXPECT_EQ(owed.error().text(), sentence) << text;
    EXPECT_EQ(settle_release(dir.path(), "k").error().text(), sentence);
    EXPECT_EQ(read_file(dir / "releases.json"), text);
    EXPECT_EQ(read_file(dir / "releases.json.bak"), R"({"owed": []})");
  }
}

TEST(ReleaseLedger, APathThatIsNotUtf8KeepsItsBytes) {
  TempDir dir;
  // The byte E9 is no valid UTF-8 in this place, yet Linux allows it in a file name.
  const std::string path = (dir / "caf\xE9").string();
  ASSERT_TRUE(owe_release(dir.path(), "j", release::RemoveDir{path}));
  const std::string text = read_file(dir / "releases.json");
  // The readable path shows the replacement character U+FFFD (EF BF BD) for the bad byte. That
  // cannot be turned back, so path_bytes stands beside it and the ledger read below gives the
  // original bytes.
  EXPECT_NE(text.find("\"path\": \"" + (dir / "caf\xEF\xBF\xBD").string() + "\""),
            std::string::npos);
  EXPECT_NE(text.find("\"path_bytes\": \""), std::string::npos);
  auto ledger = read_release_ledger(dir.path());
  ASSERT_TRUE(ledger) << ledger.error().text();
  EXPECT_EQ(ledger->owed.at(0).release, Release(release::RemoveDir{path}));
}

TEST(CarryOutRelease, GoneCountsAsDoneAndOtherErrorsAreTold) {
  TempDir dir;
  std::filesystem::create_directories(dir / "stage" / "sub");
  write_file(dir / "stage" / "sub" / "f", "x");
  write_file(dir / "file", "x");
  EXPECT_TRUE(carry_out_release(release::RemoveDir{(dir / "stage").string()}));
  EXPECT_FALSE(std::filesystem::exists(dir / "stage"));
  // The second try finds nothing and still succeeds. A crash between carrying out a release and
  // settling it leads to a repeat, which must not fail for ever.
  EXPECT_TRUE(carry_out_release(release::RemoveDir{(dir / "stage").string()}));
  EXPECT_TRUE(carry_out_release(release::RemoveFile{(dir / "file").string()}));
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  EXPECT_TRUE(carry_out_release(release::RemoveFile{(dir / "file").string()}));
  std::filesystem::create_directories(dir / "folder");
  // RemoveFile does not fall back to removing a folder, even an empty one. Error 21 is EISDIR on
  // Linux.
  auto not_a_file = carry_out_release(release::RemoveFile{(dir / "folder").string()});
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().text(), "Is a directory (os error 21)");
  // Without a Home Assistant connection the entry is never taken as done.
  EXPECT_FALSE(carry_out_release(release::DeleteHaBackup{"http://h", "b", "s"}));
}

TEST(RetryOwedReleases, CarriesOutKeepsWhatFailsAndLogs) {
  TempDir dir;
  // retry_owed_releases takes no folder argument; this variable is what points it at the temporary
  // folder.
  ScopedEnv config("TUCKVAULT_CONFIG_DIR", dir.path().string());
  const auto folder = config_folder();
  EXPECT_EQ(folder, dir / "TuckVault");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "c");
  ASSERT_TRUE(owe_release(folder, "j", release::RemoveDir{(dir / "a").string()}));
  // The entry that fails stands between two that succeed, so the test also shows that one failure
  // does not hold up those after it.
  auto second = owe_release(folder, "j", release::DeleteHaBackup{"http://h", "b7", ""});
  ASSERT_TRUE(owe_release(folder, "j", release::RemoveDir{(dir / "c").string()}));
  const Owed kept = read_release_ledger(folder)->owed[1];

  state::log::Capture log;
  retry_owed_releases();
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  auto ledger = read_release_ledger(folder);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->owed, std::vector<Owed>{kept});  // unchanged: token, job and time

  auto done =
      log.with_message("An earlier backup did not finish undoing what it changed; done now");
  // One line for each removed folder, at warning level even though the undo worked: the earlier
  // backup had not finished.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].field("release"), "remove the temporary folder " + (dir / "a").string());
  EXPECT_EQ(done[0].level, state::log::Level::warn);
  auto failed = log.with_message("An earlier backup left something that could not be undone");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].field("release")->starts_with("delete the Home Assistant backup b7: "));
  EXPECT_TRUE(log.with_message("Could not check what earlier backups still have to undo").empty());
}

TEST(RetryOwedReleases, WritesAnEmptyJournalAndReportsADamagedOne) {
  TempDir dir;
  ScopedEnv config("TUCKVAULT_CONFIG_DIR", dir.path().string());
  {
    // With no journal the retry logs nothing, but it still makes the folder and writes an empty
    // list.
    state::log::Capture log;
    retry_owed_releases();
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(read_file(dir / "TuckVault" / "releases.json"), "{\n  \"owed\": []\n}");
  }
  // This is valid JSON of the wrong shape: a number where the list belongs counts as damage, just
  // as cut-off text does.
  write_file(dir / "TuckVault" / "releases.json", "{\"owed\": 3}");
  state::log::Capture log;
  retry_owed_releases();
  auto problem = log.with_message("Could not check what earlier backups still have to undo");
  ASSERT_EQ(problem.size(), 1u);
  EXPECT_TRUE(
      problem[0].field("problem")->ends_with("was damaged, so it cannot say whether "
                                             "something is still paused. It has been "
                                             "kept as it was."));
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(read_file(dir / "TuckVault" / "releases.json"), "{\"owed\": 3}");
}

TEST(StagingArea, IdsRootAndReset) {
  EXPECT_TRUE(is_safe_id(std::string(64, 'a')));
  EXPECT_TRUE(is_safe_id("Job_1-x"));
  // Ids become folder names, so a dot is refused anywhere, which also rules out "..". The limit is
  // 64 characters: 64 passed above, 65 fails here.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a.b"),
                                 std::string("a b"), std::string("\xC3\xA9"), std::string("..")})
    EXPECT_FALSE(is_safe_id(bad)) << bad;
  EXPECT_EQ(staging_folder("/r", "job", "a.b").error().text(),
            "This job or source has an id TuckVault will not use as a folder name. Remove the "
            "source and add it again.");
  EXPECT_EQ(*staging_folder("/r", "job", "src"), std::filesystem::path("/r/job/src"));

  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
    EXPECT_EQ(staging_root(), dir / "data" / "TuckVault" / "staging");
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the default
    // below HOME is used.
    ScopedEnv xdg("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(staging_root(), dir / "home" / ".local" / "share" / "TuckVault" / "staging");
  }

  const auto folder = dir / "s" / "job" / "src";
  ASSERT_TRUE(reset_staging_folder(folder));  // missing: simply made
  write_file(folder / "left-over", "x");
  // What an earlier run left must go, or it would be backed up along with the new files.
  ASSERT_TRUE(reset_staging_folder(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  write_file(dir / "file", "x");
  // The parent is a plain file, so the folder cannot be made. A missing folder is fine, but this
  // is a different error (20, ENOTDIR) and must be told.
  auto blocked = reset_staging_folder(dir / "file" / "src");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Could not clear " + (dir / "file" / "src").string() +
                                        ": Not a directory (os error 20)");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
