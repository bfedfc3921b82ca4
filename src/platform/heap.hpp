// The allocator's free memory, given back to the system.
#pragma once

namespace tuckvault::platform {

// Hands the free memory of every allocator arena back to the system. After large work (a backup
// of many files, a point in time read whole) the freed memory stays mapped in the arenas of the
// threads that did it, where nothing else in the program uses it again; an idle window would go
// on holding it for as long as the program runs. It costs the next large step the page faults
// of mapping that memory afresh, so it is for quiet moments, not after every step.
void release_free_memory() noexcept;

}  // namespace tuckvault::platform
