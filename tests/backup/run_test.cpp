#include "backup/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backup/fixtures.hpp"
#include "crypto/filecrypt.hpp"
#include "fakes/faulty_storage.hpp"
#include "state/history.hpp"
#include "state/settings_store.hpp"
#include "store/blobs.hpp"
#include "store/hashing.hpp"
#include "store/manifest.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/tree.hpp"
#include "store/store.hpp"
#include "util/posix.hpp"
#include "util/utf8.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
// Payloads keep their key order, which is part of what they are.
using json = nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

struct Event {
  std::string name;
  json payload;
};

HeldKey test_key() {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(9);
  HeldKey k{crypto::Key32(bytes), {}};
  k.id = crypto::derive_key_id(k.key);
  return k;
}

// A fake cloud service that keeps what it is sent.
class MemoryCloud : public CloudBackend {
 public:
  explicit MemoryCloud(std::vector<std::string>& uploads) : uploads_(uploads) {}
  std::expected<util::SecretText, std::string> fetch_access_token(
      const util::SecretText&) override {
    return util::SecretText("access");
  }
  std::expected<std::string, std::string> ensure_folder(const util::SecretText&,
                                                        std::string_view) override {
    return "folder";
  }
  std::expected<std::optional<std::string>, std::string> fetch_remote_checksum(
      const util::SecretText&, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, std::string> upload_file(const util::SecretText&, std::string_view,
                                               const fs::path&, std::string_view name,
                                               std::string_view) override {
    uploads_.emplace_back(name);
    return {};
  }

 private:
  std::vector<std::string>& uploads_;
};

// Every run test runs twice: copies prepared on the caller's thread alone, and on four workers,
// which must not change anything a run does or reports.
class RunTest : public testing::TempDirTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ::setenv("TUCKVAULT_CONFIG_DIR", (dir() / "cfg").c_str(), 1);
    // These runs count every file; the ransomware scan's canary in the source would be one more.
    ASSERT_TRUE(
        state::update_config([](settings::AppConfig& c) { c.ransomware_protection = false; }));
    fs::create_directories(src());
    ctx.events = [this](std::string_view name, std::string_view payload) {
      // Read as the window reads it: a name that is not UTF-8 in the reversible form.
      events.push_back({std::string(name), json::parse(util::to_reversible_text(payload))});
    };
    services.notification_policy = &policy;
    services.copy_workers = GetParam();
    // No run here depends on the drives this machine has: the drive lookup is a fake.
    services.drive_of_folder = [this](const fs::path& folder) {
      asked_drive_of.push_back(folder);
      return drive_answer;
    };
  }
  void TearDown() override {
    ::unsetenv("TUCKVAULT_CONFIG_DIR");
    TempDirTest::TearDown();
  }

  fs::path src() const { return dir() / "src"; }
  fs::path dst() const { return dir() / "dst"; }

  BackupRun job_run() const {
    BackupRun run;
    run.job_id = "job-1";
    run.job_name = "Job";
    run.source_path = src().string();
    run.destination_path = dst().string();
    run.backup_type = "manual";
    return run;
  }

  // An empty source and no backup folder, with no history: the job's first backup again.
  void start_over() {
    fs::remove_all(src());
    fs::remove_all(dst());
    fs::remove(dir() / "cfg" / "TuckVault" / "history.json");
  }
  std::expected<BackupResult, std::string> perform(const BackupRun& run) {
    events.clear();
    return perform_backup(ctx, run, services);
  }
  std::vector<json> payloads(std::string_view name) const {
    std::vector<json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<state::BackupRecord> history() const {
    return state::load_history(dir() / "cfg" / "TuckVault" / "history.json").records;
  }
  std::size_t snapshot_count() const { return store::list_snapshot_files(dst()).size(); }
  // The one snapshot in `folder` that is not among `before`: runs in one second share their
  // name's stamp, so the newest name need not be the newest run.
  static store::Snapshot new_snapshot(const fs::path& folder, const std::vector<fs::path>& before) {
    for (const fs::path& path : store::list_snapshot_files(folder))
      if (std::find(before.begin(), before.end(), path) == before.end())
        return *store::open_snapshot(path, nullptr);
    ADD_FAILURE() << "no new snapshot";
    return {};
  }

  state::OperationContext ctx;
  RunServices services;
  state::NotificationPolicy policy;
  std::vector<Event> events;
  util::Result<platform::FolderDrive> drive_answer =
      platform::FolderDrive{"1c2e9f4a-77b0-4d3e-8a51-0f6b2d9c8e13", "/media/user/Backup"};
  std::vector<fs::path> asked_drive_of;
};

TEST_P(RunTest, RefusalsBeforeCopyingNameTheirReason) {
  write_file(src() / "a.txt", "a");
  write_file(dir() / "plain-file", "x");
  ::mkfifo((dir() / "fifo").c_str(), 0600);
  struct Case {
    const char* what;
    std::function<void(BackupRun&)> setup;
    std::string sentence;  // exact, or the beginning when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"no destination",
       [](BackupRun& r) {
         r.destination_path.reset();
         r.cloud_destinations.push_back({});  // disabled
       },
       "No backup destination configured.\n\nAdd a local destination or cloud destination."},
      {"missing source comes before a missing drive",
       [this](BackupRun& r) {
         r.source_path = (dir() / "nowhere").string();
         r.destination_path = "no-such-drive-7f3a/backup";
       },
       "Source folder not found: " + (dir() / "nowhere").string() +
           "\n\nMake sure the folder exists and is accessible."},
      {"missing drive", [](BackupRun& r) { r.destination_path = "no-such-drive-7f3a/backup"; },
       "Destination drive no-such-drive-7f3a is not available.\n\nPlease connect the backup "
       "drive and try again."},
      {"folder on another drive than the one named",
       [](BackupRun& r) { r.destination_uuid = "1234-ABCD"; },
       "This job backs up only to the drive with filesystem 1234-ABCD, but its backup folder " +
           dst().string() +
           " is on another drive (filesystem 1c2e9f4a-77b0-4d3e-8a51-0f6b2d9c8e13, mounted at "
           "/media/user/Backup), so that drive may not be plugged in. Nothing was written."},
      {"drive holding the folder cannot be told",
       [this](BackupRun& r) {
         r.destination_uuid = "1234-ABCD";
         drive_answer = std::unexpected(util::Error::from_errno(
             EPERM, "the drive could not be read: Operation not permitted"));
       },
       "This job backs up only to the drive with filesystem 1234-ABCD, and TuckVault could not "
       "tell which drive holds its backup folder " +
           dst().string() +
           " (the drive could not be read: Operation not permitted). Nothing was written."},
      {"encrypted without a key", [](BackupRun& r) { r.encryption_enabled = true; },
       "This backup is set to be encrypted and TuckVault is not holding the key for it, so "
       "nothing was copied.",
       true},
      {"folder cannot be created",
       [this](BackupRun& r) { r.destination_path = (dir() / "plain-file" / "backup").string(); },
       "Could not create backup folder at:\n" + (dir() / "plain-file" / "backup").string() +
           "\n\nError: Not a directory"},
      {"add-only job at an ordinary folder",
       [this](BackupRun& r) {
         r.append_only = true;
         fs::create_directories(dst() / ".tuckvault");
       },
       "This backup folder is an ordinary one:", true},
      {"record that does not parse",
       [this](BackupRun& r) {
         (void)r;
         write_file(dst() / ".backup-manifest.json", "{");
       },
       "This backup's record of itself is there and could not be read", true},
      {"exclusion pattern that does not compile",
       [](BackupRun& r) {
         r.exclusion_patterns = {"*.tmp", "[abc"};
       },
       "Invalid exclusion pattern '[abc': ", true},
      {"source that cannot be listed",
       [this](BackupRun& r) { r.source_path = (dir() / "fifo").string(); },
       "Source folder not found: " + (dir() / "fifo").string() +
           "\n\nMake sure the folder exists and is accessible."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dst());
    BackupRun run = job_run();
    c.setup(run);
    auto result = perform(run);
    ASSERT_FALSE(result);
    if (c.prefix)
      EXPECT_TRUE(result.error().starts_with(c.sentence)) << result.error();
    else
      EXPECT_EQ(result.error(), c.sentence);
    auto failed = payloads("backup-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0],
              json({{"jobId", "job-1"}, {"jobName", "Job"}, {"message", result.error()}}));
    EXPECT_TRUE(payloads("backup-complete").empty());
    const auto record = history().back();
    EXPECT_EQ(record.status, "failed");
    EXPECT_EQ(record.errors_count, 1u);
    EXPECT_EQ(record.error_messages, std::vector<std::string>{result.error()});
    EXPECT_EQ(record.bytes_copied, 0u);
    EXPECT_FALSE(record.files_verified);
    EXPECT_FALSE(fs::exists(dst() / "a.txt"));
  }
  EXPECT_FALSE(fs::exists("no-such-drive-7f3a"));
}

TEST_P(RunTest, JobBoundToADriveRunsOnlyWhenItsFolderIsOnThatDrive) {
  write_file(src() / "a.txt", "a");
  BackupRun run = job_run();
  // The drive reports its UUID in lower case; the job holds it in upper case.
  run.destination_uuid = "1C2E9F4A-77B0-4D3E-8A51-0F6B2D9C8E13";
  auto result = perform(run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
  EXPECT_EQ(read_file(dst() / "a.txt"), "a");
  EXPECT_EQ(asked_drive_of, std::vector<fs::path>{dst()});

  // The same job once its folder is on another drive: refused before the folder is touched.
  fs::remove_all(dst());
  drive_answer = platform::FolderDrive{"0B3F-77AA", "/"};
  ASSERT_FALSE(perform(run));
  EXPECT_FALSE(fs::exists(dst()));
}

TEST_P(RunTest, EmptySourceSucceedsWithoutANotice) {
  BackupRun run = job_run();
  run.verify_after_backup = true;
  auto result = perform(run);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
  auto complete = payloads("backup-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].dump(),
            R"({"jobId":"job-1","status":"success","filesCopied":0,"filesSkipped":0,)"
            R"("errorsCount":0,"errorMessages":[],"cloudFilesUploaded":0,"filesVerified":null,)"
            R"("filesUnverifiable":null})");
  for (const json& n : payloads("notification")) EXPECT_NE(n["notificationType"], "success");
  EXPECT_EQ(history().back().status, "success");
  EXPECT_FALSE(fs::exists(dst() / ".backup-manifest.json"));
}

// What a run flushes: the files by their inode, and how often it had flushed the whole drive
// when its record was renamed into place.
class FlushLog final : public util::StorageFaults {
 public:
  FlushLog() { util::set_storage_faults(this); }
  ~FlushLog() { util::set_storage_faults(nullptr); }
  FlushLog(const FlushLog&) = delete;
  FlushLog& operator=(const FlushLog&) = delete;

  int before(const Call&) override { return 0; }
  int after(const Call& call) override {
    struct stat st {};
    if (call.op == Op::sync && ::fstat(call.fd, &st) == 0 && S_ISREG(st.st_mode))
      files_flushed.push_back(st.st_ino);
    if (call.op == Op::sync_drive) ++drive_flushes;
    if (call.op == Op::rename && call.to->filename() == ".backup-manifest.json")
      drive_flushes_before_record = drive_flushes;
    return 0;
  }

  std::vector<ino_t> files_flushed;
  int drive_flushes = 0;
  std::optional<int> drive_flushes_before_record;
};

// A flush per copy is a flush of the drive per file: a run that reads its copies back flushes
// none of them on its own, and its one flush of the drive comes before its record.
TEST_P(RunTest, CopiesReadBackAreFlushedByOneFlushOfTheDriveBeforeTheRecord) {
  write_file(src() / "a.txt", "alpha");
  write_file(src() / "sub" / "b.txt", "beta");
  BackupRun run = job_run();
  run.verify_after_backup = true;
  FlushLog flushes;
  auto result = perform(run);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_copied, 2u);
  EXPECT_EQ(history().back().files_verified, 2u);
  for (const char* copy : {"a.txt", "sub/b.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dst() / copy).c_str(), &st), 0);
    EXPECT_EQ(std::count(flushes.files_flushed.begin(), flushes.files_flushed.end(), st.st_ino), 0)
        << copy;
  }
  ASSERT_TRUE(flushes.drive_flushes_before_record);
  EXPECT_GE(*flushes.drive_flushes_before_record, 1);
}

// A name holding "\" (systemd's "mnt-my\x20disk.mount") is backed up under its bytes like any
// other, and every run of a job that keeps versions records its point in time.
TEST_P(RunTest, ANameHoldingABackslashIsBackedUpUnderItsBytes) {
  const std::string name = "mnt-my\\x20disk.mount";
  write_file(src() / name, "[Mount]");
  write_file(src() / "ok.txt", "fine");
  for (int run = 0; run < 2; ++run) {
    auto result = perform(job_run());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->kind, BackupResult::Kind::Completed) << run;
    EXPECT_EQ(result->errors, 0u);
    EXPECT_EQ(result->files_copied + result->files_skipped, 2u);
    EXPECT_EQ(history().back().status, "success");
  }
  EXPECT_TRUE(payloads("backup-warning").empty());
  EXPECT_EQ(read_file(dst() / name), "[Mount]");
  EXPECT_FALSE(fs::exists(dst() / "mnt-my"));
}

// A copy of a file whose name is not UTF-8 that fails: its sentence names the file, and the run
// is in the history, which holds only UTF-8, with that sentence as it reads.
TEST_P(RunTest, AFailedCopyOfANameThatIsNotUtf8IsInTheHistory) {
  write_file(src() / "caf\xe9.txt", "latin-1");
  write_file(src() / "ok.txt", "fine");
  write_file(dst() / "caf\xe9.txt" / "x", "a folder in the copy's place");
  auto result = perform(job_run());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::CompletedWithErrors);
  const auto complete = payloads("backup-complete");
  ASSERT_EQ(complete.size(), 1u);
  ASSERT_EQ(complete[0]["errorMessages"].size(), 1u);
  EXPECT_TRUE(complete[0]["errorMessages"][0].get<std::string>().starts_with(
      util::to_reversible_text("Failed to copy caf\xe9.txt: ")));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history().back().status, "partial_failure");
  ASSERT_EQ(history().back().error_messages.size(), 1u);
  EXPECT_TRUE(history().back().error_messages[0].starts_with("Failed to copy caf\xEF\xBF\xBD.txt: "));
}

TEST_P(RunTest, UnchangedFilesReportProgressEvery500) {
  for (int i = 0; i < 1000; ++i) write_file(src() / ("f" + std::to_string(i)), "x");
  BackupRun run = job_run();
  ASSERT_TRUE(perform(run));
  std::size_t yields = 0;
  ctx.yield = [&] { ++yields; };
  auto second = perform(run);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->files_skipped, 1000u);
  auto progress = payloads("backup-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["current"], 500);
  EXPECT_EQ(progress[0]["percentage"], 50);
  EXPECT_EQ(progress[1]["current"], 1000);
  for (const json& p : progress) EXPECT_EQ(p["fileName"], "");
  EXPECT_EQ(yields, 0u);  // nothing was copied, so the run never handed its thread back
}

TEST_P(RunTest, FailedCopiesAreCountedAndTheFirstTenKept) {
  BackupRun run = job_run();
  run.versioning.enabled = true;
  for (int i = 0; i < 14; ++i) write_file(src() / ("f" + std::to_string(i + 10)), "data");
  // A folder standing at a copy's place makes that copy fail to be put there.
  for (int i = 0; i < 12; ++i) write_file(dst() / ("f" + std::to_string(i + 10)) / "x", "y");
  auto result = perform(run);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::CompletedWithErrors);
  EXPECT_EQ(result->errors, 12u);
  EXPECT_EQ(payloads("backup-error").size(), 12u);
  const auto error = payloads("backup-error")[0];
  EXPECT_EQ(error["errorType"], "file_copy");
  EXPECT_EQ(error["severity"], "warning");
  const auto record = history().back();
  EXPECT_EQ(record.status, "partial_failure");
  EXPECT_EQ(record.errors_count, 12u);
  EXPECT_EQ(record.error_messages.size(), 10u);
  EXPECT_TRUE(record.error_messages[0].starts_with("Failed to copy f1"));
  EXPECT_EQ(snapshot_count(), 0u);  // a run with errors records no point in time
  auto manifest = store::parse_manifest(read_file(dst() / ".backup-manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->size(), 2u);  // failed files are not recorded

  // All of them failing: nothing copied.
  BackupRun none = job_run();
  none.source_path = (src() / "f10").string();
  none.destination_path = (dst() / "f10" / "x").string() + "-dir";
  write_file(*none.destination_path + "/f10/q", "in the way");
  auto nothing = perform(none);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->kind, BackupResult::Kind::NothingCopied);
  EXPECT_EQ(nothing->text, "1 errors, no files backed up");
  EXPECT_EQ(history().back().status, "failed");
}

TEST_P(RunTest, CancellingKeepsWhatWasCopiedAndRecordsNothingNew) {
  for (int i = 0; i < 5; ++i) write_file(src() / ("f" + std::to_string(i)), "first");
  BackupRun run = job_run();
  run.versioning.enabled = true;
  ASSERT_TRUE(perform(run));
  const std::string record_before = read_file(dst() / ".backup-manifest.json");
  for (int i = 0; i < 5; ++i) write_file(src() / ("f" + std::to_string(i)), "second!");

  std::stop_source stop;
  ctx.cancel = stop.get_token();
  int attempts = 0;
  ctx.yield = [&] {
    if (++attempts == 2) stop.request_stop();
  };
  auto result = perform(run);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::Cancelled);
  EXPECT_EQ(read_file(dst() / ".backup-manifest.json"), record_before);
  int second = 0;
  for (int i = 0; i < 5; ++i) second += read_file(dst() / ("f" + std::to_string(i))) == "second!";
  EXPECT_EQ(second, 2);
  EXPECT_EQ(snapshot_count(), 1u);
  ASSERT_EQ(payloads("backup-cancelled").size(), 1u);
  EXPECT_EQ(payloads("backup-cancelled")[0], json("job-1"));
  EXPECT_TRUE(payloads("backup-complete").empty());
  const auto record = history().back();
  EXPECT_EQ(record.status, "cancelled");
  EXPECT_EQ(record.files_copied, 2u);
  EXPECT_EQ(record.cloud_files_uploaded, 0u);
}

TEST_P(RunTest, CancellingAfterTheCopyLoopOfALocalJobChangesNothing) {
  for (int i = 0; i < 3; ++i) write_file(src() / ("f" + std::to_string(i)), "x");
  std::stop_source stop;
  ctx.cancel = stop.get_token();
  ctx.yield = [&] {
    if (fs::exists(dst() / "f2")) stop.request_stop();
  };
  auto result = perform(job_run());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
  EXPECT_EQ(history().back().status, "success");
  EXPECT_TRUE(fs::exists(dst() / ".backup-manifest.json"));
}

TEST_P(RunTest, SnapshotsFollowVersioningExceptInAnAddOnlyFolder) {
  write_file(src() / "a.txt", "a");
  BackupRun run = job_run();
  ASSERT_TRUE(perform(run));
  EXPECT_EQ(snapshot_count(), 0u);
  run.versioning.enabled = true;
  ASSERT_TRUE(perform(run));
  EXPECT_EQ(snapshot_count(), 1u);

  // An add-only folder has no record file: without a snapshot nothing would name its copies.
  BackupRun add_only = job_run();
  add_only.destination_path = (dir() / "log").string();
  add_only.append_only = true;
  auto first = perform(add_only);
  ASSERT_TRUE(first);
  ASSERT_EQ(store::list_snapshot_files(dir() / "log").size(), 1u);
  EXPECT_EQ(store::read_store_layout(dir() / "log").value(), store::StoreLayout::log);
  auto latest = store::latest_snapshot_of_job(dir() / "log", "job-1", nullptr);
  ASSERT_TRUE(latest);
  ASSERT_TRUE(latest->files.contains("a.txt"));
  EXPECT_TRUE(fs::exists(dir() / "log" / latest->files.at("a.txt").stored));
  EXPECT_FALSE(fs::exists(dir() / "log" / ".backup-manifest.json"));
}

// A record that cannot be saved leaves the folder's record saying something other than what
// the folder holds: the run is not complete, and no point in time is recorded over it.
TEST_P(RunTest, ARecordThatCannotBeSavedIsAnErrorOfTheRun) {
  write_file(src() / "a.txt", "alpha");
  BackupRun run = job_run();
  run.versioning.enabled = true;
  tuckvault::testing::FaultyStorage storage;
  // Every rename from the moment the copy stands in place: the record's three tries.
  bool armed = false;
  storage.at_each_call = [&] {
    if (armed || !fs::exists(dst() / "a.txt")) return;
    armed = true;
    storage.fail(util::StorageFaults::Op::rename, EIO, 3);
  };
  auto result = perform(run);
  storage.at_each_call = nullptr;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::CompletedWithErrors);
  EXPECT_EQ(result->errors, 1u);
  EXPECT_FALSE(fs::exists(dst() / ".backup-manifest.json"));
  const auto errors = payloads("backup-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with(
      "The files were backed up, but the record of what was copied could not be saved ("));
  EXPECT_EQ(payloads("backup-complete").at(0)["status"], "partial_failure");
  EXPECT_EQ(history().back().errors_count, 1u);
  EXPECT_EQ(snapshot_count(), 0u);
}

// The point in time is what a run of a job that keeps versions promises: a drive that fails to
// save it, or fails the flush after it, makes the run one with an error, as a record that could
// not be saved does, never one that says "completed".
TEST_P(RunTest, APointInTimeThatCannotBeWrittenOrFlushedIsAnErrorOfTheRun) {
  using Op = util::StorageFaults::Op;
  const fs::path record = dst() / ".backup-manifest.json";
  auto snapshot_begun = [this] {
    std::error_code ec;
    return !fs::is_empty(dst() / ".tuckvault" / "snapshots", ec) && !ec;
  };
  struct Case {
    const char* what;
    std::function<bool()> from;  // the next call of `op` fails once this holds
    Op op;
    const char* reason;
  } cases[] = {
      {"the flush before it, of the blobs it names", [&] { return fs::exists(record); },
       Op::sync_drive, "the drive failed to save the versions it keeps: "},
      {"its own write", snapshot_begun, Op::sync, "Could not write "},
      {"the flush after it", [this] { return !store::list_snapshot_files(dst()).empty(); },
       Op::sync_drive, "the drive failed to save it: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    write_file(src() / "a.txt", "alpha");
    BackupRun run = job_run();
    run.versioning.enabled = true;
    tuckvault::testing::FaultyStorage storage;
    bool armed = false;
    storage.at_each_call = [&] {
      if (armed || !c.from()) return;
      armed = true;
      storage.fail(c.op, EIO, 1);
    };
    auto result = perform(run);
    storage.at_each_call = nullptr;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, BackupResult::Kind::CompletedWithErrors);
    EXPECT_EQ(result->errors, 1u);
    const auto errors = payloads("backup-error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string said = errors[0]["message"];
    EXPECT_TRUE(said.starts_with("The files were backed up, but this moment could not be added "
                                 "to the backup's history (" +
                                 std::string(c.reason)))
        << said;
    EXPECT_EQ(payloads("backup-complete").at(0)["status"], "partial_failure");
    EXPECT_EQ(history().back().status, "partial_failure");
  }
}

// Fails every read of one folder's entries: the folder opens, and its listing breaks off.
class UnlistableFolder final : public util::StorageFaults {
 public:
  explicit UnlistableFolder(const fs::path& folder) {
    ::stat(folder.c_str(), &folder_);
    util::set_storage_faults(this);
  }
  ~UnlistableFolder() { util::set_storage_faults(nullptr); }
  UnlistableFolder(const UnlistableFolder&) = delete;
  UnlistableFolder& operator=(const UnlistableFolder&) = delete;

  int before(const Call& call) override {
    struct stat st {};
    return call.op == Op::list && ::fstat(call.fd, &st) == 0 && st.st_dev == folder_.st_dev &&
                   st.st_ino == folder_.st_ino
               ? EIO
               : 0;
  }
  int after(const Call&) override { return 0; }

 private:
  struct stat folder_ {};
};

// The listing says which copies stand in the backup folder, and so which ones are kept as
// versions before they are replaced: one that fails is not taken for an empty folder, whose
// copies would be replaced unkept.
TEST_P(RunTest, ABackupFolderThatCannotBeListedIsNotTakenForAnEmptyOne) {
  write_file(src() / "a.txt", "first version");
  BackupRun run = job_run();
  run.versioning.enabled = true;
  ASSERT_TRUE(perform(run));
  write_file(src() / "a.txt", "second version");
  testing::set_mtime(src() / "a.txt", 2'000'000'000);
  {
    UnlistableFolder failing(dst());
    auto refused = perform(run);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TuckVault could not list what the backup folder holds (" +
                                   dst().string() +
                                   ": Input/output error), so it changed nothing there: without "
                                   "that list it cannot tell which copies to keep as earlier "
                                   "versions before it replaces them. Check the drive, then run "
                                   "the backup again.");
  }
  EXPECT_EQ(read_file(dst() / "a.txt"), "first version");
  EXPECT_EQ(history().back().status, "failed");
  const std::string first = *store::hash_file_blake3(dst() / "a.txt");
  ASSERT_TRUE(perform(run));
  EXPECT_EQ(read_file(dst() / "a.txt"), "second version");
  EXPECT_EQ(read_file(*store::blob_path(dst(), first)), "first version");
}

// A run stopped after putting a copy in place and before writing the record leaves the new copy
// under the old entry; the next run takes the copy over and records it as it is, for the record
// (which verification checks) and for the snapshot (which restores go back to).
TEST_P(RunTest, ACopyTakenOverIsRecordedAsItIs) {
  struct Case {
    const char* what;
    bool compressed_before;  // the old entry names another copy, at "a.txt.zst"
  } cases[] = {{"a newer version under the old entry", false},
               {"a plain copy beside the old compressed one", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    write_file(src() / "a.txt", "first version");
    BackupRun run = job_run();
    run.versioning.enabled = true;
    run.compression = c.compressed_before;
    ASSERT_TRUE(perform(run));
    run.compression = false;

    // What the stopped run left: the new copy, carrying its source's time as a plain copy does.
    write_file(src() / "a.txt", "the second version");
    fs::copy_file(src() / "a.txt", dst() / "a.txt", fs::copy_options::overwrite_existing);
    struct stat st;
    ASSERT_EQ(::stat((src() / "a.txt").c_str(), &st), 0);
    testing::set_mtime(dst() / "a.txt", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

    const auto before = store::list_snapshot_files(dst());
    auto result = perform(run);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->files_copied, 0u);
    EXPECT_EQ(result->files_skipped, 1u);
    const std::string hash = *store::hash_file_blake3(dst() / "a.txt");
    auto entry = store::parse_manifest(read_file(dst() / ".backup-manifest.json"))->at("a.txt");
    EXPECT_EQ(entry,
              (store::ManifestEntry{18, static_cast<std::uint64_t>(st.st_mtim.tv_sec), hash,
                                    std::nullopt, "a.txt", 18, std::nullopt, false, store::unix_meta_of(st)}));
    EXPECT_EQ(new_snapshot(dst(), before).files.at("a.txt").blob, hash);
  }
}

// An add-only folder's copies are blobs, named by their content: a file whose size and time
// still match the newest snapshot keeps the blob that snapshot names.
TEST_P(RunTest, AnAddOnlyFolderCopiesOnlyWhatChanged) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(src() / name, name);
  BackupRun run = job_run();
  run.append_only = true;
  run.compression = true;
  auto first = perform(run);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->files_copied, 3u);
  const store::Snapshot before = new_snapshot(dst(), {});

  auto again = perform(run);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_copied, 0u);
  EXPECT_EQ(again->files_skipped, 3u);

  write_file(src() / "b.txt", "b, edited");
  testing::set_mtime(src() / "b.txt", 2'000'000'000);
  const auto listed = store::list_snapshot_files(dst());
  auto edited = perform(run);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->files_copied, 1u);
  EXPECT_EQ(edited->files_skipped, 2u);
  const store::Snapshot after = new_snapshot(dst(), listed);
  EXPECT_EQ(after.files.at("a.txt"), before.files.at("a.txt"));
  EXPECT_EQ(after.files.at("c.txt"), before.files.at("c.txt"));
  EXPECT_NE(after.files.at("b.txt").blob, before.files.at("b.txt").blob);
  EXPECT_EQ(store::measure(dst()).blobs, 4u);
}

// Equal bytes make one blob, named by them, however many files hold them: duplicates, and a
// file beside the stream its compressed copy is. Sharing that blob is not a clash.
TEST_P(RunTest, FilesOfEqualContentShareOneBlobInAnAddOnlyFolder) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    start_over();
    for (const char* name : {"one", "two", "sub/three"}) write_file(src() / name, "abcd");
    BackupRun run = job_run();
    run.append_only = true;
    run.compression = compressed;
    auto first = perform(run);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, BackupResult::Kind::Completed);
    EXPECT_EQ(first->files_copied, 3u);
    const store::Snapshot taken = new_snapshot(dst(), {});
    const store::SnapshotEntry& one = taken.files.at("one");
    ASSERT_TRUE(one.blob);
    const fs::path blob = *store::blob_path(dst(), *one.blob);
    EXPECT_EQ(store::hash_file(blob)->hash, *one.blob);
    for (const char* name : {"two", "sub/three"}) EXPECT_EQ(taken.files.at(name), one) << name;

    // The copy's own bytes as a source file of their own: for a compressed copy, its stream.
    write_file(src() / "one.zst", read_file(blob));
    const auto listed = store::list_snapshot_files(dst());
    auto again = perform(run);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, BackupResult::Kind::Completed);
    EXPECT_EQ((std::pair{again->files_copied, again->files_skipped}), (std::pair{1ul, 3ul}));
    const store::Snapshot next = new_snapshot(dst(), listed);
    EXPECT_EQ(next.files.at("one.zst").blob, one.blob);
    EXPECT_EQ(next.files.at("two"), one);
    EXPECT_EQ(store::measure(dst()).blobs, 1u);
  }
}

// Two jobs sharing an add-only folder, storing the same contents at the same time: each blob is
// published whole by a rename of equal bytes, whoever gets there first.
TEST_P(RunTest, TwoJobsStoringEqualContentAtOnceLeaveWholeBlobs) {
  constexpr int kFiles = 120, kContents = 5;
  std::vector<BackupRun> runs;
  for (const char* id : {"job-a", "job-b"}) {
    BackupRun run = job_run();
    run.job_id = id;
    run.source_path = (dir() / id).string();
    run.append_only = true;
    for (int i = 0; i < kFiles; ++i)
      write_file(dir() / id / ("f" + std::to_string(i)),
                 std::string(32 * 1024, static_cast<char>('a' + i % kContents)));
    runs.push_back(std::move(run));
  }
  runs[1].verify_after_backup = true;  // flushes what it publishes, and what it finds published

  // The folder is made an add-only store first, as the run queue never lets two runs begin one
  // folder at once; it is the blob writes of the two runs that go side by side.
  BackupRun seed = job_run();
  seed.job_id = "seed";
  seed.source_path = (dir() / "seed").string();
  seed.append_only = true;
  write_file(dir() / "seed" / "only", "seed");
  ASSERT_TRUE(perform_backup(state::OperationContext{}, seed));

  std::vector<std::expected<BackupResult, std::string>> results(runs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] {
        RunServices own;
        own.copy_workers = GetParam();
        results[i] = perform_backup(state::OperationContext{}, runs[i], own);
      });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
    EXPECT_EQ(result->files_copied, static_cast<std::uint64_t>(kFiles));
  }
  EXPECT_EQ(store::measure(dst()).blobs, static_cast<std::uint64_t>(kContents) + 1);
  for (const BackupRun& run : runs) {
    auto snapshot = store::latest_snapshot_of_job(dst(), run.job_id, nullptr);
    ASSERT_TRUE(snapshot) << run.job_id;
    EXPECT_EQ(snapshot->files.size(), static_cast<std::size_t>(kFiles));
    for (const auto& [path, entry] : snapshot->files) {
      auto held = store::hash_file(*store::blob_path(dst(), *entry.blob));
      ASSERT_TRUE(held) << path;
      EXPECT_EQ(held->hash, *entry.blob) << path;
      EXPECT_EQ(held->size, 32u * 1024) << path;
    }
  }
  for (const auto& e : fs::directory_iterator(store::blob_intake_dir(dst())))
    ADD_FAILURE() << "left in the intake: " << e.path();
}

TEST_P(RunTest, OneSourceOfALargerRunStaysSilentAboutItsStartAndEnd) {
  write_file(src() / "a.txt", "a");
  BackupRun run = job_run();
  run.part_of = new_run_handle("photos");
  run.key_file_note = "The key file's backup copy is missing.";
  auto result = perform(run);
  ASSERT_TRUE(result);
  for (const char* e : {"backup-started", "backup-complete", "backup-cancelled"})
    EXPECT_TRUE(payloads(e).empty()) << e;
  EXPECT_TRUE(history().empty());
  auto outcome = take_outcome(*run.part_of);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "success");
  EXPECT_EQ(outcome->files_copied, 1u);
  EXPECT_EQ(outcome->error_messages, std::vector<std::string>{*run.key_file_note});
  auto notices = payloads("notification");
  ASSERT_EQ(notices.size(), 1u);  // the key problem, which every run reports
  EXPECT_EQ(notices[0]["message"], *run.key_file_note);
}

TEST_P(RunTest, CloudDestinationsWithoutABackendAreErrors) {
  write_file(src() / "a.txt", "a");
  settings::CloudDestination drive;
  drive.name = "My Drive";
  drive.enabled = true;
  BackupRun run = job_run();
  run.versioning.enabled = true;
  run.cloud_destinations = {drive};
  auto result = perform(run);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, BackupResult::Kind::CompletedWithErrors);
  EXPECT_EQ(history().back().status, "partial_failure");
  EXPECT_EQ(history().back().error_messages,
            std::vector<std::string>{"Cloud backend for My Drive: uploads to GoogleDrive are not "
                                     "available in this version of TuckVault"});
  EXPECT_EQ(snapshot_count(), 0u);

  BackupRun cloud_only = job_run();
  cloud_only.destination_path.reset();
  cloud_only.cloud_destinations = {drive, drive};
  std::vector<std::string> uploads;
  services.cloud.create_backend = [&](const settings::CloudDestination&)
      -> std::expected<std::unique_ptr<CloudBackend>, std::string> {
    return std::make_unique<MemoryCloud>(uploads);
  };
  write_file(src() / "b.txt", "b");
  auto uploaded = perform(cloud_only);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->kind, BackupResult::Kind::Completed);
  EXPECT_EQ(uploads.size(), 4u);
  auto progress = payloads("backup-progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_TRUE(progress[0]["fileName"].get<std::string>().starts_with("\u2601 "));
  EXPECT_EQ(history().back().destination_path, "");
  EXPECT_EQ(history().back().cloud_files_uploaded, 4u);
}

// Compression stores notes.txt as notes.txt.zst, the name of the file beside it: one of the two
// keeps the name, on every run, and the record names it alone, with its copy's checksum. The
// other is a file not backed up, told by a warning, and no error.
TEST_P(RunTest, TwoFilesStoredUnderOneNameLeaveOneCopyOfOneFile) {
  write_file(src() / "notes.txt", std::string(500, 'n'));
  write_file(src() / "notes.txt.zst", "stored as it is");
  BackupRun run = job_run();
  run.compression = true;
  run.versioning.enabled = true;
  std::set<std::string> kept;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto result = perform(run);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, BackupResult::Kind::Completed);
    EXPECT_EQ((std::pair{result->errors, result->files_not_backed_up}), (std::pair{0ul, 1ul}));
    auto record = store::parse_manifest(read_file(dst() / ".backup-manifest.json"));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), 1u);
    const auto& [path, entry] = *record->begin();
    kept.insert(path);
    EXPECT_EQ(entry.blake3, store::hash_file(dst() / "notes.txt.zst")->hash);
  }
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(payloads("backup-error").size(), 0u);
}

TEST_P(RunTest, SwitchingCompressionOnMovesCopiesToTheirNewNames) {
  write_file(src() / "notes.txt", "some notes");
  BackupRun run = job_run();
  run.versioning.enabled = true;
  ASSERT_TRUE(perform(run));
  const std::string old_hash =
      *store::parse_manifest(read_file(dst() / ".backup-manifest.json"))->at("notes.txt").blake3;
  run.compression = true;
  auto result = perform(run);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files_copied, 1u);
  EXPECT_FALSE(fs::exists(dst() / "notes.txt"));
  EXPECT_TRUE(fs::exists(dst() / "notes.txt.zst"));
  EXPECT_TRUE(fs::exists(*store::blob_path(dst(), old_hash)));  // the old copy is history now
}

// The copy at the name a run stops using is kept as a version without its bytes being written
// again: a drive that keeps its folders' entries in order but none of the data written since the
// run began (its flush failed) still holds that version after a power cut.
TEST_P(RunTest, ACopyAtANameNoLongerUsedOutlivesAPowerCutAfterAFailedFlush) {
  using Op = util::StorageFaults::Op;
  write_file(src() / "notes.txt", "some notes");
  BackupRun run = job_run();
  run.versioning.enabled = true;
  ASSERT_TRUE(perform(run));
  const fs::path blob = *store::blob_path(dst(), *store::hash_file_blake3(dst() / "notes.txt"));
  run.compression = true;
  tuckvault::testing::FaultyStorage storage;
  storage.fail(Op::sync_drive, EIO, 2);
  EXPECT_FALSE(perform(run));
  for (const fs::path& folder : {dst(), blob.parent_path()}) {
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(util::sync_fd(fd.get()), 0);
  }
  storage.power_cut();
  EXPECT_EQ(read_file(blob), "some notes");
}

TEST_P(RunTest, HidingNamesAndShowingThemAgainLeavesOneRecord) {
  write_file(src() / "docs" / "a.txt", "alpha");
  const HeldKey key = test_key();
  BackupRun hidden = job_run();
  hidden.encryption_enabled = true;
  hidden.name_encryption = true;
  hidden.key = HeldKey{crypto::Key32(key.key.bytes()), key.id};
  ASSERT_TRUE(perform(hidden));
  EXPECT_FALSE(fs::exists(dst() / ".backup-manifest.json"));
  EXPECT_FALSE(fs::exists(dst() / "docs"));
  ASSERT_TRUE(fs::exists(store::sealed_record_path(dst())));

  BackupRun visible = job_run();
  visible.encryption_enabled = true;
  visible.key = HeldKey{crypto::Key32(key.key.bytes()), key.id};
  auto result = perform(visible);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->files_copied, 1u);
  EXPECT_FALSE(fs::exists(store::sealed_record_path(dst())));
  auto lookup = store::look_up_record(dst(), &key.key);
  ASSERT_TRUE(std::holds_alternative<store::PlainRecord>(lookup));
  EXPECT_EQ(std::get<store::PlainRecord>(lookup).entries.at("docs/a.txt").stored, "docs/a.txt.enc");
  // The copy under its hidden name went when the file moved to its visible name.
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(dst()))
    if (e.is_regular_file() && !e.path().string().contains("/.tuckvault")) ++files;
  EXPECT_EQ(files, 2u);  // the copy and the record

  // The next run reads the record it wrote, not the sealed one from before.
  auto again = perform(visible);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_skipped, 1u);
  EXPECT_EQ(again->files_copied, 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, RunTest, ::testing::Values(1, 4),
                         [](const auto& info) { return "Workers" + std::to_string(info.param); });

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
