/*
 * Pins down how the history of past checks is kept in checks.json: its text form, adding,
 * forgetting and listing records, and what happens when the file is damaged or cannot be read. The
 * document tests work on text and values alone. The fixture points TUCKVAULT_CONFIG_DIR at a
 * temporary folder, so its tests start without a file and either plant one or let add_check_record
 * create it. Both changes and listings can fall back to the ".bak" copy of a damaged file, but a
 * listing leaves the file as it is, and a file that exists but cannot be read refuses changes.
 */
#include "restore/checks.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "state/logging.hpp"
#include "state/persist.hpp"
#include "state/temp_dir.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::read_file;
using state::testing::write_file;

// Without an id the record keeps the one make_check_record generates, which differs from call to
// call. Tests that compare ids pass their own.
CheckRecord checksums_record(std::string job, std::string started_at, std::string id = "") {
  state::VerificationResult result;
  result.total = 1;
  result.verified_ok = 1;
  CheckRecord r = make_check_record(std::move(job), std::move(started_at), kTriggerManual, result);
  if (!id.empty()) r.id = std::move(id);
  return r;
}

// A failure is reported with its reason and the test goes on with empty text, so a caller never
// reads the value of a failed result.
std::string document_text(const ChecksFile& file) {
  auto text = serialize_checks_file(file);
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

std::vector<std::string> ids_of(const std::vector<CheckRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

class ChecksFileTest : public ::testing::Test {
 protected:
  // Parses checks.json strictly, without the fallback to the ".bak" copy that the listings have,
  // so a test sees what the file itself holds.
  ChecksFile on_disk() {
    auto file = parse_checks_file(read_file(path));
    EXPECT_TRUE(file) << file.error();
    return file.value_or(ChecksFile{});
  }

  // The order of these three members matters: the variable needs the folder's path, and
  // checks_file_path reads the variable. Destruction runs backwards, so the environment is
  // restored before the folder goes.
  state::testing::TempDir dir;
  state::testing::ScopedEnv env{"TUCKVAULT_CONFIG_DIR", dir.path().c_str()};
  fs::path path = checks_file_path().value();
};

TEST(ChecksDocument, ReadsByItsRules) {
  // An object left open on purpose: each case adds its own remaining fields and the closing brace.
  const std::string record =
      R"({"id":"i","jobId":"j","startedAt":"t","durationSecs":2,"trigger":"manual",)"
      R"("kind":"checksums",)";
  // Reading is lenient about a higher version, a result that is null and fields it does not know.
  // It is strict about missing or repeated fields, unknown variants, a negative version and
  // anything after the document.
  const struct {
    std::string text;
    const char* error_part;  // empty: reads
  } cases[] = {
      {R"({"version":7,"records":[]})", ""},
      {R"({"version":1,"records":[)" + record + R"("checksums":null,"foundAProblem":false}]})", ""},
      {R"({"version":1,"records":[)" + record + R"("note":{"x":1},"foundAProblem":false}]})", ""},
      {R"({"version":1,"records":[)" + record + R"("checksums":{}}]})", "missing field `total`"},
      {R"({"version":1,"records":[)" + record + R"("restore":null}]})",
       "missing field `foundAProblem`"},
      {R"({"version":1,"records":[)" + record +
           R"("restore":{"tried":[],"nothingToTry":[{"stratum":"Oldest","why":"w"}],)"
           R"("scratchCleaned":true,"durationSecs":0},"foundAProblem":false}]})",
       "unknown variant `Oldest`"},
      {R"({"version":1,"records":[)" + record + R"("foundAProblem":false,"jobId":"k"}]})",
       "duplicate field `jobId`"},
      {R"({"version":-1,"records":[]})", "expected u32"},
      {R"({"records":[]})", "missing field `version`"},
      {R"({"version":1,"records":[]} trailing)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto file = parse_checks_file(c.text);
    // An empty string starts with its terminating zero, so this tests whether an error is expected
    // at all.
    if (*c.error_part) {
      ASSERT_FALSE(file) << c.text;
      EXPECT_NE(file.error().find(c.error_part), std::string::npos) << file.error();
      EXPECT_NE(file.error().find(" at line 1 column "), std::string::npos) << file.error();
    } else {
      EXPECT_TRUE(file) << c.text << ": " << file.error();
    }
  }
}

TEST(ChecksDocument, IsWrittenIndentedWithAbsentResultsLeftOut) {
  ChecksFile file;
  // Not the version a new file starts with, so the writer is seen to keep what it was given.
  file.version = 7;
  CheckRecord r;
  r.id = "i";
  r.job_id = "j";
  r.started_at = "2025-01-02T03:04:05+00:00";
  r.duration_secs = 4;
  r.trigger = "manual";
  r.kind = "restore";
  r.restore =
      state::Proof{{{"a", {state::Stratum::oldest}, 3, state::verdict::CopiedBack{}}}, {}, true, 4};
  file.records.push_back(r);
  // The absent checksums result leaves no key at all, while the empty list of gaps is still
  // written as []. The text ends at the closing brace with no line break after it.
  EXPECT_EQ(document_text(file),
            "{\n"
            "  \"version\": 7,\n"
            "  \"records\": [\n"
            "    {\n"
            "      \"id\": \"i\",\n"
            "      \"jobId\": \"j\",\n"
            "      \"startedAt\": \"2025-01-02T03:04:05+00:00\",\n"
            "      \"durationSecs\": 4,\n"
            "      \"trigger\": \"manual\",\n"
            "      \"kind\": \"restore\",\n"
            "      \"restore\": {\n"
            "        \"tried\": [\n"
            "          {\n"
            "            \"key\": \"a\",\n"
            "            \"covers\": [\n"
            "              \"oldest\"\n"
            "            ],\n"
            "            \"bytes\": 3,\n"
            "            \"verdict\": {\n"
            "              \"kind\": \"copiedBack\"\n"
            "            }\n"
            "          }\n"
            "        ],\n"
            "        \"nothingToTry\": [],\n"
            "        \"scratchCleaned\": true,\n"
            "        \"durationSecs\": 4\n"
            "      },\n"
            "      \"foundAProblem\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = parse_checks_file(document_text(file));
  ASSERT_TRUE(back) << back.error();
  // The left-out checksums field reads back as absent, so the round trip gives an equal value.
  EXPECT_EQ(*back, file);
}

TEST(ChecksDocument, NewRecordsCarryTheirResultAndVerdictOnIt) {
  state::VerificationResult result;
  // A single missing file, with nothing else counted, is enough to set found_a_problem on the
  // record.
  result.missing = 1;
  result.duration_secs = 12;
  CheckRecord a = make_check_record("job", "2025-01-02T03:04:05+00:00", kTriggerScheduled, result);
  EXPECT_EQ(a.kind, "checksums");
  EXPECT_EQ(a.trigger, "scheduled");
  EXPECT_EQ(a.duration_secs, 12u);
  EXPECT_TRUE(a.found_a_problem);
  EXPECT_EQ(a.checksums, result);
  EXPECT_FALSE(a.restore);
  ASSERT_EQ(a.id.size(), 36u);
  // In the text of a UUID the version digit follows eight digits, a hyphen, four digits and a
  // hyphen, which is index 14. A 4 marks a random one.
  EXPECT_EQ(a.id[14], '4');

  // A restore check that tried nothing found nothing wrong, so it is not recorded as a problem.
  state::Proof proof{{}, {}, true, 5};
  CheckRecord b = make_check_record("job", "t", kTriggerManual, proof);
  EXPECT_EQ(b.kind, "restore");
  EXPECT_EQ(b.duration_secs, 5u);
  EXPECT_FALSE(b.found_a_problem);
  EXPECT_FALSE(b.checksums);
  EXPECT_NE(b.id, a.id);
}

TEST_F(ChecksFileTest, LiesBesideTheSettingsInACreatedFolder) {
  EXPECT_EQ(path, dir.path() / "TuckVault" / "checks.json");
  // Nothing in this test created the folder: asking for the path, as the fixture does for its
  // member, creates it.
  EXPECT_TRUE(fs::is_directory(path.parent_path()));

  write_file(dir / "plain-file", "x");
  // Takes the place of the fixture's value for the rest of this test. A folder cannot be created
  // below a plain file, hence the error.
  state::testing::ScopedEnv under_a_file("TUCKVAULT_CONFIG_DIR", (dir / "plain-file").c_str());
  auto refused = checks_file_path();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to create the checks directory: Not a directory");
}

TEST_F(ChecksFileTest, FirstAddStartsVersionOneAndIgnoresALoneBakCopy) {
  // The copy carries a version and a record that would show if it were ever used.
  ChecksFile old_bak;
  old_bak.version = 3;
  old_bak.records.push_back(checksums_record("job", "t0", "from-bak"));
  write_file(state::bak_path(path), document_text(old_bak));

  // A missing file is not a damaged one, so the ".bak" copy beside it is not consulted.
  EXPECT_TRUE(list_job_checks(path, "job", 10).empty());
  EXPECT_TRUE(latest_check_per_job(path).empty());
  // Forgetting succeeds when there is no file, and does not create one.
  ASSERT_TRUE(forget_job_checks(path, "job"));
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(add_check_record(path, checksums_record("job", "t1", "new")));
  ChecksFile file = on_disk();
  // Version 1 and not the copy's 3, so the document was started afresh.
  EXPECT_EQ(file.version, 1u);
  EXPECT_EQ(ids_of(file.records), std::vector<std::string>{"new"});
  EXPECT_EQ(read_file(path).back(), '}');
}

TEST_F(ChecksFileTest, AddKeepsEachJobsHundredNewest) {
  const struct {
    int a_before;
    int b_before;
    const char* added_for;
    // Adding to a makes 101 records, so a0 is dropped and a1 to added remain. Adding to b trims a
    // as well: of its 130 records a0 to a29 go and a30 to a129 stay.
    std::vector<std::string> a_after;  // first and last id of job a
  } cases[] = {
      {100, 2, "a", {"a1", "added"}},
      {130, 2, "b", {"a30", "a129"}},
  };
  for (const auto& c : cases) {
    ChecksFile file;
    file.version = 1;
    for (int i = 0; i < c.a_before; ++i) {
      // All start times are equal, so only the position in the file tells which records are newer.
      // The first records of b lie between those of a, which shows that the limit is counted per
      // job.
      file.records.push_back(checksums_record("a", "t", "a" + std::to_string(i)));
      if (i < c.b_before)
        file.records.push_back(checksums_record("b", "t", "b" + std::to_string(i)));
    }
    write_file(path, document_text(file));

    ASSERT_TRUE(add_check_record(path, checksums_record(c.added_for, "t", "added")));
    std::vector<std::string> a_ids, b_ids;
    for (const auto& r : on_disk().records) (r.job_id == "a" ? a_ids : b_ids).push_back(r.id);
    ASSERT_EQ(a_ids.size(), 100u) << c.added_for;
    EXPECT_EQ(a_ids.front(), c.a_after[0]);
    EXPECT_EQ(a_ids.back(), c.a_after[1]);
    std::vector<std::string> b_expected{"b0", "b1"};
    if (std::string(c.added_for) == "b") b_expected.push_back("added");
    EXPECT_EQ(b_ids, b_expected);
    // A new record goes at the end of the file, whichever job it belongs to.
    EXPECT_EQ(on_disk().records.back().id, "added");
  }
}

TEST_F(ChecksFileTest, RewriteKeepsTheVersionAndDropsWhatItDoesNotKnow) {
  write_file(path,
             R"({"version":7,"extra":true,"records":[{"id":"old","jobId":"j","startedAt":"t",)"
             R"("durationSecs":0,"trigger":"manual","kind":"checksums","checksums":null,)"
             R"("foundAProblem":false,"note":"x"}]})");
  ASSERT_TRUE(add_check_record(path, checksums_record("k", "t", "new")));
  const std::string text = read_file(path);
  // The version is carried over from the file read. Fields the program does not know are lost in
  // the rewrite, and the null result is left out because it was read as absent.
  EXPECT_EQ(on_disk().version, 7u);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(on_disk().records.front().checksums, std::nullopt);
  EXPECT_EQ(text.find("\"checksums\": null"), std::string::npos);
}

TEST_F(ChecksFileTest, ADamagedFileFallsBackToItsBakCopy) {
  ChecksFile good;
  good.records.push_back(checksums_record("job", "t1", "kept"));
  // The copy is whole and holds a record with another id, so the ids listed below tell which of
  // the two files was used.
  write_file(state::bak_path(path), document_text(good));
  // A record without foundAProblem spoils the whole document.
  const std::string damaged =
      R"({"version":1,"records":[{"id":"x","jobId":"job","startedAt":"t9","durationSecs":0,)"
      R"("trigger":"manual","kind":"checksums"}]})";
  write_file(path, damaged);

  EXPECT_EQ(ids_of(list_job_checks(path, "job", 10)), std::vector<std::string>{"kept"});
  bool preserved = false;
  // The damaged content is set aside under a new name beside the file, so it is still there after
  // an add has replaced the file.
  for (const auto& name : state::testing::names_in(dir.path() / "TuckVault"))
    preserved |= name.starts_with("checks.json.corrupt-");
  EXPECT_TRUE(preserved);
  EXPECT_EQ(read_file(path), damaged);  // a listing never writes

  ASSERT_TRUE(add_check_record(path, checksums_record("job", "t2", "new")));
  // The add builds on the records of the copy, so the history goes on instead of starting again
  // with the new record alone.
  EXPECT_EQ(ids_of(on_disk().records), (std::vector<std::string>{"kept", "new"}));

  // With no usable copy at all the next add starts afresh.
  write_file(path, damaged);
  write_file(state::bak_path(path), "{");
  EXPECT_TRUE(latest_check_per_job(path).empty());
  ASSERT_TRUE(add_check_record(path, checksums_record("job", "t3", "alone")));
  EXPECT_EQ(ids_of(on_disk().records), std::vector<std::string>{"alone"});
}

TEST_F(ChecksFileTest, ForgettingNothingLeavesTheFileUntouched) {
  ChecksFile file;
  file.records = {checksums_record("a", "t1", "a1"), checksums_record("b", "t2", "b1"),
                  checksums_record("a", "t3", "a2")};
  write_file(path, document_text(file));
  // An hour in the past, so that even a rewrite with identical bytes would show in the file's
  // time.
  const auto stamp = fs::last_write_time(path) - std::chrono::hours(1);
  fs::last_write_time(path, stamp);
  const std::string before = read_file(path);

  ASSERT_TRUE(forget_job_checks(path, "A"));  // ids compare exactly
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(fs::last_write_time(path), stamp);

  ASSERT_TRUE(forget_job_checks(path, "a"));
  EXPECT_EQ(ids_of(on_disk().records), std::vector<std::string>{"b1"});

  // A damaged file with nothing to forget (in it or in its ".bak" copy) is not replaced either.
  write_file(path, "{not json");
  ASSERT_TRUE(forget_job_checks(path, "c"));
  EXPECT_EQ(read_file(path), "{not json");
}

TEST_F(ChecksFileTest, AnUnreadableFileRefusesChangesAndListsFromItsBakCopy) {
  ChecksFile good;
  good.records.push_back(checksums_record("job", "t1", "kept"));
  write_file(state::bak_path(path), document_text(good));
  // Stands in for any file that exists but cannot be read.
  fs::create_directory(path);  // reading a folder fails with something other than not-found

  // An unreadable file may still hold good records, so it is not rebuilt from the copy as a
  // damaged one is. Replacing it could lose whatever is newer than the copy.
  auto refused = add_check_record(path, checksums_record("job", "t2", "new"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The record of past checks could not be read, so it was not updated (another program "
            "may be holding the file open): Is a directory");
  EXPECT_FALSE(forget_job_checks(path, "job"));

  // Started after the refused changes, so the single message expected below comes from the
  // listing.
  state::log::Capture capture;
  EXPECT_EQ(ids_of(list_job_checks(path, "job", 10)), std::vector<std::string>{"kept"});
  auto logged = capture.with_message("checks.json could not be read; using last-known-good");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, state::log::Level::error);
  EXPECT_EQ(logged[0].field("error"), "Is a directory");

  fs::remove(state::bak_path(path));
  // With neither the file nor a copy to read, a listing gives an empty result and no error.
  EXPECT_TRUE(latest_check_per_job(path).empty());
}

TEST_F(ChecksFileTest, TextThatIsNotUtf8IsRefusedBeforeTheFileIsReplaced) {
  ASSERT_TRUE(add_check_record(path, checksums_record("job", "t1", "first")));
  const std::string before = read_file(path);
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. A path quoted in a restore's error can
  // contain them, since file names may hold such bytes.
  state::Proof proof{
      {{"a", {}, 0, state::verdict::Failed{"Failed to open file /x/\xff\xfe: denied"}}},
      {},
      true,
      0};
  auto refused = add_check_record(path, make_check_record("job", "t2", kTriggerManual, proof));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to serialize the checks: a text in the checks is not valid UTF-8");
  // The document is turned into text before anything is written, so the refusal leaves the earlier
  // record in place.
  EXPECT_EQ(read_file(path), before);
}

TEST_F(ChecksFileTest, ListingsOrderByStartTimeAndKeepFileOrderOnTies) {
  ChecksFile file;
  // The file order is mixed on purpose, and a-mid has a fraction of a second in its time. Listings
  // run from newest to oldest, and the two records of a with equal times keep the order they have
  // here.
  file.records = {
      checksums_record("a", "2025-01-01T00:00:00+00:00", "a-old"),
      checksums_record("a", "2025-03-01T00:00:00+00:00", "a-tie-1"),
      checksums_record("b", "2025-02-01T00:00:00+00:00", "b-only"),
      checksums_record("a", "2025-03-01T00:00:00+00:00", "a-tie-2"),
      checksums_record("a", "2025-02-01T00:00:00.500+00:00", "a-mid"),
  };
  write_file(path, document_text(file));

  EXPECT_EQ(ids_of(list_job_checks(path, "a", 10)),
            (std::vector<std::string>{"a-tie-1", "a-tie-2", "a-mid", "a-old"}));
  // The limit is applied after sorting, so it keeps the newest two and not the first two in the
  // file.
  EXPECT_EQ(ids_of(list_job_checks(path, "a", 2)),
            (std::vector<std::string>{"a-tie-1", "a-tie-2"}));
  EXPECT_TRUE(list_job_checks(path, "a", 0).empty());
  EXPECT_TRUE(list_job_checks(path, "c", 10).empty());

  auto latest = latest_check_per_job(path);
  ASSERT_EQ(latest.size(), 2u);
  // On a tie the record that stands first in the file wins, which is also the one that heads the
  // job's listing.
  EXPECT_EQ(latest.at("a").id, "a-tie-1");
  EXPECT_EQ(latest.at("b").id, "b-only");
}

TEST_F(ChecksFileTest, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  // Each add reads the whole file and writes it back, so two that overlapped without excluding
  // each other would lose a record. Six threads with eight adds each must leave 48, and eight per
  // job stays well under the limit of a hundred, so none is trimmed.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(add_check_record(path, checksums_record("job" + std::to_string(t), "t")));
    });
  for (auto& th : threads) th.join();
  auto ids = ids_of(on_disk().records);
  // The ids are generated, so counting distinct ones also catches a record written twice in place
  // of another.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(),
            static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
