// The command dispatcher's cost. A call of the window goes through dispatch_command as the shell
// makes it, from this thread, and the benchmark waits for its one answer; every figure is the
// median over the iterations, per call.
//
// What the dispatcher itself adds to a call — reading the arguments, the hop onto the runtime
// and back, writing the reply — is measured with rows of the table's own kind whose bodies hand
// back a reply made beforehand, of the size the real command gives (counter "dispatcher_us"):
//   - get_jobs with 200 jobs (no arguments, a reply of 200 jobs);
//   - get_backup_history with 500 records for each of 20 jobs, the history's cap (two optional
//     arguments, a reply of the 50 newest records of one job);
//   - get_job with no arguments, refused while its argument is read, through the real table.
// Beside them the real commands are timed whole (counter "call_us"): their bodies read the
// settings or the history afresh at every call, which is most of the time.
#include <cstdlib>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/table.hpp"
#include "runs/claims.hpp"
#include "runs/queue.hpp"
#include "settings/config.hpp"
#include "state/config_dir.hpp"
#include "state/history.hpp"
#include "state/settings_store.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace tuckvault;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Shell final : public runs::Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  void exit(int) override {}
};

class NoPrinting final : public commands::ShellFacilities {
 public:
  std::expected<void, std::string> print_window(const std::shared_ptr<void>&, std::string_view) override {
    return {};
  }
  [[noreturn]] void restart_program() override { std::abort(); }
};

fs::path scratch(std::string_view name) {
  auto p = fs::temp_directory_path() / ("tuckvault-bench-" + std::string(name));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A configuration folder of its own, the runtime and the managed state, as the program has them.
struct Program {
  explicit Program(std::string_view name) : folder(scratch(name)), runtime(2) {
    ::setenv(state::kConfigDirVariable.data(), folder.c_str(), 1);
    auto wake = std::make_shared<runs::WakeSignal>();
    cx.emplace(commands::Context{
        runs::AppHandle(std::make_shared<Shell>(), runtime.executor(),
                        runs::ManagedState{std::make_shared<runs::RunQueue>(std::nullopt, wake),
                                           std::make_shared<runs::BackupState>(wake),
                                           std::make_shared<state::NotificationPolicy>(),
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           {}}),
        std::make_shared<runs::WatcherState>(), std::make_shared<runs::SchedulerState>(),
        std::make_shared<backup::RansomwareWaitState>(), std::make_shared<NoPrinting>(), nullptr});
  }
  ~Program() {
    ::unsetenv(state::kConfigDirVariable.data());
    fs::remove_all(folder);
  }

  // One call of the table's command, start to answer; false when it was refused.
  bool invoke(std::string name, const nlohmann::json& args) {
    return call(std::move(name), args, [this](commands::CommandCall c) {
      return commands::dispatch_command(*cx, std::move(c));
    });
  }
  // The same for a row of the benchmark's own.
  bool start(const commands::Command& row, const nlohmann::json& args) {
    return call(std::string(row.name), args, [&](commands::CommandCall c) {
      commands::start_command(row, *cx, std::move(c));
      return true;
    });
  }

  template <class Dispatch>
  bool call(std::string name, const nlohmann::json& args, Dispatch dispatch) {
    std::promise<bool> answered;
    auto answer = answered.get_future();
    commands::CommandCall call{std::move(name), args, nullptr,
                               [&answered](bool ok, std::string text) {
                                 benchmark::DoNotOptimize(text.data());
                                 answered.set_value(ok);
                               }};
    if (!dispatch(std::move(call))) return false;
    return answer.get();
  }

  fs::path folder;
  runs::Runtime runtime;
  std::optional<commands::Context> cx;
};

settings::BackupJob bench_job(int i) {
  auto job =
      settings::BackupJob::make("Job " + std::to_string(i), "/home/me/data/" + std::to_string(i),
                                "/mnt/backup/" + std::to_string(i));
  job.id = "job-" + std::to_string(i);
  settings::CloudDestination d;
  d.id = "d-" + std::to_string(i);
  d.name = "Drive";
  d.enabled = true;
  d.folder_path = "TuckVault";
  d.refresh_token = settings::SecretField("keyring:cloud_d-" + std::to_string(i));
  job.cloud_destinations.push_back(std::move(d));
  return job;
}

void write_jobs(int count) {
  auto saved = state::update_config([count](settings::AppConfig& c) {
    for (int i = 0; i < count; ++i) c.jobs.push_back(bench_job(i));
  });
  if (!saved) throw std::runtime_error(saved.error().text());
}

double median_us(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times `start` (one whole call) per iteration; false from it skips the benchmark.
template <class Start>
void time_calls(benchmark::State& state, const char* counter, Start start) {
  std::vector<double> calls;
  for (auto _ : state) {
    const auto begin = Clock::now();
    const bool ok = start();
    calls.push_back(micros_since(begin));
    if (!ok) return state.SkipWithError("the call did not answer as expected");
  }
  state.counters[counter] = median_us(calls);
}

// The reply a canned body hands back, made before the benchmark starts.
const std::string* canned_reply = nullptr;
runs::Task<commands::Reply> canned_jobs(const commands::Context&) { co_return *canned_reply; }
runs::Task<commands::Reply> canned_history(const commands::Context&, std::optional<std::string>,
                                           std::optional<std::uint64_t>) {
  co_return *canned_reply;
}
constexpr commands::Command kCannedJobs = commands::command<&canned_jobs>("get_jobs");
constexpr commands::Command kCannedHistory = commands::command<&canned_history>(
    "get_backup_history", commands::optional_text("jobId"), commands::optional_count("limit"));

void BM_DispatcherShareGetJobs200(benchmark::State& state) {
  Program program("commands-jobs-share");
  write_jobs(200);
  const std::string reply = settings::write_jobs_compact(state::load_config().jobs);
  canned_reply = &reply;
  time_calls(state, "dispatcher_us",
             [&] { return program.start(kCannedJobs, nlohmann::json::object()); });
  state.counters["reply_kib"] = static_cast<double>(reply.size()) / 1024.0;
}
BENCHMARK(BM_DispatcherShareGetJobs200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InvokeGetJobs200(benchmark::State& state) {
  Program program("commands-jobs");
  write_jobs(200);
  time_calls(state, "call_us",
             [&] { return program.invoke("get_jobs", nlohmann::json::object()); });
}
BENCHMARK(BM_InvokeGetJobs200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DispatcherShareRefusedArgument(benchmark::State& state) {
  Program program("commands-refused");
  time_calls(state, "dispatcher_us",
             [&] { return !program.invoke("get_job", nlohmann::json::object()); });
}
BENCHMARK(BM_DispatcherShareRefusedArgument)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 500 records for each of 20 jobs, written as the history file.
std::expected<std::filesystem::path, std::string> write_history() {
  write_jobs(20);
  const auto path = state::history_file_path();
  if (!path) return std::unexpected(path.error().text());
  state::HistoryFile history;
  for (int n = 0; n < 500; ++n)
    for (int j = 0; j < 20; ++j) {
      state::BackupRecord r;
      r.id = "run-" + std::to_string(j) + "-" + std::to_string(n);
      r.job_id = "job-" + std::to_string(j);
      r.job_name = "Job " + std::to_string(j);
      r.started_at = "2025-01-01T00:00:00+00:00";
      r.started_at[14] = static_cast<char>('0' + n / 100 % 6);
      r.started_at[15] = static_cast<char>('0' + n / 10 % 10);
      r.started_at[18] = static_cast<char>('0' + n % 10);
      r.backup_type = "scheduled";
      r.status = "success";
      r.source_path = "/home/me/data";
      r.destination_path = "/mnt/backup";
      history.records.push_back(std::move(r));
    }
  if (auto saved = state::save_history(*path, history); !saved)
    return std::unexpected(saved.error().text());
  return *path;
}

const nlohmann::json kHistoryArgs = {{"jobId", "job-7"}, {"limit", 50}};

void BM_DispatcherShareGetBackupHistory(benchmark::State& state) {
  Program program("commands-history-share");
  const auto path = write_history();
  if (!path) return state.SkipWithError(path.error().c_str());
  const std::string reply = state::write_records_compact(state::job_history(*path, "job-7", 50));
  canned_reply = &reply;
  time_calls(state, "dispatcher_us", [&] { return program.start(kCannedHistory, kHistoryArgs); });
  state.counters["reply_kib"] = static_cast<double>(reply.size()) / 1024.0;
}
BENCHMARK(BM_DispatcherShareGetBackupHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InvokeGetBackupHistory500PerJob(benchmark::State& state) {
  Program program("commands-history");
  if (auto path = write_history(); !path) return state.SkipWithError(path.error().c_str());
  // The history commands' bodies come with their own change; until then the call is answered
  // as a command still to be built, and there is nothing to measure here.
  if (!program.invoke("get_backup_history", kHistoryArgs))
    return state.SkipWithError("get_backup_history is not built yet");
  time_calls(state, "call_us", [&] { return program.invoke("get_backup_history", kHistoryArgs); });
}
BENCHMARK(BM_InvokeGetBackupHistory500PerJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
