#include "sources/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "util/children.hpp"
#include "util/clock.hpp"
#include "util/posix.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace tuckvault::sources {

namespace {

std::string trimmed(std::string text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto end = text.find_last_not_of(kSpace);
  if (end == std::string::npos) return {};
  text.erase(end + 1);
  text.erase(0, text.find_first_not_of(kSpace));
  return text;
}

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Starts the program with standard input on /dev/null, standard output on `out_fd` and standard
// error on `err_fd`; every other descriptor is closed in the child (ours are close-on-exec too,
// but a library's may not be). Gives the child's pid or the error number.
std::expected<pid_t, int> spawn(std::string_view program, std::span<const std::string> arguments,
                                int out_fd, int err_fd) {
  FileActions actions;
  if (!actions.ok()) return std::unexpected(ENOMEM);
  int r = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (r == 0) r = ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
  if (r == 0) r = ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);
  if (r == 0) r = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (r != 0) return std::unexpected(r);

  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  r = ::posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (r != 0) return std::unexpected(r);
  util::track_child(pid);
  return pid;
}

// Why a program was ended before it ended by itself.
enum class Ending { none, stopped, timed_out };

// How a supervised program ended: its wait status, when it was reaped, and whether we ended it.
struct Finished {
  std::optional<int> status;
  Ending ending = Ending::none;
  bool success() const {
    return ending == Ending::none && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

// Wakes the wait below when the stop token is set. It runs on the thread that sets the token, so
// it only writes to the eventfd.
struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

// The poll time-out that wakes us at the earliest of `times` (none: no time-out).
int poll_timeout(
    std::initializer_list<std::optional<std::chrono::steady_clock::time_point>> times) {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const auto& t : times)
    if (t && (!first || *t < *first)) first = t;
  if (!first) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*first - util::system_clock().steady_now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Reads every open descriptor of `fds` into the matching text, at the same time, while the child
// runs, and reaps it. When `stop` is set or `limit` has passed the child is sent SIGTERM, and
// SIGKILL kEndGrace later. Once the child has ended, only what the pipes already hold is read: a
// descendant that kept them open does not hold us.
Finished supervise(pid_t pid, std::span<util::UniqueFd*> fds, std::span<std::string*> into,
                   const std::stop_token& stop, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  // The pid is ours until it is reaped (here, by reap_child), so neither the pidfd nor kill() can
  // reach another process.
  const util::UniqueFd child(::pidfd_open(pid, 0));
  const util::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (wake.valid()) on_stop.emplace(stop, WakeOnStop{wake.get()});
  // Without either descriptor the ending is still seen, on a short poll instead of a wake-up.
  const bool woken = child.valid() && wake.valid();

  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  std::optional<Clock::time_point> kill_at;
  Finished done;
  std::vector<pollfd> polled;
  char buffer[65536];
  for (;;) {
    if (!done.status) done.status = util::reap_child(pid);
    const auto now = Clock::now();
    if (!done.status && done.ending == Ending::none) {
      if (stop.stop_requested())
        done.ending = Ending::stopped;
      else if (deadline && now >= *deadline)
        done.ending = Ending::timed_out;
      if (done.ending != Ending::none) {
        ::kill(pid, SIGTERM);
        kill_at = now + kEndGrace;
      }
    }
    if (!done.status && kill_at && now >= *kill_at) {
      ::kill(pid, SIGKILL);
      kill_at.reset();
    }

    polled.clear();
    for (util::UniqueFd* fd : fds)
      if (fd->valid()) polled.push_back(pollfd{fd->get(), POLLIN, 0});
    if (done.status && polled.empty()) break;
    int timeout = 0;
    if (!done.status) {
      if (child.valid()) polled.push_back(pollfd{child.get(), POLLIN, 0});
      if (wake.valid()) polled.push_back(pollfd{wake.get(), POLLIN, 0});
      timeout = poll_timeout({done.ending == Ending::none ? deadline : std::nullopt, kill_at});
      if (!woken && (timeout < 0 || timeout > 100)) timeout = 100;
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Nothing more can be read; the child is still waited for, and still ended on time.
      for (util::UniqueFd* fd : fds) fd->close();
      if (!done.status) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (ready == 0 && done.status) break;  // all that was written before the end is read
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
      if (p.fd == wake.get()) {
        std::uint64_t count = 0;
        (void)!::read(p.fd, &count, sizeof count);
        continue;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i]->get() != p.fd) continue;
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n > 0)
          into[i]->append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          fds[i]->close();
      }
    }
  }
  return done;
}

std::string span_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

util::Error launch_error(std::string_view program, int err) {
  return util::Error{err == ENOENT ? util::ErrorCode::unavailable : util::error_code_for_errno(err),
                     err, describe_launch_failure(program, err)};
}

util::Error stopped_error(std::string_view program) {
  return util::make_error(util::ErrorCode::cancelled,
                          std::string(program) +
                              " was stopped because the backup was cancelled or TuckVault is "
                              "closing.");
}

util::Error ended_error(std::string_view program, Ending ending,
                        std::optional<std::chrono::milliseconds> limit) {
  if (ending == Ending::stopped) return stopped_error(program);
  return util::make_error(util::ErrorCode::timed_out,
                          std::string(program) + " did not answer within " +
                              span_text(limit.value_or(kShortQuestionWait)) +
                              ", so TuckVault stopped it.");
}

}  // namespace

std::string os_error_sentence(int err) {
  return util::os_error_text(err) + " (os error " + std::to_string(err) + ")";
}

std::string describe_launch_failure(std::string_view program, int err) {
  if (err == ENOENT)
    return std::string(program) +
           " is not installed on this computer, or is not where TuckVault can find it.";
  return "Could not run " + std::string(program) + ": " + os_error_sentence(err);
}

std::string display_path(const std::filesystem::path& path) {
  return util::utf8_lossy(path.native());
}

ProgramRunner ProgramRunner::answering_within(std::chrono::milliseconds limit) const {
  ProgramRunner limited = *this;
  limited.limit_ = limit;
  return limited;
}

ProgramRunner ProgramRunner::for_undo() const {
  return ProgramRunner().answering_within(kShortQuestionWait);
}

util::Result<CapturedRun> ProgramRunner::run_captured(
    std::string_view program, std::span<const std::string> arguments) const {
  if (stop_.stop_requested()) return std::unexpected(stopped_error(program));
  auto out = make_pipe();
  if (!out) return std::unexpected(launch_error(program, out.error()));
  auto err = make_pipe();
  if (!err) return std::unexpected(launch_error(program, err.error()));
  auto pid = spawn(program, arguments, out->write.get(), err->write.get());
  if (!pid) return std::unexpected(launch_error(program, pid.error()));
  out->write.close();
  err->write.close();

  std::string out_bytes, err_bytes;
  util::UniqueFd* fds[] = {&out->read, &err->read};
  std::string* texts[] = {&out_bytes, &err_bytes};
  const Finished finished = supervise(*pid, fds, texts, stop_, limit_);
  if (finished.ending != Ending::none)
    return std::unexpected(ended_error(program, finished.ending, limit_));
  CapturedRun run;
  run.success = finished.success();
  run.stdout_text = util::utf8_lossy(out_bytes);
  run.stderr_text = trimmed(util::utf8_lossy(err_bytes));
  return run;
}

util::Result<FileRun> ProgramRunner::run_to_file(std::string_view program,
                                                 std::span<const std::string> arguments,
                                                 const std::filesystem::path& output) const {
  if (stop_.stop_requested()) return std::unexpected(stopped_error(program));
  util::UniqueFd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) {
    const int e = errno;
    return std::unexpected(util::Error::from_errno(
        e, "Could not create " + display_path(output) + ": " + os_error_sentence(e)));
  }
  auto err = make_pipe();
  if (!err) return std::unexpected(launch_error(program, err.error()));
  auto pid = spawn(program, arguments, file.get(), err->write.get());
  if (!pid) {
    if (pid.error() == ENOENT)
      return FileRun{describe_launch_failure(program, ENOENT), false, true};
    return std::unexpected(launch_error(program, pid.error()));
  }
  err->write.close();
  file.close();  // the child holds its own copy

  std::string err_bytes;
  util::UniqueFd* fds[] = {&err->read};
  std::string* texts[] = {&err_bytes};
  const Finished finished = supervise(*pid, fds, texts, stop_, limit_);
  if (finished.ending != Ending::none)
    return std::unexpected(ended_error(program, finished.ending, limit_));
  FileRun run;
  run.success = finished.success();
  run.stderr_text = trimmed(util::utf8_lossy(err_bytes));
  return run;
}

}  // namespace tuckvault::sources
