// The PostgreSQL source: the database dumped by pg_dump inside its container (docker exec),
// straight into "<database>.sql" in the source's staging folder. The dump never passes through
// memory; only its last 4,096 bytes are read back to check that pg_dump reached its closing
// marker, since a cut dump restores as a database with things missing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/source.hpp"
#include "sources/programs.hpp"
#include "sources/staging.hpp"
#include "util/error.hpp"

namespace tuckvault::sources {

// pg_dump's last lines: "--\n-- PostgreSQL database dump complete\n--".
inline constexpr std::string_view kDumpCompleteMarker =
    "--\n-- PostgreSQL database dump complete\n--";
inline constexpr std::size_t kDumpTailBytes = 4096;

// Container, database and user are checked (check_docker_name) before anything is journalled,
// made or run. The staging folder's "remove_dir" is owed in `config_folder`'s journal before the
// folder is cleared; any failure after that removes the folder again (abandon_stage).
[[nodiscard]] util::Result<StagedSource> dump_postgres(const ProgramRunner& runner, std::string_view job_id,
                                         const settings::Source& source,
                                         const settings::Postgres& postgres,
                                         const std::filesystem::path& config_folder,
                                         const std::filesystem::path& staging_root);

// The file's last kDumpTailBytes bytes (all of it when shorter).
[[nodiscard]] util::Result<std::string> read_dump_tail(const std::filesystem::path& path);

// True when the text ends with the marker, allowing white space after it and one trailing
// "\unrestrict <key>" line (with white space around it).
bool dump_is_complete(std::string_view tail);

}  // namespace tuckvault::sources
