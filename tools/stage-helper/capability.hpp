// The one power the helper holds: reading and searching what its user cannot
// (CAP_DAC_READ_SEARCH), given to the installed program as a file capability. It is kept in the
// permitted set and made effective only while the source is opened and read, so that every path
// the user names for writing is looked up with the user's own rights.
#pragma once

#include <expected>
#include <string>

namespace tuckvault::stage_helper {

// Root reads everything already and needs no capability of its own.
bool running_as_root();

// Whether the capability is permitted to this process (false when the program lost it, e.g.
// when it was copied out of the package or its file system does not keep capabilities).
bool read_capability_permitted();

// Makes the capability effective or not; a no-op for root.
std::expected<void, std::string> use_read_capability(bool on);

}  // namespace tuckvault::stage_helper
