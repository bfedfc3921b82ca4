// The one way the backup sources start outside programs (docker, the system's package and
// service tools, pkexec and the stage helper).
//
// A program is started with posix_spawnp and an argument list, never through a shell, so no
// argument can change what runs. The child inherits our environment and current folder, reads
// end of input at once (standard input is /dev/null) and gets no descriptor of ours but its three
// standard ones. Both output pipes are drained together, so a program that fills one while we
// wait on the other cannot stall. There is no time-out: a program that never ends blocks its
// caller for good. Every call blocks; run it where blocking is allowed.
#pragma once

#include <filesystem>
#include <span>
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

// Starts programs. It holds no state; it is passed down so that every program the sources start
// visibly goes through it.
class ProgramRunner {
 public:
  // The program by bare name (found on PATH) or by absolute path. A non-zero exit is no error
  // here; the error is the launch failure (code unavailable when the program was not found).
  util::Result<CapturedRun> run_captured(std::string_view program,
                                         std::span<const std::string> arguments) const;

  // As run_captured, but standard output goes straight into `output`, a new file that must not
  // exist yet ("Could not create <path>: ..." otherwise, and nothing is started). A program that
  // is not found is no error but a FileRun with not_installed set; the empty file then stays.
  util::Result<FileRun> run_to_file(std::string_view program,
                                    std::span<const std::string> arguments,
                                    const std::filesystem::path& output) const;
};

// The path as the sentences show it: its bytes, with any that are not UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace tuckvault::sources
