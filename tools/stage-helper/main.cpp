// tuckvault-stage: copies a folder its user may not read into that user's staging folder, so
// that TuckVault can back the copy up, and records which folders an administrator allows it to
// read. It is installed runnable by root and the group "tuckvault" only, with the one file
// capability CAP_DAC_READ_SEARCH and no set-user-id bit: everything it writes is written as the
// user who ran it.
//
//   tuckvault-stage stage SOURCE DESTINATION   prints the JSON report of the copy
//   tuckvault-stage allow FOLDER               as root (through pkexec): allows FOLDER
//
// A refusal or failure is one sentence on standard error and exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "allowed.hpp"
#include "capability.hpp"
#include "copy.hpp"
#include "paths.hpp"

namespace tuckvault::stage_helper {
namespace {

// "not installed" is what the program looks for to tell the user to install the package.
constexpr std::string_view kNoCapability =
    "The stage helper is not installed with its permission to read (the file capability "
    "cap_dac_read_search); install TuckVault's package again.";

Checked<void> require_allowed(const CleanPath& source) {
  auto allowed = read_allowed_folders();
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  for (const auto& folder : *allowed)
    if (source.within(folder)) return {};
  return std::unexpected(quoted(source) +
                         " is not in a folder an administrator allowed TuckVault to read; allow "
                         "it from the source's settings first.");
}

// The destination's parent, opened with the user's own rights: the destination must be a folder
// "<data folder>/TuckVault/staging/<job>/<source>/<name>" where the folders from "TuckVault"
// down are the user's own.
Checked<util::UniqueFd> open_staging_parent(const CleanPath& destination) {
  const auto& parts = destination.parts;
  const std::size_t n = parts.size();
  if (n < 5 || parts[n - 5] != "TuckVault" || parts[n - 4] != "staging")
    return std::unexpected("The destination " + quoted(destination) +
                           " is not inside a TuckVault staging folder.");
  CleanPath parent = destination;
  parent.parts.pop_back();
  return open_folder(parent, false, OwnerRule{n - 5, ::getuid()});
}

Checked<util::UniqueFd> make_destination(int parent, const CleanPath& destination) {
  const std::string& name = destination.parts.back();
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    if (errno == EEXIST)
      return std::unexpected("The destination " + quoted(destination) +
                             " already exists; the helper fills only a new folder.");
    return std::unexpected("Could not create " + quoted(destination) + ": " +
                           util::os_error_text(errno) + ".");
  }
  util::UniqueFd fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected("Could not open " + quoted(destination) + ": " +
                           util::os_error_text(errno) + ".");
  return fd;
}

Checked<std::string> stage(std::string_view source_arg, std::string_view destination_arg) {
  if (!running_as_root() && !read_capability_permitted())
    return std::unexpected(std::string(kNoCapability));
  ::umask(077);
  // Everything up to the opening of the source is done with the user's own rights.
  if (auto off = use_read_capability(false); !off) return std::unexpected(off.error());
  auto source = clean_path(source_arg, "The source folder");
  if (!source) return std::unexpected(source.error());
  auto destination = clean_path(destination_arg, "The destination");
  if (!destination) return std::unexpected(destination.error());
  if (auto allowed = require_allowed(*source); !allowed) return std::unexpected(allowed.error());
  auto parent = open_staging_parent(*destination);
  if (!parent) return std::unexpected(parent.error());

  if (auto on = use_read_capability(true); !on) return std::unexpected(on.error());
  auto from = open_folder(*source, true);
  if (!from) return std::unexpected(from.error());
  auto to = make_destination(parent->get(), *destination);
  if (!to) return std::unexpected(to.error());
  auto report = copy_tree(from->get(), *source, to->get());
  if (!report) return std::unexpected(report.error());
  if (auto off = use_read_capability(false); !off) return std::unexpected(off.error());
  return report_json(*report);
}

Checked<std::string> allow(std::string_view folder_arg) {
  if (!running_as_root())
    return std::unexpected(
        std::string("Allowing a folder needs an administrator: the request runs through pkexec."));
  ::umask(022);
  auto folder = clean_path(folder_arg, "The folder");
  if (!folder) return std::unexpected(folder.error());
  // Opened to see that it exists and that no part of its path is a link: the list holds the
  // folder itself, never a name that could later point elsewhere.
  if (auto opened = open_folder(*folder, false); !opened) return std::unexpected(opened.error());
  if (auto recorded = record_allowed_folder(*folder); !recorded)
    return std::unexpected(recorded.error());
  return std::string();
}

int finish(const Checked<std::string>& result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::fputs(result->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tuckvault::stage_helper

int main(int argc, char** argv) {
  using namespace tuckvault::stage_helper;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "stage") return finish(stage(args[1], args[2]));
  if (args.size() == 2 && args[0] == "allow") return finish(allow(args[1]));
  std::fputs("Usage: tuckvault-stage stage SOURCE DESTINATION, or tuckvault-stage allow FOLDER\n",
             stderr);
  return 2;
}
