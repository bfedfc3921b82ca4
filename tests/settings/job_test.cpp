/*
 * Covers reading, defaulting, creating and writing backup jobs. A job comes either from JSON,
 * where three keys are required and the rest fall back to defaults, or from BackupJob::make, which
 * adds a fresh id and the default exclusions. It leaves through write_job_pretty, which keeps
 * cloud tokens, or write_job_compact, which blanks them. The same refusals are checked for text
 * and for the argument form, which differ in which fault they report first.
 */
#include "settings/job.hpp"

#include <gtest/gtest.h>

#include "settings/read_helpers.hpp"

namespace tuckvault::settings {
namespace {
namespace TUCKVAULT_THIS_FILE {

using test_support::round_trip;
using test_support::text_error;
using test_support::value_error;

// A job read from its three required keys, written compactly: 25 keys.
constexpr const char* kMinimal =
    R"({"id":"j1","name":"Docs","source_path":"/home/u/Docs","destination_path":null,)"
    R"("versioning":{"enabled":false,"max_versions":5,"keep_last":10,"keep_daily":7,"keep_weekly":4,"keep_monthly":6},)"
    R"("verification":{"enabled":false,"every_days":7,"share_percent":20},)"
    R"("change_detection":{"mode":"stamps","share_percent":20},)"
    R"("last_verification":null,"last_backup":null,"enabled":true,"auto_sync":false,"sync_delay_secs":30,)"
    R"("last_backup_type":null,"last_auto_sync":null,"exclusion_patterns":[],)"
    R"("schedule":{"enabled":false,"scheduleType":"daily","time":"02:00","days":[],"dayOfMonth":null},)"
    R"("last_scheduled_run":null,"cloud_destinations":[],"compression":false,"encryption_enabled":false,)"
    R"("name_encryption":false,"append_only":false,"verify_after_backup":false,"auto_backup_on_connect":false,)"
    R"("power_off_after_backup":false})";

// Puts the given members after the three required keys. The text must not be empty, or the object
// would end in a trailing comma, and must not repeat id, name or source_path, which would be
// refused as duplicates.
std::string minimal_with(const std::string& members) {
  return R"({"id":"j1","name":"Docs","source_path":"/home/u/Docs",)" + members + "}";
}

// An object and a three-element array both give the default job, with each later field filled in.
TEST(BackupJob, ThreeKeysReadAsTheDefaultJob) {
  EXPECT_EQ(round_trip<BackupJob>(R"({"id":"j1","name":"Docs","source_path":"/home/u/Docs"})"),
            kMinimal);
  EXPECT_EQ(round_trip<BackupJob>(R"(["j1","Docs","/home/u/Docs"])"), kMinimal);
  // Unknown keys (a different case counts as unknown) and keys dropped when empty or null.
  EXPECT_EQ(round_trip<BackupJob>(minimal_with(
                R"("Enabled":false,"retired_key":{"x":1},"sources":[],"stale_after_days":null,)"
                R"("destination_uuid":null,"notify_home_assistant":null,"last_success":null)")),
            kMinimal);
  // Counts top-level keys. Of the job's 30 fields, five are written just when they hold something:
  // sources, destination_uuid, notify_home_assistant, stale_after_days and last_success. That
  // leaves 25.
  EXPECT_EQ(nlohmann::json::parse(kMinimal).size(), 25u);
}

// A destination of nothing but whitespace is read as no destination. The last sample is a no-break
// space, an em space and an ideographic space, so the rule is not limited to ASCII.
TEST(BackupJob, BlankBackupFolderIsNone) {
  for (const char* blank :
       {R"(null)", R"("")", R"("   ")", R"("\t\n")", R"("\u00a0\u2003\u3000")"}) {
    auto job =
        json::read_text<BackupJob>(minimal_with(std::string(R"("destination_path":)") + blank));
    ASSERT_TRUE(job) << blank;
    EXPECT_FALSE(job->destination_path) << blank;
  }
  // Blankness is tested without trimming: a real path keeps its leading and trailing spaces.
  auto job = json::read_text<BackupJob>(minimal_with(R"("destination_path":" /mnt/b ")"));
  EXPECT_EQ(job->destination_path, " /mnt/b ");
  // The blank rule is the backup folder's alone.
  job = json::read_text<BackupJob>(minimal_with(R"("destination_uuid":"","stale_after_days":0)"));
  EXPECT_EQ(job->destination_uuid, "");
  EXPECT_EQ(job->stale_after_days, 0u);
  // Zero days is a value, so the key is written. It follows power_off_after_backup directly
  // because notify_home_assistant, which sits between them, is unset.
  EXPECT_NE(
      json::write_compact(*job).find(R"("power_off_after_backup":false,"stale_after_days":0})"),
      std::string::npos);
}

// Null is refused for keys that merely have defaults, such as enabled and schedule, and even for
// sources, which is not written when empty. For u32 fields, 4294967296 is one above the largest
// value and -1 is below the smallest: both are invalid values, while 30.5 is an invalid type.
TEST(BackupJob, Refusals) {
  // The text is an owned string because minimal_with returns temporaries; a pointer into one would
  // dangle once the table was built.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":"a","source_path":""})", "missing field `name`"},
      {R"({"id":"a","name":"n"})", "missing field `source_path`"},
      {R"({"id":"a","id":"a","name":"n","source_path":""})", "duplicate field `id`"},
      {minimal_with(R"("enabled":true,"enabled":true)"), "duplicate field `enabled`"},
      {minimal_with(R"("enabled":null)"), "invalid type: null, expected a boolean"},
      {minimal_with(R"("schedule":null)"), "invalid type: null, expected struct Schedule"},
      {minimal_with(R"("exclusion_patterns":null)"), "invalid type: null, expected a sequence"},
      {minimal_with(R"("sources":null)"), "invalid type: null, expected a sequence"},
      {minimal_with(R"("sync_delay_secs":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {minimal_with(R"("sync_delay_secs":-1)"), "invalid value: integer `-1`, expected u32"},
      {minimal_with(R"("sync_delay_secs":30.5)"),
       "invalid type: floating point `30.5`, expected u32"},
      {minimal_with(R"("destination_path":5)"), "invalid type: integer `5`, expected a string"},
      {minimal_with(R"("notify_home_assistant":{"source":"s"})"), "missing field `service`"},
      {R"(["a","b"])", "invalid length 2, expected struct BackupJob with 30 elements"},
      {"\"job\"", "invalid type: string \"job\", expected struct BackupJob"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<BackupJob>(c.text), c.message) << c.text;
  // The upper limit itself, 4294967295, must still be accepted.
  EXPECT_EQ(
      json::read_text<BackupJob>(minimal_with(R"("sync_delay_secs":4294967295)"))->sync_delay_secs,
      4294967295u);
}

// Gives each of the 30 keys, so the five that are dropped when unset are written as well. Nested
// records mix object and array form, and one pattern holds a non-ASCII letter, a quote and a
// backslash to exercise escaping.
TEST(BackupJob, FullJobRoundTripsWithAllThirtyKeys) {
  const std::string full = minimal_with(
      R"("destination_path":"/mnt/b","versioning":{"enabled":true},"verification":[true,3,50],)"
      R"("change_detection":{"mode":"sampled","share_percent":5},"last_verification":"2024-01-01T00:00:00+00:00",)"
      R"("last_backup":"2024-01-02T00:00:00.123+00:00","enabled":false,"auto_sync":true,"sync_delay_secs":0,)"
      R"("last_backup_type":"auto","last_auto_sync":"t","exclusion_patterns":["*.tmp","é\"\\"],)"
      R"("schedule":{"enabled":true,"scheduleType":"monthly","time":"03:00","days":[],"dayOfMonth":31},)"
      R"("last_scheduled_run":"t","cloud_destinations":[["d","S3","n",true,"p","keyring:cloud_d",["e","r","b","k",true]]],)"
      R"("compression":true,"encryption_enabled":true,"name_encryption":true,"append_only":true,)"
      R"("verify_after_backup":true,"auto_backup_on_connect":true,)"
      R"("sources":[{"id":"h","name":"ha","kind":"home_assistant","url":"http://ha"}],)"
      R"("destination_uuid":"1234-ABCD","power_off_after_backup":true,)"
      R"("notify_home_assistant":{"source":"h","service":"mobile_app_x"},"stale_after_days":4000,"last_success":"t")");
  auto job = json::read_text<BackupJob>(full);
  ASSERT_TRUE(job) << job.error().message;
  // The pretty form is used because it keeps the cloud token; a blanked token would make the
  // comparison below fail.
  const std::string pretty = write_job_pretty(*job);
  auto back = json::read_text<BackupJob>(pretty);
  ASSERT_TRUE(back) << back.error().message;
  // Structs are compared, not texts: the input's shorthand, such as [true,3,50] for verification,
  // is written out as an object.
  EXPECT_EQ(*back, *job);
  EXPECT_EQ(nlohmann::json::parse(pretty).size(), 30u);
  EXPECT_TRUE(
      pretty.starts_with("{\n  \"id\": \"j1\",\n  \"name\": \"Docs\",\n  \"source_path\": "));
  EXPECT_EQ(pretty.back(), '}');
}

// Creating a job differs from reading one in two ways: it generates the id and fills in exclusion
// patterns, where the reader leaves an absent list empty.
TEST(BackupJob, NewJobHasAFreshIdAndTheDefaultExclusions) {
  BackupJob a = BackupJob::make("Docs", " /home/u/Docs ", std::nullopt);
  BackupJob b = BackupJob::make("Docs", "/home/u/Docs", "   ");
  // The length must hold before indexes 14 and 19 are used. In the 36-character UUID layout these
  // are the version digit, 4 for a random UUID, and the variant digit, which is 8, 9, a or b.
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_NE(std::string("89ab").find(a.id[19]), std::string::npos);
  EXPECT_NE(a.id, b.id);
  // The path is stored as given, spaces included, since they can be part of a folder's name.
  EXPECT_EQ(a.source_path, " /home/u/Docs ");
  EXPECT_EQ(b.destination_path, "   ");  // a new job takes its folder as given
  auto shown = nlohmann::json::parse(write_job_compact(a));
  EXPECT_EQ(shown.size(), 25u);
  EXPECT_TRUE(shown["destination_path"].is_null());
  // Order matters in this comparison, so adding or moving a default pattern changes this list.
  EXPECT_EQ(shown["exclusion_patterns"].dump(),
            R"(["*.tmp","*.log","node_modules","**/.git","target",".next",".turbo","dist",".venv",)"
            R"("venv","__pycache__","*.pyc",".pytest_cache",".mypy_cache",".ruff_cache"])");
  // Apart from the id, the patterns and the texts given, a new job is the job read from its
  // three required keys.
  BackupJob read =
      json::read_text<BackupJob>(R"({"id":"x","name":"Docs","source_path":" /home/u/Docs "})")
          .value();
  // The id is random and the reader gives no patterns, so both are copied over before comparing.
  // The equality then fails if a default in make drifts from the reader's.
  read.id = a.id;
  read.exclusion_patterns = default_exclusion_patterns();
  EXPECT_EQ(read, a);
}

// The destination holds a plain token, so a leak would show up in the search. The pretty form must
// contain it; the compact forms for one job and for a list must not.
TEST(BackupJob, RepliesCarryNoToken) {
  auto job =
      json::read_text<BackupJob>(
          minimal_with(
              R"("cloud_destinations":[["d","GoogleDrive","n",true,"/T","plain-refresh-token"]])"))
          .value();
  EXPECT_NE(write_job_pretty(job).find("plain-refresh-token"), std::string::npos);
  EXPECT_EQ(write_job_compact(job).find("plain-refresh-token"), std::string::npos);
  EXPECT_EQ(write_jobs_compact({job, job}).find("plain-refresh-token"), std::string::npos);
  // The token is emptied, not removed: its key is still written.
  EXPECT_NE(write_job_compact(job).find(R"("refresh_token":"")"), std::string::npos);
  EXPECT_EQ(job.cloud_destinations[0].refresh_token.reveal(), "plain-refresh-token");  // untouched
}

// In the first row both name and enabled have wrong types. Name comes first in the text, but
// enabled sorts first and is the one reported. Array handling differs too: a 31st element gives a
// length error here, where the text reader speaks of trailing characters, and a source given as an
// array is refused.
TEST(BackupJob, ArgumentFormReportsTheKeyThatSortsFirst) {
  // A message of "ok" marks an accepted input: "Enabled" with a capital is an unknown key, so its
  // string value is never checked as a boolean.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id":"a","name":8,"source_path":"","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"null", "invalid type: null, expected struct BackupJob"},
      {"{}", "missing field `id`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"n","source_path":"","sync_delay_secs":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"id":"a","name":"n","source_path":"","sync_delay_secs":-5})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"id":"a","name":"n","source_path":"","sources":[[]]})",
       "invalid type: sequence, expected struct Source"},
      {R"({"id":"a","name":"n","source_path":"","sources":[{"id":"s","name":"x"}]})",
       "missing field `kind`"},
      {R"({"id":"a","name":"n","source_path":"","sources":[{"id":"s"}]})", "missing field `name`"},
      {R"({"id":"a","name":"n","source_path":"","schedule":{"enabled":true,"scheduleType":"daily","time":"","days":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","name":"n","source_path":"","notify_home_assistant":null,"Enabled":"x"})",
       "ok"},
      {R"(["a","n","",null,{},{},{},null,null,true,false,30,null,null,[],)"
       R"({"enabled":true,"scheduleType":"daily","time":"","days":[]},null,[],false,false,false,false,false,false,)"
       R"([],null,false,null,null,null,"extra"])",
       "invalid length 31, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<BackupJob>(c.text), c.message) << c.text;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::settings
