/*
 * Hands folders this user cannot read to a separate helper program and turns what it says into a
 * staged source. stage_with_extra_permission opens a stage, lets read_with_helper run the helper
 * and convert its JSON report into metadata and notes, then passes on the stage's owed entry, or
 * abandons the stage when the helper fails. Two smaller checks answer beforehand whether a source
 * kind may be read this way and whether the helper is there. The allow command is built apart from
 * all this, and only for a folder that passes every path check.
 */
#include "sources/elevated.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "sources/undo.hpp"

namespace tuckvault::sources {

namespace fs = std::filesystem;

namespace {

// Told in two places: before a run by extra_permission_refusal, and after one when the helper
// itself says "not installed".
constexpr std::string_view kNeedsPackage =
    "Reading files this user cannot read needs TuckVault installed from its .deb package, which "
    "installs the helper that does it. The AppImage cannot carry that permission.";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

bool stage_helper_installed(const fs::path& helper) {
  // stat needs no right to run the file, so true means only that something exists at this path. A
  // user who may not run the helper is found out later, in read_with_helper.
  struct stat st {};
  return ::stat(helper.c_str(), &st) == 0;
}

util::Result<std::vector<std::string>> stage_helper_allow_command(std::string_view folder) {
  auto refuse = [](std::string why) {
    return std::unexpected(
        util::make_error(util::ErrorCode::invalid, "The folder was not allowed: " + why));
  };
  // Checked first, so the sentences below never carry a NUL.
  if (folder.find('\0') != std::string_view::npos)
    return refuse("its path holds a NUL character, which no folder's path can.");
  const std::string quoted = "\"" + display_path(fs::path(folder)) + "\"";
  if (!folder.starts_with('/')) return refuse(quoted + " is not a full path from \"/\".");
  // Walks the text part by part without normalising it. "/srv/data" gives "srv" and "data" and
  // passes; "/srv/" ends in an empty part and is refused, and so is "/" alone.
  for (std::string_view rest = folder.substr(1);;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) return refuse(quoted + " has an empty part (\"//\", or a \"/\" at its end).");
    if (part == "..") return refuse(quoted + " has a \"..\" part.");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  struct stat st {};
  // The view need not end in a NUL, so it is copied for stat. stat follows links, so a link to a
  // folder also counts as a folder below.
  if (::stat(std::string(folder).c_str(), &st) != 0) {
    // Kept at once, because building the sentences may change errno.
    const int err = errno;
    if (err == ENOENT) return refuse(quoted + " does not exist.");
    return refuse(quoted + " could not be looked at: " + os_error_sentence(err));
  }
  if (!S_ISDIR(st.st_mode)) return refuse(quoted + " is not a folder.");
  return std::vector<std::string>{std::string(kStageHelperProgram), "allow", std::string(folder)};
}

util::Result<HelperRead> read_with_helper(const ProgramRunner& runner, const fs::path& helper,
                                          const fs::path& source_folder,
                                          const fs::path& destination, std::string_view label) {
  const std::vector<std::string> arguments{"stage", display_path(source_folder),
                                           display_path(destination)};
  auto run = runner.run_captured(helper.native(), arguments);
  if (!run) {
    const std::string& text = run.error().text();
    // An error here means there is no helper result to look at. Both spellings of the refusal (13
    // is EACCES on Linux) get advice the user can act on; other errors pass through unchanged.
    if (contains(text, "Permission denied") || contains(text, "os error 13"))
      return std::unexpected(util::make_error(
          util::ErrorCode::permission,
          "This user may not run the helper that reads with extra permission yet. Installing "
          "TuckVault added them to the tuckvault group, which takes effect at their next login: "
          "log out and back in, then back up again."));
    return std::unexpected(std::move(run.error()));
  }
  // The helper ran but failed: its own stderr text becomes the error sentence, unless it is empty
  // or says "not installed".
  if (!run->success) {
    if (contains(run->stderr_text, "not installed"))
      return std::unexpected(
          util::make_error(util::ErrorCode::unavailable, std::string(kNeedsPackage)));
    return std::unexpected(util::make_error(
        util::ErrorCode::io, run->stderr_text.empty()
                                 ? "The helper that reads with extra permission failed without a "
                                   "reason."
                                 : run->stderr_text));
  }
  auto report = json::read_text<HelperReport>(run->stdout_text);
  if (!report)
    return std::unexpected(
        util::make_error(util::ErrorCode::corrupt,
                         "The helper's report could not be read: " + report.error().message));

  HelperRead out;
  // Each path adds one note and one left_out entry together, so the two lists stay in step by
  // index.
  for (const auto& p : report->not_followed) {
    const fs::path full = source_folder / p;
    out.notes.push_back("Not backed up: " + display_path(full) +
                        " is another drive or filesystem.");
    out.left_out.push_back(full);
  }
  for (const auto& p : report->not_copied) {
    const fs::path full = source_folder / p;
    out.notes.push_back("Not backed up: " + display_path(full) +
                        " is not a file (a socket, pipe or device).");
    out.left_out.push_back(full);
  }
  // With the label "data", the key "a/b" becomes "data/a/b". One prefix for every key keeps the
  // keys distinct, so emplace drops none.
  for (auto& [key, meta] : report->recorded)
    out.recorded.emplace(label.empty() ? key : std::string(label) + "/" + key, meta);
  return out;
}

util::Result<StagedSource> stage_with_extra_permission(
    const ProgramRunner& runner, const settings::Source& source, const fs::path& source_folder,
    std::string_view job_id, const fs::path& config_folder, const fs::path& staging_root,
    const fs::path& helper) {
  auto stage = begin_stage(config_folder, staging_root, job_id, source.id);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const fs::path destination = stage->folder / "files";
  auto read = read_with_helper(runner, helper, source_folder, destination, "");
  // The stage already exists by now, so a failed read has to go through abandon_stage rather than
  // just return.
  if (!read)
    return std::unexpected(abandon_stage(stage->owed, config_folder, std::move(read.error())));
  StagedSource staged;
  staged.recorded = std::move(read->recorded);
  staged.folder_to_back_up = destination;
  staged.owed.push_back(std::move(stage->owed));
  staged.notes = std::move(read->notes);
  return staged;
}

std::optional<std::string> extra_permission_refusal(const settings::SourceKind& kind, bool on_linux,
                                                    bool helper_installed) {
  // An empty label means the kind is allowed. The kind is judged first, so a Postgres source is
  // refused for its kind on every system, whether or not the helper is installed.
  std::string_view label;
  if (std::holds_alternative<settings::Postgres>(kind))
    label = "Postgres database";
  else if (std::holds_alternative<settings::HomeAssistant>(kind))
    label = "Home Assistant";
  else if (std::holds_alternative<settings::SystemInfo>(kind))
    label = "system information source";
  if (!label.empty())
    return "A " + std::string(label) + " is not something TuckVault reads with extra permission.";
  if (!on_linux)
    return std::string("Reading files this user cannot read is available only on Linux.");
  if (!helper_installed) return std::string(kNeedsPackage);
  return std::nullopt;
}

}  // namespace tuckvault::sources
