#include "paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tuckvault::stage_helper {

std::string CleanPath::text() const {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

bool CleanPath::within(const CleanPath& folder) const {
  if (folder.parts.size() > parts.size()) return false;
  for (std::size_t i = 0; i < folder.parts.size(); ++i)
    if (parts[i] != folder.parts[i]) return false;
  return true;
}

std::string quoted(const CleanPath& path) { return "\"" + path.text() + "\""; }

Checked<CleanPath> clean_path(std::string_view path, std::string_view what) {
  const std::string who(what);
  if (path.find_first_of("\n\r") != std::string_view::npos)
    return std::unexpected(who + " holds a line break, which the helper does not take in a path.");
  if (!path.starts_with('/'))
    return std::unexpected(who + " \"" + std::string(path) + "\" is not a full path from \"/\".");
  CleanPath out;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..")
      return std::unexpected(who + " \"" + std::string(path) + "\" has a \"" + std::string(part) +
                             "\" part; give the folder's own path.");
    if (!part.empty()) out.parts.emplace_back(part);
    start = end + 1;
  }
  return out;
}

namespace {

Refusal open_refusal(int dir, const std::string& name, const CleanPath& upto, int err) {
  struct stat st {};
  const bool seen = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A link, or a folder now that was a link a moment ago: both were refused as links.
  if (err == ELOOP || (err == ENOTDIR && seen && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))))
    return quoted(upto) + " is a link; the helper follows no links, so give the folder's own path.";
  if (err == ENOENT) return quoted(upto) + " does not exist.";
  if (err == ENOTDIR) return quoted(upto) + " is not a folder.";
  return quoted(upto) + " could not be opened: " + util::os_error_text(err) + ".";
}

}  // namespace

Checked<util::UniqueFd> open_folder(const CleanPath& path, bool readable,
                                    std::optional<OwnerRule> owners) {
  const int last_flags = readable ? O_RDONLY : O_PATH;
  util::UniqueFd dir(
      ::open("/", (path.parts.empty() ? last_flags : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return std::unexpected("The folder \"/\" could not be opened: " + util::os_error_text(errno) +
                           ".");
  CleanPath upto;
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    const std::string& name = path.parts[i];
    upto.parts.push_back(name);
    const int flags =
        (i + 1 == path.parts.size() ? last_flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(dir.get(), name.c_str(), flags);
    if (fd < 0) return std::unexpected(open_refusal(dir.get(), name, upto, errno));
    dir = util::UniqueFd(fd);
    if (owners && i >= owners->from_part) {
      struct stat st {};
      if (::fstat(dir.get(), &st) != 0)
        return std::unexpected(quoted(upto) + " could not be read: " + util::os_error_text(errno) +
                               ".");
      if (st.st_uid != owners->owner)
        return std::unexpected(quoted(upto) + " does not belong to the user who runs the helper.");
    }
  }
  return dir;
}

}  // namespace tuckvault::stage_helper
