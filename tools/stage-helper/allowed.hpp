// The folders an administrator allowed the helper to read: "/etc/tuckvault/allowed-folders",
// one absolute path per line, owned by root and written only by `allow` (run as root through
// pkexec). A list that anyone but root could have written is not trusted at all.
#pragma once

#include <vector>

#include "paths.hpp"

namespace tuckvault::stage_helper {

// The allowed folders; none when the list does not exist yet.
Checked<std::vector<CleanPath>> read_allowed_folders();

// Adds `folder` to the list unless it is there, replacing the list in one rename.
Checked<void> record_allowed_folder(const CleanPath& folder);

}  // namespace tuckvault::stage_helper
