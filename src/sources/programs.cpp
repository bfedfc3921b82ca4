#include "sources/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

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
  return pid;
}

// Reads every open descriptor of `fds` to its end, at the same time, into the matching text.
void drain(std::span<util::UniqueFd*> fds, std::span<std::string*> into) {
  std::vector<pollfd> polled;
  char buffer[65536];
  for (;;) {
    polled.clear();
    for (util::UniqueFd* fd : fds)
      if (fd->valid()) polled.push_back(pollfd{fd->get(), POLLIN, 0});
    if (polled.empty()) return;
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (const pollfd& p : polled) {
      if (p.revents == 0) continue;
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
}

// True when the child exited with code 0.
bool wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

util::Error launch_error(std::string_view program, int err) {
  return util::Error{err == ENOENT ? util::ErrorCode::unavailable : util::error_code_for_errno(err),
                     err, describe_launch_failure(program, err)};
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

util::Result<CapturedRun> ProgramRunner::run_captured(
    std::string_view program, std::span<const std::string> arguments) const {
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
  drain(fds, texts);
  CapturedRun run;
  run.success = wait_for(*pid);
  run.stdout_text = util::utf8_lossy(out_bytes);
  run.stderr_text = trimmed(util::utf8_lossy(err_bytes));
  return run;
}

util::Result<FileRun> ProgramRunner::run_to_file(std::string_view program,
                                                 std::span<const std::string> arguments,
                                                 const std::filesystem::path& output) const {
  util::UniqueFd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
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
  drain(fds, texts);
  FileRun run;
  run.success = wait_for(*pid);
  run.stderr_text = trimmed(util::utf8_lossy(err_bytes));
  return run;
}

}  // namespace tuckvault::sources
