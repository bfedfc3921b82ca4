// The paths the helper is given come from the user who runs it. They are taken apart into their
// components once, and every folder is then reached by descriptor from "/" one component at a
// time, never following a link: what the checks saw is what is opened, even if a folder is
// swapped for a link meanwhile.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/posix.hpp"

namespace tuckvault::stage_helper {

using Refusal = std::string;  // one sentence for standard error

template <typename T>
using Checked = std::expected<T, Refusal>;

struct CleanPath {
  std::vector<std::string> parts;  // empty for "/"
  std::string text() const;
  // Whether this path is `folder` itself or lies below it.
  bool within(const CleanPath& folder) const;
};

// An absolute path with no "." or ".." part and no line break; repeated and trailing "/" are
// dropped. `what` names the path in the refusal ("The source folder").
Checked<CleanPath> clean_path(std::string_view path, std::string_view what);

// Every folder from the part numbered `from_part` (0 is the first below "/") to the end must
// belong to `owner`.
struct OwnerRule {
  std::size_t from_part;
  uid_t owner;
};

// Opens the folder at `path` by walking its parts from "/" with links refused at every step.
// The last part is opened for reading (to list it) when `readable`, else only as a place
// (O_PATH), which needs nothing but search permission on the folders above it.
Checked<util::UniqueFd> open_folder(const CleanPath& path, bool readable,
                                    std::optional<OwnerRule> owners = std::nullopt);

// The folder's path as shown in sentences: quoted, so a name ending in a space shows.
std::string quoted(const CleanPath& path);

}  // namespace tuckvault::stage_helper
