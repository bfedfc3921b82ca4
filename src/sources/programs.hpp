// The one way the backup sources start outside programs (docker, the system's package and
// service tools, pkexec and the stage helper).
//
// A program is started with posix_spawnp and an argument list, never through a shell, so no
// argument can change what runs. The child inherits our environment and current folder, reads
// end of input at once (standard input is /dev/null) and gets no descriptor of ours but its three
// standard ones. Both output pipes are drained together, so a program that fills one while we
// wait on the other cannot stall. Every call blocks; run it where blocking is allowed.
//
// A program may take as long as it needs (a database dump has no time limit), but it never
// outlives the reason it was started: when the runner's stop token is set (the run was cancelled
// or the program is quitting), or when a runner made for a short question has waited too long,
// the program is sent SIGTERM, and SIGKILL when it is still there kEndGrace later. The call then
// fails with a sentence that names the program. Once the program itself has ended, a descendant
// that still holds its output pipes does not hold the caller: what is already written is read,
// and no more.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tuckvault::sources {

// How a program run by run_captured ended.
struct CapturedRun {
  std::string stdout_text;  // as written, made UTF-8 (each invalid sequence becomes U+FFFD)
  std::string stderr_text;  // the same, with white space removed at both ends
  bool success = false;     // exit code 0
};

// How a program run by run_to_file ended.
struct FileRun {
  std::string stderr_text;     // as in CapturedRun; the "not installed" sentence when not_installed
  bool success = false;        // the program ran and exited with code 0
  bool not_installed = false;  // the program was not found
};

// The operating system's text for an error number as the sentences show it:
// "Permission denied (os error 13)". Callers search it for such words.
std::string os_error_sentence(int err);

// "<program> is not installed on this computer, or is not where TuckVault can find it." for a
// program that was not found (ENOENT), else "Could not run <program>: " + os_error_sentence.
std::string describe_launch_failure(std::string_view program, int err);

// How long a short question to a program (the Compose listing behind the source dialogs) may
// take before it is given up.
inline constexpr std::chrono::milliseconds kShortQuestionWait{30'000};

// How long a program sent SIGTERM is given to end before it is killed.
inline constexpr std::chrono::milliseconds kEndGrace{5'000};

// Starts programs. It is passed down so that every program the sources start visibly goes
// through it; all it holds is what may end them early.
class ProgramRunner {
 public:
  // Programs run until they end.
  ProgramRunner() = default;
  // Programs are ended when `stop` is set: "<program> was stopped because the backup was
  // cancelled or TuckVault is closing."
  explicit ProgramRunner(std::stop_token stop) : stop_(std::move(stop)) {}

  // This runner, but a program still running after `limit` is ended: "<program> did not answer
  // within 30 seconds, so TuckVault stopped it."
  ProgramRunner answering_within(std::chrono::milliseconds limit) const;

  // A runner for work that must be done even when the run is stopped (making paused containers
  // run again): not ended by the stop token, but given up after kShortQuestionWait, so that a
  // program that hangs cannot hold a quitting program.
  ProgramRunner for_undo() const;

  // The program by bare name (found on PATH) or by absolute path. A non-zero exit is no error
  // here; the error is the launch failure (code unavailable when the program was not found), or
  // the program ended by the stop token (code cancelled) or by the time limit (timed_out).
  [[nodiscard]] util::Result<CapturedRun> run_captured(std::string_view program,
                                         std::span<const std::string> arguments) const;

  // As run_captured, but standard output goes straight into `output`, a new file that must not
  // exist yet ("Could not create <path>: ..." otherwise, and nothing is started). A program that
  // is not found is no error but a FileRun with not_installed set; the empty file then stays.
  // The file is made readable and writable by its owner only: it holds a user's data.
  [[nodiscard]] util::Result<FileRun> run_to_file(std::string_view program,
                                    std::span<const std::string> arguments,
                                    const std::filesystem::path& output) const;

 private:
  std::stop_token stop_;
  std::optional<std::chrono::milliseconds> limit_;
};

// The path as the sentences show it: its bytes, with any that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace tuckvault::sources
