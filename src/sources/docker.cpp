/*
 * Builds the docker command lines and interprets what comes back. The docker_args functions only
 * assemble arguments and check nothing, so names and ids must pass check_docker_name or
 * is_container_id beforehand. run_docker reduces a run to its output or one error, and both
 * container steps go through it: list_project_containers yields full ids, and unpause_containers
 * accepts only such ids and loops until Docker reports each one as not paused.
 */
#include "sources/docker.hpp"

#include "util/text.hpp"

namespace tuckvault::sources {

namespace {

// Compares byte ranges, so the answer does not depend on the locale and bytes outside ASCII are
// refused.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The inner quotes belong to Docker's template syntax: label("x") gives {{.Label "x"}}.
std::string label(std::string_view name) { return "{{.Label \"" + std::string(name) + "\"}}"; }

using util::trimmed;

constexpr int kUnpauseAttempts = 3;
constexpr std::size_t kShortIdLength = 12;

}  // namespace

// Besides a leading "-", this keeps out blanks, "/" and "=". The last matters for pg_dump, which
// reads a database name containing "=" as a connection string.
bool check_docker_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !ascii_alnum(name.front())) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Shortened ids and capital letters are refused, so listings whose ids are checked here must be
// asked for with --no-trunc.
bool is_container_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The column order and count are a contract with parse_compose_listing, which reads fields by
// position and skips lines without exactly five. The separators are real tab characters.
std::string compose_listing_template() {
  return label(kComposeProjectLabel) + "\t" + label("com.docker.compose.project.working_dir") +
         "\t{{.Names}}\t{{.Image}}\t{{.State}}";
}

std::string containers_template() {
  return "{{.Names}}\t{{.Image}}\t{{.Status}}\t" + label("com.docker.compose.project.working_dir");
}

namespace docker_args {

// --no-trunc is needed because list_project_containers rejects ids shorter than 64 characters.
std::vector<std::string> project_containers(std::string_view project, bool running_only) {
  std::vector<std::string> args{
      "ps",       "--no-trunc",
      "--format", "{{.ID}}",
      "--filter", "label=" + std::string(kComposeProjectLabel) + "=" + std::string(project)};
  if (running_only) {
    // Docker gives a paused container the status "paused", so one that was paused beforehand is
    // not among the running ones.
    args.emplace_back("--filter");
    args.emplace_back("status=running");
  } else {
    args.emplace_back("--all");
  }
  return args;
}

// All ids go into one command. The list must not be empty, since docker pause needs at least one
// container.
std::vector<std::string> pause(const std::vector<std::string>& ids) {
  std::vector<std::string> args{"pause"};
  args.insert(args.end(), ids.begin(), ids.end());
  return args;
}

// Prints "true" or "false", the word unpause_containers compares against.
std::vector<std::string> inspect_paused(std::string_view id) {
  return {"inspect", "--format", "{{.State.Paused}}", std::string(id)};
}

std::vector<std::string> unpause(std::string_view id) { return {"unpause", std::string(id)}; }

std::vector<std::string> inspect_images(const std::vector<std::string>& ids) {
  std::vector<std::string> args{"inspect", "--format", "{{.Name}} {{.Config.Image}} {{.Image}}"};
  args.insert(args.end(), ids.begin(), ids.end());
  return args;
}

// The filter names the label without a value, so it matches containers of every project; --all
// adds the stopped ones.
std::vector<std::string> compose_listing() {
  return {"ps",       "--all",
          "--filter", "label=" + std::string(kComposeProjectLabel),
          "--format", compose_listing_template()};
}

// --clean with --if-exists puts drop statements in the dump that do not fail when an object is
// absent. Database and user are joined to their options with "=", but the container stands alone,
// so a leading "-" there would be read as an option.
std::vector<std::string> pg_dump(std::string_view container, std::string_view database,
                                 std::string_view user) {
  return {"exec",
          std::string(container),
          "pg_dump",
          "--clean",
          "--if-exists",
          "--dbname=" + std::string(database),
          "--username=" + std::string(user)};
}

std::vector<std::string> version() { return {"version"}; }
std::vector<std::string> compose_version() { return {"compose", "version"}; }
std::vector<std::string> containers() {
  return {"ps", "--all", "--no-trunc", "--format", containers_template()};
}
std::vector<std::string> volumes() { return {"volume", "ls"}; }
std::vector<std::string> networks() { return {"network", "ls"}; }

}  // namespace docker_args

// On a non-zero exit the standard output is discarded, so callers never see a partial listing as a
// result.
util::Result<std::string> run_docker(const ProgramRunner& runner,
                                     const std::vector<std::string>& arguments) {
  auto run = runner.run_captured(kDockerProgram, arguments);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->success) return std::move(run->stdout_text);
  if (run->stderr_text.empty())
    return std::unexpected(util::make_error(util::ErrorCode::io, "Docker gave no reason."));
  return std::unexpected(util::make_error(util::ErrorCode::io, std::move(run->stderr_text)));
}

util::Result<std::vector<std::string>> list_project_containers(const ProgramRunner& runner,
                                                               std::string_view project,
                                                               bool running_only) {
  auto listed = run_docker(runner, docker_args::project_containers(project, running_only));
  if (!listed)
    return std::unexpected(
        listed.error().prefixed("Could not list the containers of " + std::string(project) + ": "));
  std::vector<std::string> ids;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string id = trimmed(line);
    if (id.empty()) continue;
    // One unrecognised line fails the whole listing instead of being skipped, so the caller never
    // works with an incomplete set of containers.
    if (!is_container_id(id))
      return std::unexpected(util::make_error(
          util::ErrorCode::corrupt, "Docker listed a container as \"" + id +
                                        "\", which is not a container id TuckVault recognises."));
    ids.push_back(std::move(id));
  }
  return ids;
}

util::Result<void> unpause_containers(const ProgramRunner& runner,
                                      const std::vector<std::string>& ids) {
  std::vector<std::string> still_paused;
  for (const std::string& id : ids) {
    if (!is_container_id(id))
      return std::unexpected(util::make_error(
          util::ErrorCode::invalid, "\"" + id + "\" is not a container id TuckVault recognises."));
    bool done = false;
    // The usual case takes two rounds: the first inspection says "true" and an unpause follows,
    // then the second says "false" and ends the loop. A container that was never paused ends in
    // the first round, without an unpause being sent.
    for (int attempt = 0; attempt < kUnpauseAttempts && !done; ++attempt) {
      auto state = run_docker(runner, docker_args::inspect_paused(id));
      if (!state) {
        // Gone since the pause: nothing is left to unpause. Any other failure is tried again.
        done = state.error().text().find("No such") != std::string::npos;
        continue;
      }
      // Docker ends its output with a newline, so the text is trimmed before comparing.
      if (trimmed(*state) == "false") {
        done = true;
        continue;
      }
      // Its outcome is not told apart: the next inspection decides.
      (void)run_docker(runner, docker_args::unpause(id));
    }
    // The loop goes on to the remaining ids, so one stuck container does not keep the others
    // paused. The error names them all at the end.
    if (!done) still_paused.push_back(id.substr(0, kShortIdLength));
  }
  if (still_paused.empty()) return {};
  std::string list;
  for (const std::string& s : still_paused) list += (list.empty() ? "" : ", ") + s;
  return std::unexpected(util::make_error(util::ErrorCode::unavailable,
                                          "These containers are still paused: " + list + "."));
}

}  // namespace tuckvault::sources
