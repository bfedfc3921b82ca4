/*
 * Checks how parse_config_bytes turns settings text of several formats into one AppConfig, and how
 * a job gets its name from a source folder. The current, the profile and the single-job format all
 * enter through that one call, and converted results are compared with default_config() plus the
 * jobs expected. Refusals mostly go through error_of, which cuts off the position so that the
 * sentence alone is compared. The tests share no state.
 */
#include "settings/legacy.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Good text gives "ok", so a case that is wrongly accepted shows up as a plain mismatch, and the
// error is read just when there is one.
std::string error_of(std::string_view text) {
  auto r = parse_config_bytes(text);
  return r ? std::string("ok") : test_support::without_position(r.error().message);
}

TEST(JobNameForSource, TakesTheFolderOwnNameOrBackup) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {R"(D:\Photos)", "Photos"},
      {R"(D:\Photos\)", "Photos"},
      {R"(D:\Photos\.\)", "Photos"},
      {R"(D:\Photos\2023 trip\\)", "2023 trip"},
      {"D:Photos", "Photos"},
      {R"(D:\)", "Backup"},
      {"D:", "Backup"},
      {R"(\\nas\share)", "Backup"},
      {R"(\\nas\share\)", "Backup"},
      {R"(\\nas\share\Docs)", "Docs"},
      {R"(\\?\C:\Data)", "Data"},
      {R"(\\?\UNC\nas\share)", "Backup"},
      {R"(C:\a\..)", "Backup"},
      {R"(C:\a\..\.)", "Backup"},
      {"/home/u/Photos/", "Photos"},
      {"/", "Backup"},
      {".", "Backup"},
      {"", "Backup"},
      {"Photos", "Photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_name_for_source(c.path), c.name) << c.path;
}

TEST(ParseConfigBytes, ConvertsTheSingleJobFormat) {
  auto config =
      parse_config_bytes(R"({"source_path":"D:\\Photos","destination_path":"E:\\Backup"})");
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_EQ(config->jobs.size(), 1u);
  // Comparing with the full defaults also proves that the conversion changes nothing but the job
  // list.
  AppConfig expected = default_config();
  expected.jobs.push_back(BackupJob::make("Photos", R"(D:\Photos)", R"(E:\Backup)"));
  // A converted job gets a new id on each load, so the id is taken over from the result; otherwise
  // the comparison below could not succeed.
  expected.jobs[0].id = config->jobs[0].id;
  EXPECT_EQ(*config, expected);
  // The id was copied above and so proves nothing there; its length is checked on its own.
  EXPECT_EQ(config->jobs[0].id.size(), 36u);

  auto v1 = parse_config_bytes(
      R"({"version":1,"source_path":"D:\\","destination_path":"E:\\B","last_backup":"t"})");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->jobs.at(0).name, "Backup");
  EXPECT_EQ(v1->jobs.at(0).last_backup, "t");
  // The config carries the version of the format it was converted to, not the 1 in the text.
  EXPECT_EQ(v1->version, 3u);
  // Each load converts afresh.
  EXPECT_NE(parse_config_bytes(R"({"source_path":"a","destination_path":"b"})")->jobs[0].id,
            parse_config_bytes(R"({"source_path":"a","destination_path":"b"})")->jobs[0].id);
}

TEST(ParseConfigBytes, ConvertedSettingsAreWhatTheNextLoadReads) {
  // A blank former backup folder must not stay a folder of spaces until the first save and turn
  // into no folder after it.
  for (
      const char* text :
      {R"({"source_path":"/s","destination_path":"  "})",
       R"({"version":2,"profiles":{"p":{"id":"p","name":"n","source_paths":["/s"],"destination_path":"\t","versioning":{}}}})"}) {
    auto config = parse_config_bytes(text);
    ASSERT_TRUE(config) << text;
    ASSERT_EQ(config->jobs.size(), 1u) << text;
    EXPECT_FALSE(config->jobs[0].destination_path) << text;
    // Job ids take part in this comparison, so text in the current format must keep its ids where
    // a conversion would make new ones.
    EXPECT_EQ(parse_config_bytes(write_config_pretty(*config)).value(), *config) << text;
  }
}

TEST(ParseConfigBytes, ConvertsTheProfileFormat) {
  auto config = parse_config_bytes(
      R"({"version":2,"active_profile_id":"p","profiles":{)"
      R"("p":{"id":"p","name":"Old","source_paths":["C:\\One","C:\\Two\\","C:\\"],"destination_path":"F:\\B",)"
      R"("versioning":{"max_versions":9},"last_backup":"2020-01-01T00:00:00Z"},)"
      R"("q":{"id":"q","name":"Nowhere","source_paths":["C:\\X"],"versioning":{}}}})");
  ASSERT_TRUE(config) << config.error().message;
  // Each source path becomes a job of its own: three from "p". Profile "q" has no destination and
  // adds none, so the count is 3 and not 4.
  ASSERT_EQ(config->jobs.size(), 3u);
  // Names come from the source folders, not from the profile's "Old"; the third source is a drive
  // root and falls back to "Backup".
  const char* names[] = {"One", "Two", "Backup"};
  for (std::size_t i = 0; i < 3; ++i) {
    const BackupJob& job = config->jobs[i];
    EXPECT_EQ(job.name, names[i]);
    EXPECT_EQ(job.destination_path, R"(F:\B)");
    EXPECT_EQ(job.versioning.max_versions, 9u);
    EXPECT_EQ(job.last_backup, "2020-01-01T00:00:00Z");
    EXPECT_EQ(job.exclusion_patterns, default_exclusion_patterns());
  }
  // The separator at the end is ignored for the name but stays in the stored path.
  EXPECT_EQ(config->jobs[1].source_path, R"(C:\Two\)");

  // A repeated profile id: the later profile counts.
  auto repeated = parse_config_bytes(
      R"({"version":2,"profiles":{"p":{"id":"p","name":"a","source_paths":["/a"],"destination_path":"/d","versioning":{}},)"
      R"("p":{"id":"p","name":"b","source_paths":["/b"],"destination_path":"/d","versioning":{}}}})");
  ASSERT_TRUE(repeated);
  ASSERT_EQ(repeated->jobs.size(), 1u);
  EXPECT_EQ(repeated->jobs[0].source_path, "/b");

  for (
      const char* none :
      {R"({"version":2,"profiles":{}})",
       R"({"version":2,"profiles":{"p":{"id":"p","name":"n","source_paths":["/a"],"versioning":{}}}})"}) {
    auto empty = parse_config_bytes(none);
    ASSERT_TRUE(empty) << none;
    // A profile document that yields no job is still good input: the result is the defaults, not
    // an error.
    EXPECT_EQ(*empty, default_config()) << none;
  }
}

TEST(ParseConfigBytes, ChoosesTheReaderByVersion) {
  EXPECT_EQ(*parse_config_bytes(R"({"version":3,"jobs":[]})"), default_config());
  // A version above 3 goes to the current reader too, and its number is kept as read.
  EXPECT_EQ(parse_config_bytes(R"({"version":1000,"jobs":[]})")->version, 1000u);
  // A broken profile document falls back to the single-job format.
  auto fallback = parse_config_bytes(
      R"({"version":2,"profiles":{"p":{"name":"n","source_paths":[],"versioning":{}}},"source_path":"/s","destination_path":"/d"})");
  // Profile "p" lacks its id, which breaks the profile reading; the top-level source_path and
  // destination_path then supply the job.
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->jobs.at(0).source_path, "/s");
  // Profiles under another version are not the profile format.
  EXPECT_EQ(
      error_of(
          R"({"version":0,"profiles":{"p":{"id":"p","name":"n","source_paths":["/a"],"destination_path":"/d","versioning":{}}}})"),
      "legacy migration failed");

  // The wording shows which reader refused. A missing or lower version ends in the one migration
  // message, whatever was wrong, while 3 and above names the exact field. A fault met while
  // looking for the version is reported as itself, as the VersionProbe row shows.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"source_path":"D:\\Photos"})", "legacy migration failed"},
      {"{}", "legacy migration failed"},
      {"[null]", "legacy migration failed"},
      {R"({"source_path":"a","destination_path":null})", "legacy migration failed"},
      {R"({"version":2,"profiles":{"p":{"id":"p","id":"p","name":"n","source_paths":[],"versioning":{}}}})",
       "legacy migration failed"},
      {R"({"version":3})", "missing field `jobs`"},
      {R"({"version":4,"jobs":[{"id":"a"}]})", "missing field `name`"},
      {R"({"version":"3","jobs":[]})", "invalid type: string \"3\", expected u32"},
      {R"({"version":3,"version":3,"jobs":[]})", "duplicate field `version`"},
      {"[3,[]]", "trailing characters"},
      {"\"config\"", "invalid type: string \"config\", expected struct VersionProbe"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ParseConfigBytes, BadBytesGiveAnErrorNeverACrash) {
  const std::string good = R"({"version":3,"jobs":[{"id":"a","name":"b","source_path":"c"}]})";
  // Each cut must be refused, from the empty text at n = 0 to the one lacking just the last brace;
  // the complete text is left out of the loop.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(parse_config_bytes(good.substr(0, n))) << n;
  // The nesting sits under an unknown key, so skipping a value has to respect the depth limit as
  // well; unbounded recursion would exhaust the stack.
  std::string deep = R"({"version":3,"jobs":[],"x":)" + std::string(1'000'000, '[');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded");
  std::string deep_legacy = R"({"source_path":)" + std::string(1'000'000, '{');
  EXPECT_FALSE(parse_config_bytes(deep_legacy));
  // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue it. The text is refused
  // although the key "x" is unknown.
  EXPECT_EQ(error_of("{\"version\":3,\"jobs\":[],\"x\":\"\xc3\x28\"}"),
            "invalid unicode code point");
  // The explicit length of 24 keeps the bytes after the NUL: 13 before it, the NUL itself and 10
  // after. Without it the string would end at the NUL.
  EXPECT_EQ(error_of(std::string("{\"version\":3,\0\"jobs\":[]}", 24)), "key must be a string");
  // Many jobs: linear work, one error at the end.
  std::string many = R"({"version":3,"jobs":[)";
  // Every entry ends in a comma, the last one too, so the fault is met only after 100000 good
  // jobs.
  for (int i = 0; i < 100000; ++i) many += R"({"id":"a","name":"b","source_path":"c"},)";
  many += "]}";
  EXPECT_EQ(error_of(many), "trailing comma");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
