/*
 * Dumps a PostgreSQL database from a Docker container into a staging folder and accepts the file
 * only if its end shows that the dump ran through. Names are checked first, then the folder is
 * staged, pg_dump runs through the given runner, and the tail of the file is read back. After
 * staging, each failure goes through abandon_stage; success passes the folder and its owed release
 * to the caller.
 */
#include "sources/postgres.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sources/docker.hpp"
#include "sources/undo.hpp"
#include "util/posix.hpp"
#include "util/utf8.hpp"

namespace tuckvault::sources {

namespace {

// Pass errno straight after the failing call, before another call can overwrite it.
util::Error os_error(int err) { return util::Error::from_errno(err, os_error_sentence(err)); }

// For "ab \n" the last kept index is 1, so erasing starts at 2. Text of nothing but whitespace has
// no such index and is emptied.
void trim_end(std::string& text) {
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

// Empty means the name is accepted. Database and user follow the same rule as the container.
std::optional<util::Error> refused_name(std::string_view label, std::string_view value) {
  if (check_docker_name(value)) return std::nullopt;
  return util::make_error(util::ErrorCode::invalid,
                          "The " + std::string(label) + " \"" + std::string(value) +
                              "\" is not a name TuckVault will pass to Docker. Names may hold "
                              "letters, digits, '.', '_' and '-', and start with a letter or "
                              "digit.");
}

}  // namespace

util::Result<std::string> read_dump_tail(const std::filesystem::path& path) {
  auto fd = util::open_regular_for_reading(path);
  // Only system-category values are errno numbers that os_error_sentence can word; other
  // categories supply their own message.
  if (!fd)
    return std::unexpected(util::Error::from_error_code(
        fd.error(),
        "Could not read the dump back: " + (fd.error().category() == std::system_category()
                                                ? os_error_sentence(fd.error().value())
                                                : fd.error().message())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno));
  const off_t size = st.st_size;
  // A file shorter than the tail is read from its start, as a negative offset would make lseek
  // fail.
  const off_t start = size >= static_cast<off_t>(kDumpTailBytes) ? size - kDumpTailBytes : 0;
  if (::lseek(fd->get(), start, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  std::string tail;
  char buffer[kDumpTailBytes];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
  }
  return tail;
}

bool dump_is_complete(std::string_view tail) {
  std::string text = util::utf8_lossy(tail);  // the tail may begin inside a character
  // Trailing line breaks must go first, or the search below would find an empty last line.
  trim_end(text);
  const auto last_break = text.rfind('\n');
  const std::string_view last_line = last_break == std::string::npos
                                         ? std::string_view(text)
                                         : std::string_view(text).substr(last_break + 1);
  // The prefix is 12 characters long: a backslash, ten letters and a space. Since trailing blanks
  // are already trimmed, a match always has text after the space. pg_dump can write this line
  // after its completion marker, so it is removed before the marker is looked for.
  if (last_line.size() >= 12 && last_line.starts_with("\\unrestrict ")) {
    // `last_line` points into `text` and must not be used after this.
    text.erase(last_break == std::string::npos ? 0 : last_break + 1);
    trim_end(text);
  }
  return text.ends_with(kDumpCompleteMarker);
}

util::Result<StagedSource> dump_postgres(const ProgramRunner& runner, std::string_view job_id,
                                         const settings::Source& source,
                                         const settings::Postgres& postgres,
                                         const std::filesystem::path& config_folder,
                                         const std::filesystem::path& staging_root) {
  // Checked first: a name starting with "-" would reach docker and pg_dump as an option.
  for (auto [label, value] :
       {std::pair<std::string_view, std::string_view>{"container", postgres.container},
        {"database", postgres.database},
        {"user", postgres.user}})
    if (auto refused = refused_name(label, value)) return std::unexpected(std::move(*refused));

  // Follows the name checks, so a refused name leaves no folder and no journal entry behind.
  auto stage = begin_stage(config_folder, staging_root, job_id, source.id);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const std::filesystem::path& folder = stage->folder;
  const OwedRelease& staging = stage->owed;
  auto abandon = [&](util::Error error) {
    return std::unexpected(abandon_stage(staging, config_folder, std::move(error)));
  };

  // The checked name holds no "/", so the dump lands directly in the staging folder.
  const std::filesystem::path dump = folder / (postgres.database + ".sql");
  auto run = runner.run_to_file(
      kDockerProgram, docker_args::pg_dump(postgres.container, postgres.database, postgres.user),
      dump);
  if (!run) return abandon(std::move(run.error()));
  // Tested before `success`, because here stderr_text serves as the whole sentence and needs no
  // "failed" prefix.
  if (run->not_installed)
    return abandon(util::make_error(util::ErrorCode::unavailable, std::move(run->stderr_text)));
  const std::string what =
      "The dump of the database " + postgres.database + " in " + postgres.container;
  if (!run->success)
    return abandon(util::make_error(
        util::ErrorCode::io,
        what + " failed: " +
            (run->stderr_text.empty() ? "Docker gave no reason." : run->stderr_text)));
  // A successful exit is not taken as proof; the file itself must end with the marker.
  auto tail = read_dump_tail(dump);
  if (!tail) return abandon(std::move(tail.error()));
  if (!dump_is_complete(*tail))
    return abandon(util::make_error(
        util::ErrorCode::corrupt,
        what + " stopped before the end, so it was not kept: a partial dump restores as a "
               "database with things missing."));

  StagedSource staged;
  staged.folder_to_back_up = folder;
  // The folder stays owed until the caller has backed it up and releases it.
  staged.owed.push_back(staging);
  return staged;
}

}  // namespace tuckvault::sources
