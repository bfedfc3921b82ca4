// Reading a folder this user may not read, through the stage helper program that the Linux
// package installs with the permission to read it (members of the "tuckvault" group may run it).
// The helper is run directly, never through pkexec:
//
//   tuckvault-stage stage <source folder> <destination folder>
//
// and prints one JSON report on success (HelperReport). Which folders it agrees to read is the
// helper's matter; this side only calls it and reads what it says.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/source.hpp"
#include "sources/programs.hpp"
#include "sources/staging.hpp"
#include "store/tree.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"

namespace tuckvault::sources {

// Where the package installs the helper. Callers pass the path on explicitly, so the tests can
// stand a script of their own in for it.
inline constexpr std::string_view kStageHelperProgram = "/usr/lib/tuckvault/tuckvault-stage";

// The helper's report. Paths are relative to the source folder.
struct HelperReport {
  std::map<std::string, store::UnixMeta> recorded;  // required
  std::vector<std::string> not_followed;            // other drives or file systems inside
  std::vector<std::string> not_copied;              // sockets, pipes and devices
};

struct HelperRead {
  std::vector<std::filesystem::path> left_out;  // not followed, then not copied
  std::map<std::string, store::UnixMeta> recorded;
  std::vector<std::string> notes;  // "Not backed up: ..." per path left out, in that order
};

// Runs the helper and reads its report; recorded keys get `label` + "/" in front when the label
// is not empty.
[[nodiscard]] util::Result<HelperRead> read_with_helper(const ProgramRunner& runner,
                                          const std::filesystem::path& helper,
                                          const std::filesystem::path& source_folder,
                                          const std::filesystem::path& destination,
                                          std::string_view label);

// A privileged folder source staged into "<staging folder>/files". The staging folder is owed
// before it is cleared; any failure after that removes it again.
[[nodiscard]] util::Result<StagedSource> stage_with_extra_permission(const ProgramRunner& runner,
                                                       const settings::Source& source,
                                                       const std::filesystem::path& source_folder,
                                                       std::string_view job_id,
                                                       const std::filesystem::path& config_folder,
                                                       const std::filesystem::path& staging_root,
                                                       const std::filesystem::path& helper);

// Why a source of this kind may not be read with extra permission here, or none.
std::optional<std::string> extra_permission_refusal(const settings::SourceKind& kind, bool on_linux,
                                                    bool helper_installed);

// Whether the helper's file information can be read.
bool stage_helper_installed(const std::filesystem::path& helper);

// The arguments of pkexec for an administrator's permission to read `folder` with extra
// permission: the helper's path (kStageHelperProgram), "allow" and the folder as given. What
// pkexec runs, runs as root, so the folder is passed on only as the plain full path of a folder
// that exists: it must start with "/", have no empty part ("//", a "/" at its end) and no ".."
// part, and hold no NUL. Anything else is refused (code invalid) with a sentence that begins
// "The folder was not allowed: ". Blocking: it looks the folder up.
[[nodiscard]] util::Result<std::vector<std::string>> stage_helper_allow_command(std::string_view folder);

}  // namespace tuckvault::sources

namespace tuckvault::json {
template <>
struct Record<sources::HelperReport> {
  using R = sources::HelperReport;
  static constexpr std::string_view name = "HelperReport";
  static constexpr auto fields = std::tuple{
      field("recorded", &R::recorded).required(),
      field("not_followed", &R::not_followed),
      field("not_copied", &R::not_copied),
  };
};
}  // namespace tuckvault::json
