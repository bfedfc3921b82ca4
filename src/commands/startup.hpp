// What the window asks on every refresh, and printing the window.
#pragma once

#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "state/notifications.hpp"
#include "util/json/record.hpp"

namespace tuckvault::commands {

// The reply of get_startup_warnings.
struct StartupWarnings {
  std::string config_recovery;  // the settings health: "ok", "recovered" or "degraded"
  std::vector<state::StandingProblem> standing_problems;
};

// The settings health and the jobs' standing problems. The dispatcher answers it at once on the
// thread that receives the window's calls, so it is a plain function: it reads two pieces of
// state held in memory, each under its own short lock, and touches no file.
Reply get_startup_warnings(const Context& cx);

// The name a page printed to a file is offered under: `file_name` as the window gave it (a job's
// name may hold a "/", which would make it a folder), else the product's name.
std::string print_file_name(const std::optional<std::string>& file_name);

// Asks the shell to open the print dialog for the calling window, printing to a file under
// print_file_name; null once the request is accepted (it does not wait for the user), or the
// sentence with the shell's reason.
runs::Task<Reply> print_this_window(const Context& cx, std::optional<std::string> file_name);

}  // namespace tuckvault::commands

namespace tuckvault::json {

template <>
struct Record<commands::StartupWarnings> {
  using R = commands::StartupWarnings;
  static constexpr std::string_view name = "StartupWarnings";
  static constexpr auto fields = std::tuple{
      field("configRecovery", &R::config_recovery),
      field("standingProblems", &R::standing_problems),
  };
};

}  // namespace tuckvault::json
