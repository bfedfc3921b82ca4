/*
 * Writes a description of the machine into a staging folder: the output of a list of commands,
 * then copies of a list of system files. A tool or file that is absent becomes a short note under
 * the same output name, while other failures give up the whole stage. Once begin_stage has
 * succeeded, its owed entry goes either to abandon_stage with the error or to the caller inside
 * the StagedSource. The command and file lists are parameters, so the function is not tied to the
 * two tables defined here.
 */
#include "sources/system_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sources/docker.hpp"
#include "sources/undo.hpp"
#include "util/posix.hpp"

namespace tuckvault::sources {

namespace {

util::Error system_error_of(int err) {
  return util::Error::from_errno(err, os_error_sentence(err));
}

// Writes `bytes` as the whole content of `path`, replacing what is there; a new file is for its
// owner only, like everything staged.
util::Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  // The mode 0600 counts only when open creates the file; one that already exists keeps its mode
  // and is merely emptied.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(system_error_of(errno));
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the part taken is cut off and the rest offered
    // again; an interrupted call is repeated with nothing cut off.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_of(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides whether the file
  // counts as written.
  if (const int e = fd.close(); e != 0) return std::unexpected(system_error_of(e));
  return {};
}

// The whole file, or the error number (ENOENT when it is not there).
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  auto fd = util::open_regular_for_reading(path);
  // Numbers from another error category are not errno values, so they are replaced by EINVAL;
  // passed on as they are, one could equal ENOENT and be taken for a missing file.
  if (!fd)
    return std::unexpected(fd.error().category() == std::system_category() ? fd.error().value()
                                                                           : EINVAL);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Reads until end of file instead of trusting a size asked for beforehand, so a file that
    // grows or shrinks meanwhile does no harm to the loop.
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// For error messages only: the arguments are joined by spaces without quoting, so the result is
// not fit to be run.
std::string command_line(const SetupCommand& command) {
  std::string line = command.program;
  for (const std::string& a : command.arguments) line += " " + a;
  return line;
}

}  // namespace

const std::vector<SetupCommand>& setup_commands() {
  // The last value of a row is text that, found in the error output of a failed run, means there
  // was nothing to list. The match is exact, including case. Without such text, a failure of an
  // installed program ends the stage.
  static const std::vector<SetupCommand> commands{
      {"packages-selections.txt", "dpkg", {"--get-selections"}, std::nullopt},
      {"packages-installed-by-hand.txt", "apt-mark", {"showmanual"}, std::nullopt},
      {"snaps.txt", "snap", {"list"}, "No snaps are installed"},
      {"crontab.txt", "crontab", {"-l"}, "no crontab for"},
      {"systemd-enabled-units.txt",
       "systemctl",
       {"list-unit-files", "--state=enabled", "--no-pager"},
       std::nullopt},
      {"kernel.txt", "uname", {"-a"}, std::nullopt},
      {"addresses.txt", "ip", {"-brief", "address"}, std::nullopt},
      {"disks.txt", "lsblk", {"-o", "NAME,SIZE,FSTYPE,UUID,MOUNTPOINTS"}, std::nullopt},
      {"docker-version.txt", std::string(kDockerProgram), docker_args::version(), std::nullopt},
      {"docker-compose-version.txt", std::string(kDockerProgram), docker_args::compose_version(),
       std::nullopt},
      {"docker-containers.txt", std::string(kDockerProgram), docker_args::containers(),
       std::nullopt},
      {"docker-volumes.txt", std::string(kDockerProgram), docker_args::volumes(), std::nullopt},
      {"docker-networks.txt", std::string(kDockerProgram), docker_args::networks(), std::nullopt},
  };
  return commands;
}

const std::vector<SetupFile>& setup_files() {
  static const std::vector<SetupFile> files{
      {"os-release.txt", "/etc/os-release"},  {"fstab.txt", "/etc/fstab"},
      {"hostname.txt", "/etc/hostname"},      {"hosts.txt", "/etc/hosts"},
      {"system-crontab.txt", "/etc/crontab"},
  };
  return files;
}

util::Result<StagedSource> write_down_system_setup(
    const ProgramRunner& runner, std::string_view job_id, const settings::Source& source,
    const std::filesystem::path& config_folder, const std::filesystem::path& staging_root,
    std::span<const SetupCommand> commands, std::span<const SetupFile> files) {
  auto stage = begin_stage(config_folder, staging_root, job_id, source.id);
  if (!stage) return std::unexpected(std::move(stage.error()));
  // Both names refer into stage, which therefore must stay alive and unmoved to the end of the
  // function.
  const std::filesystem::path& folder = stage->folder;
  const OwedRelease& staging = stage->owed;
  auto abandon = [&](util::Error error) {
    return std::unexpected(abandon_stage(staging, config_folder, std::move(error)));
  };

  for (const SetupCommand& command : commands) {
    const std::filesystem::path output = folder / command.output;
    auto run = runner.run_to_file(command.program, command.arguments, output);
    if (!run) return abandon(std::move(run.error()));
    // On success the output is already in its file. Otherwise the note written below replaces
    // whatever the failed run left there.
    if (run->success) continue;
    std::string note;
    if (run->not_installed) {
      // With the marker "no crontab for" and the error output "no crontab for root", crontab.txt
      // holds "Nothing: no crontab for root".
      note = command.program + " is not installed on this computer.\n";
    } else if (command.nothing_marker &&
               run->stderr_text.find(*command.nothing_marker) != std::string::npos) {
      note = "Nothing: " + run->stderr_text + "\n";
    } else {
      return abandon(util::make_error(
          util::ErrorCode::io,
          "`" + command_line(command) + "` failed while writing down this computer's setup: " +
              (run->stderr_text.empty() ? "it gave no reason." : run->stderr_text)));
    }
    if (auto written = write_whole(output, note); !written)
      return abandon(std::move(written.error()));
  }

  for (const SetupFile& file : files) {
    auto bytes = read_whole(file.source);
    std::string content;
    if (bytes) {
      content = std::move(*bytes);
    } else if (bytes.error() == ENOENT) {
      content = display_path(file.source) + " is not on this computer.\n";
    } else {
      return abandon(util::Error::from_errno(
          bytes.error(),
          "Could not read " + display_path(file.source) + ": " + os_error_sentence(bytes.error())));
    }
    if (auto written = write_whole(folder / file.copy, content); !written)
      return abandon(std::move(written.error()));
  }

  // recorded stays unset: the copies are new files holding only the contents, so the modes and
  // owners of the originals are not passed on.
  StagedSource staged;
  staged.folder_to_back_up = folder;
  staged.owed.push_back(staging);
  return staged;
}

}  // namespace tuckvault::sources
