/*
 * Climbs from the folder to the nearest existing name, creates the missing levels downwards, then
 * checks the result.
 */
#include "util/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace tuckvault::util {

namespace fs = std::filesystem;

void make_private_folders(const fs::path& folder, std::error_code& ec,
                          std::vector<fs::path>* made) {
  ec.clear();
  std::vector<fs::path> missing;
  std::error_code ignored;
  for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ignored));
       p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent; without this the climb would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (made) made->push_back(*it);
    } else if (errno != EEXIST) {
      ec.assign(errno, std::generic_category());
      return;
    }
  }
  // stat follows links: a dangling one stops the climb as existing, but fails here with ENOENT.
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0)
    ec.assign(errno, std::generic_category());
  else if (!S_ISDIR(st.st_mode))
    ec.assign(ENOTDIR, std::generic_category());
}

}  // namespace tuckvault::util
