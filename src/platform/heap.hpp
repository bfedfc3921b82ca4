// The allocator's free memory, given back to the system.
#pragma once

namespace tuckvault::platform {

// Fixes the allocator's thresholds for a long-running process; call first thing in main, before
// any thread starts. Left to itself the allocator raises both thresholds each time a large block
// is freed, until an arena may keep up to 64 MiB free at its top, and the top of a thread's
// arena is given back only by a later free on that same arena: after a session of backups and
// restores every worker thread's arena went on holding megabytes nothing used (some 45 MB in all),
// and the release below never reaches an arena's top. Fixed, an arena's top shrinks as soon as
// it is freed; backups (a first one, compressed, on four workers, and no-change runs of
// 100,000 files one after another in one process) were timed with both and run no slower.
void settle_allocator() noexcept;

// Hands the free memory of every allocator arena back to the system. After large work (a backup
// of many files, a point in time read whole) the freed memory stays mapped in the arenas of the
// threads that did it, where nothing else in the program uses it again; an idle window would go
// on holding it for as long as the program runs. It costs the next large step the page faults
// of mapping that memory afresh, so it is for quiet moments, not after every step.
void release_free_memory() noexcept;

}  // namespace tuckvault::platform
