// Folders only their owner may enter: what the program makes inside a backup folder, which may lie
// on a drive or share that other people use too.
#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

namespace tuckvault::util {

// Makes `folder` and any missing parents, each new one 0700 (less whatever the umask takes);
// folders already there keep their modes. As std::filesystem::create_directories does, a link to a
// folder counts as the folder, and something else standing at `folder` is an error. `ec` is
// cleared first and set on failure. Each folder made is added to `made` when given, outermost
// first.
void make_private_folders(const std::filesystem::path& folder, std::error_code& ec,
                          std::vector<std::filesystem::path>* made = nullptr);

}  // namespace tuckvault::util
