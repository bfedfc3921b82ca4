// The docker command-line program: every argument list this program sends it, the runner that
// turns its outcome into standard output or one reason, and the two container steps built on it
// (listing a Compose project's containers, making paused containers run again).
//
// Names that reach these argument lists come from the settings or from Docker itself, so they
// are checked first: check_docker_name for project, container, database and user names (a name
// starting with "-" would be read as an option), is_container_id for container ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sources/programs.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

inline constexpr std::string_view kDockerProgram = "docker";
inline constexpr std::string_view kComposeProjectLabel = "com.docker.compose.project";

// 1 to 128 bytes, the first an ASCII letter or digit, every one an ASCII letter, digit, ".", "_"
// or "-".
bool check_docker_name(std::string_view name);

// Exactly 64 characters of 0-9 and a-f: the untruncated id Docker lists.
bool is_container_id(std::string_view id);

// The argument lists after "docker", one function per invocation.
namespace docker_args {
// ps of the containers of a Compose project: the running ones, or all of them.
std::vector<std::string> project_containers(std::string_view project, bool running_only);
std::vector<std::string> pause(const std::vector<std::string>& ids);
std::vector<std::string> inspect_paused(std::string_view id);
std::vector<std::string> unpause(std::string_view id);
// Name, configured image and image id of each container, for the image record.
std::vector<std::string> inspect_images(const std::vector<std::string>& ids);
// Every container of every Compose project: project, working folder, names, image, state.
std::vector<std::string> compose_listing();
std::vector<std::string> pg_dump(std::string_view container, std::string_view database,
                                 std::string_view user);
// The system description's rows.
std::vector<std::string> version();
std::vector<std::string> compose_version();
std::vector<std::string> containers();
std::vector<std::string> volumes();
std::vector<std::string> networks();
}  // namespace docker_args

// The format templates, each passed as one argument: T of the Compose listing, S of the system
// description's container list.
std::string compose_listing_template();
std::string containers_template();

// Runs docker with `arguments`: its standard output on exit code 0, else its trimmed error
// output, or "Docker gave no reason." when that is empty; a launch failure's sentence when
// docker could not be started.
[[nodiscard]] util::Result<std::string> run_docker(const ProgramRunner& runner,
                                     const std::vector<std::string>& arguments);

// The ids of the containers of Compose project `project`, in Docker's order.
[[nodiscard]] util::Result<std::vector<std::string>> list_project_containers(const ProgramRunner& runner,
                                                               std::string_view project,
                                                               bool running_only);

// Makes sure each container runs again: up to three inspections per container, each followed by
// an unpause while it still shows paused. A container that no longer exists counts as unpaused.
// Fails with "These containers are still paused: <first 12 characters of each>." or, for an id
// that is not a container id, at once with "\"<id>\" is not a container id TuckVault
// recognises." (ids after it are not handled).
[[nodiscard]] util::Result<void> unpause_containers(const ProgramRunner& runner,
                                      const std::vector<std::string>& ids);

}  // namespace tuckvault::sources
