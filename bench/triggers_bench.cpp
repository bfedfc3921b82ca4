// The triggers' cost. An idle program with ten jobs that have schedules, checks and folder
// watchers must wake only for its timers: one idle hour is run on the test clock and its CPU time
// reported (user + system, counter "cpu_s_per_idle_hour"), with the wake-ups it took. A watcher's
// setup over 100,000 files in 2,000 folders is timed, with the memory it holds while it watches
// (counters "heap_kib", the heap the watcher holds, and "rss_kib", the most the resident size
// grew in one setup; the kernel's memory for the inotify watches is in neither).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "runs/folder_watch.hpp"
#include "runs/schedulers.hpp"
#include "runs/timers.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace tuckvault;
namespace fs = std::filesystem;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The heap in use: unlike the resident size, it is not hidden by pages an earlier iteration left.
double heap_kib() {
  const auto m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class Shell final : public runs::Shell {
 public:
  void emit(std::string_view, std::string_view) override {}
  void exit(int) override {}
};

struct Program {
  Program()
      : runtime(2),
        timers(std::make_shared<runs::ManualTimers>(std::chrono::system_clock::time_point{} +
                                                    std::chrono::hours(24 * 20'000))),
        app(std::make_shared<Shell>(), runtime.executor(),
            runs::ManagedState{
                std::make_shared<runs::RunQueue>(
                    std::nullopt, std::make_shared<runs::WakeSignal>()),
                nullptr, nullptr, nullptr}) {}
  runs::Runtime runtime;
  std::shared_ptr<runs::ManualTimers> timers;
  runs::AppHandle app;
};

fs::path scratch(std::string_view name) {
  auto p = fs::temp_directory_path() / ("tuckvault-bench-" + std::string(name));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void BM_IdleHourTenJobs(benchmark::State& state) {
  Program program;
  const auto root = scratch("idle");
  std::vector<runs::WatcherHandle> watchers;
  std::vector<runs::SchedulerHandle> schedulers;
  settings::Schedule schedule;
  schedule.enabled = true;
  schedule.time = "03:00";
  settings::VerificationSettings check;
  check.enabled = true;
  for (int i = 0; i < 10; ++i) {
    const auto src = root / std::to_string(i);
    fs::create_directories(src / "sub");
    watchers.push_back(*runs::start_folder_watcher(program.app, program.timers, std::to_string(i),
                                                   {src.string(), {"*.tmp"}, 30}));
    schedulers.push_back(*runs::start_job_scheduler(program.app, program.timers, std::to_string(i),
                                                    schedule, std::string("2100-01-01T00:00:00Z"),
                                                    std::string("2100-01-01T00:00:00Z"), check));
  }
  while (program.timers->pending().size() < 20) std::this_thread::yield();
  std::uint64_t wakes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    wakes += program.timers->advance(std::chrono::hours(1));
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_s_per_idle_hour"] = cpu / static_cast<double>(state.iterations());
  state.counters["wakes_per_hour"] =
      static_cast<double>(wakes) / static_cast<double>(state.iterations());
  for (auto& w : watchers) w.stop(runs::WatcherCommand::Stop);
  for (auto& s : schedulers) s.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(root);
}
BENCHMARK(BM_IdleHourTenJobs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_WatcherSetup100kFiles(benchmark::State& state) {
  Program program;
  const auto root = scratch("tree");
  for (int d = 0; d < 2'000; ++d) {
    const auto dir = root / ("d" + std::to_string(d / 50)) / ("e" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) std::ofstream(dir / ("f" + std::to_string(f)));
  }
  long rss = 0;
  double heap = 0;
  for (auto _ : state) {
    const long before = rss_kib();
    const double heap_before = heap_kib();
    auto handle =
        runs::start_folder_watcher(program.app, program.timers, "big", {root.string(), {}, 30});
    if (!handle) state.SkipWithError(handle.error().c_str());
    rss = std::max(rss, rss_kib() - before);
    heap = heap_kib() - heap_before;
    state.PauseTiming();
    if (handle) handle->stop(runs::WatcherCommand::Stop);
    program.timers->advance(std::chrono::milliseconds(100));
    // The stopped watcher's task ends on the runtime's threads; let it free its notifier.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["heap_kib"] = heap;
  fs::remove_all(root);
}
BENCHMARK(BM_WatcherSetup100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
