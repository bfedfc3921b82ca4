/*
 * Turns Docker's tab-separated container listing into projects, and a project's ".env" text into a
 * suggested database and user. For the listing, read_compose_projects runs docker and hands the
 * text to parse_compose_listing, which groups lines by project and sorts the result. For a
 * suggestion, read_project_env loads the text once and guess_postgres_in_project combines it with
 * the project's container list. The line and field helpers return views into the caller's text, so
 * that text must outlive them; results are copied into strings before they leave.
 */
#include "sources/compose_listing.hpp"

#include <algorithm>
#include <map>

#include "sources/docker.hpp"
#include "state/persist.hpp"
#include "util/json/text_in.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::string_view kBlank = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// Lines ended by "\n", a "\r" before it dropped; the text after the last "\n" is a line too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb" gives "a" and "b". Text ending in "\n" gives no extra empty line, and a "\r" on an
  // unterminated last line stays.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Empty fields are kept, so "a\t\tb" gives three fields and an empty line gives one. The field
// count in parse_compose_listing relies on this: a container with an empty label still has its
// columns in place.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of the first line whose key is `key`, as written (before the name check).
std::optional<std::string_view> find_value(const std::vector<std::string_view>& lines,
                                           std::string_view key) {
  for (std::string_view raw : lines) {
    std::string_view line = trim(raw);
    if (line.size() > 6 && line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    // The size check keeps a lone quote character from counting as both ends of a pair.
    if (value.size() >= 2 && ((value.front() == '\'' && value.back() == '\'') ||
                              (value.front() == '"' && value.back() == '"')))
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ComposeProject> parse_compose_listing(std::string_view listing) {
  std::vector<ComposeProject> projects;
  // Holds positions rather than pointers, because projects may reallocate as it grows. The
  // positions are valid only until the sort below.
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::string_view line : lines_of(listing)) {
    const auto fields = split_tabs(line);
    if (fields.size() != 5) continue;
    if (fields[0].empty() || !fields[1].starts_with('/')) continue;
    auto [it, added] = index.try_emplace(std::string(fields[0]), projects.size());
    if (added) projects.push_back({std::string(fields[0]), std::string(fields[1]), {}});
    projects[it->second].containers.push_back(
        {std::string(fields[2]), std::string(fields[3]), std::string(fields[4])});
  }
  std::sort(projects.begin(), projects.end(),
            [](const ComposeProject& a, const ComposeProject& b) { return a.project < b.project; });
  // Name order makes the container guess repeatable, since guess_postgres_in_project takes the
  // first match.
  for (auto& p : projects)
    std::stable_sort(
        p.containers.begin(), p.containers.end(),
        [](const ComposeContainer& a, const ComposeContainer& b) { return a.name < b.name; });
  return projects;
}

util::Result<std::vector<ComposeProject>> read_compose_projects(
    const ProgramRunner& runner, std::chrono::milliseconds give_up_after) {
  auto listing = run_docker(runner.answering_within(give_up_after), docker_args::compose_listing());
  if (!listing)
    return std::unexpected(std::move(listing.error()).prefixed("Could not list the Docker apps: "));
  return parse_compose_listing(*listing);
}

std::optional<std::string> read_project_env(const ComposeProject& project) {
  auto text = state::read_state_file(std::filesystem::path(project.working_dir) / ".env");
  // Text that is not UTF-8 is refused whole, not repaired.
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_env_value(const std::optional<std::string>& text,
                                          std::string_view first_key, std::string_view second_key) {
  if (!text) return std::nullopt;
  const auto lines = lines_of(*text);
  auto value = find_value(lines, first_key);
  // The second key is tried only when the first has no line at all. With "DB_USERNAME=" present
  // but empty, the empty value fails the name check and the answer is none, even if POSTGRES_USER
  // is set.
  if (!value) value = find_value(lines, second_key);
  if (!value || !check_docker_name(*value)) return std::nullopt;
  return std::string(*value);
}

PostgresGuess guess_postgres_in_project(const ComposeProject& project,
                                        const std::optional<std::string>& env_text) {
  PostgresGuess guess;
  // Only the first matching container is considered: if its name fails the check, no later one is
  // tried. Database and user are read independently, so the guess may be filled in part.
  auto it = std::find_if(project.containers.begin(), project.containers.end(),
                         [](const ComposeContainer& c) {
                           const std::string image = ascii_lower(c.image);
                           return image.find("postgres") != std::string::npos ||
                                  image.find("pgvecto") != std::string::npos;
                         });
  if (it != project.containers.end() && check_docker_name(it->name)) guess.container = it->name;
  guess.database = read_env_value(env_text, "DB_DATABASE_NAME", "POSTGRES_DB");
  guess.user = read_env_value(env_text, "DB_USERNAME", "POSTGRES_USER");
  return guess;
}

}  // namespace tuckvault::sources
