// What Docker knows of the Compose applications on this computer, for the window's source
// dialogs: every project with its containers, and for one project a suggested container,
// database and user for a PostgreSQL source. Docker is only asked to list; nothing is changed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/programs.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::sources {

struct ComposeContainer {
  std::string name;
  std::string image;
  std::string state;  // Docker's word: running, paused, exited, ...
  bool operator==(const ComposeContainer&) const = default;
};

struct ComposeProject {
  std::string project;
  std::string working_dir;                   // of the project's first listed container
  std::vector<ComposeContainer> containers;  // sorted by name
  bool operator==(const ComposeProject&) const = default;
};

struct PostgresGuess {
  std::optional<std::string> container;
  std::optional<std::string> database;
  std::optional<std::string> user;
  bool operator==(const PostgresGuess&) const = default;
};

// Docker's listing of every Compose container read into projects sorted by name. A line that is
// not five tab-separated fields, has no project or a working folder that is not absolute is left
// out. "Could not list the Docker apps: <reason>" when Docker fails, or has not answered after
// `give_up_after` (a window waits for this answer; tests shorten the wait).
[[nodiscard]] util::Result<std::vector<ComposeProject>> read_compose_projects(
    const ProgramRunner& runner, std::chrono::milliseconds give_up_after = kShortQuestionWait);

// The same reading of a listing's text.
std::vector<ComposeProject> parse_compose_listing(std::string_view listing);

// The text of the ".env" file in the project's working folder, or none when it is missing, not a
// plain file, unreadable or not UTF-8: a guess then goes on without it. Blocking.
std::optional<std::string> read_project_env(const ComposeProject& project);

// The first container (in name order) whose image holds "postgres" or "pgvecto" in any case;
// database and user from the project's ".env" text.
PostgresGuess guess_postgres_in_project(const ComposeProject& project,
                                        const std::optional<std::string>& env_text);

// The value of `first_key` in a ".env" text, else of `second_key`: "export " dropped, one pair of
// matching quotes around the value removed. The first matching line decides; a value that is not
// a name Docker may be given (check_docker_name) gives none.
std::optional<std::string> read_env_value(const std::optional<std::string>& text,
                                          std::string_view first_key, std::string_view second_key);

}  // namespace tuckvault::sources

namespace tuckvault::json {
template <>
struct Record<sources::ComposeContainer> {
  using R = sources::ComposeContainer;
  static constexpr std::string_view name = "ComposeContainer";
  static constexpr auto fields =
      std::tuple{field("name", &R::name).required(), field("image", &R::image).required(),
                 field("state", &R::state).required()};
};
template <>
struct Record<sources::ComposeProject> {
  using R = sources::ComposeProject;
  static constexpr std::string_view name = "ComposeProject";
  static constexpr auto fields = std::tuple{field("project", &R::project).required(),
                                            field("workingDir", &R::working_dir).required(),
                                            field("containers", &R::containers).required()};
};
template <>
struct Record<sources::PostgresGuess> {
  using R = sources::PostgresGuess;
  static constexpr std::string_view name = "PostgresGuess";
  static constexpr auto fields = std::tuple{
      field("container", &R::container), field("database", &R::database), field("user", &R::user)};
};
}  // namespace tuckvault::json
