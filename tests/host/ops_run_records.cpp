// Ops of what a finished run writes down (the last-run stamps, the last complete backup, the
// sources' dates, Backup All's stamps and the drive-release notice) and of the installing-update
// mark, on the handle of start_run_coordination. Stamps taken by the core itself come from the
// coordination's clock (the test clock once `start_test_clock` has made one).
#include <mutex>
#include <optional>

#include "coordination.hpp"
#include "host.hpp"
#include "runs/claims.hpp"
#include "runs/run_records.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
namespace runs = tuckvault::runs;
namespace tjson = tuckvault::json;
using nlohmann::json;

Reply saved(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return "null";
}

struct RunTimeArgs {
  std::string job_id;
  std::string trigger;
  std::string time;
  bool covers_auto = false;
  using A = RunTimeArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("trigger", &A::trigger).required(),
      tjson::field("time", &A::time).required(),
      tjson::field("covers_auto", &A::covers_auto),
  };
};

// {job_id, trigger, time, covers_auto?} → null, or the settings' error.
TUCKVAULT_HOST_OP("record_run_time", [](const RunTimeArgs& a) -> Reply {
  coordination_app();
  return saved(run_to_end(runs::record_run_time(a.job_id, a.trigger, a.time, a.covers_auto)));
});

struct JobArgs {
  std::string job_id;
  static constexpr auto fields = std::tuple{tjson::field("job_id", &JobArgs::job_id).required()};
};

// {job_id} → null; a failure is its "backup-warning" event.
TUCKVAULT_HOST_OP("record_complete_backup", [](const JobArgs& a) -> Reply {
  run_to_end(runs::record_complete_backup(coordination_app(), a.job_id));
  return "null";
});

struct SourceDatesArgs {
  std::string job_id;
  std::vector<std::string> source_ids;
  std::string time;
  using A = SourceDatesArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("source_ids", &A::source_ids).required(),
      tjson::field("time", &A::time).required(),
  };
};

// {job_id, source_ids, time} → null, or the settings' error.
TUCKVAULT_HOST_OP("save_source_dates", [](const SourceDatesArgs& a) -> Reply {
  coordination_app();
  return saved(run_to_end(runs::save_source_dates(a.job_id, a.source_ids, a.time)));
});

struct BackupAllArgs {
  std::vector<std::string> job_ids;
  std::string time;
  static constexpr auto fields =
      std::tuple{tjson::field("job_ids", &BackupAllArgs::job_ids).required(),
                 tjson::field("time", &BackupAllArgs::time).required()};
};

// {job_ids, time} → null, or the settings' error.
TUCKVAULT_HOST_OP("save_backup_all_stamps", [](const BackupAllArgs& a) -> Reply {
  coordination_app();
  return saved(run_to_end(runs::save_backup_all_stamps(a.job_ids, a.time)));
});

struct DriveReleaseArgs {
  std::string job_id;
  std::string job_name;
  std::optional<std::string> destination_uuid;
  bool power_off_after_backup = false;
  using A = DriveReleaseArgs;
  static constexpr auto fields = std::tuple{
      tjson::field("job_id", &A::job_id).required(),
      tjson::field("job_name", &A::job_name).required(),
      tjson::field("destination_uuid", &A::destination_uuid),
      tjson::field("power_off_after_backup", &A::power_off_after_backup).required(),
  };
};

// {job_id, job_name, destination_uuid?, power_off_after_backup} → null; the notices go out as
// "notification" events, the Home Assistant one as "test-home-assistant-notice" {jobId, message}.
TUCKVAULT_HOST_OP("check_drive_release", [](const DriveReleaseArgs& a) -> Reply {
  const auto& app = coordination_app();
  runs::check_drive_release(
      app, *app.backup_state(), a.job_id, a.job_name, a.destination_uuid, a.power_off_after_backup,
      [id = a.job_id](std::string_view message) {
        emit_event("test-home-assistant-notice", json{{"jobId", id}, {"message", message}}.dump());
      });
  return "null";
});

struct UpdateMark {
  std::mutex mutex;
  std::optional<runs::UpdateInProgress> held;
};

UpdateMark& update_mark() {
  static auto* mark = new UpdateMark;  // never destroyed: the host leaves through _Exit
  return *mark;
}

// {} → whether the mark was set; the host holds it until `clear_update_in_progress`.
TUCKVAULT_HOST_OP("mark_update_in_progress", [](const NoArgs&) -> Reply {
  auto mark = runs::mark_update_in_progress(coordination_app().backup_state());
  if (!mark) return json_text(false);
  auto& m = update_mark();
  std::lock_guard lock(m.mutex);
  m.held.emplace(std::move(*mark));
  return json_text(true);
});

// {} → whether the host held the mark; dropping it clears the mark.
TUCKVAULT_HOST_OP("clear_update_in_progress", [](const NoArgs&) -> Reply {
  auto& m = update_mark();
  std::lock_guard lock(m.mutex);
  const bool held = m.held.has_value();
  m.held.reset();
  return json_text(held);
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
