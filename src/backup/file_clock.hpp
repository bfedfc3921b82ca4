// Whether a copy can be vouched for by its source's size and time at the next run.
//
// The record keeps whole seconds, so a write later in the second a file was read keeps the size
// and time the record holds, and the next run would take the stale copy for current. A copy is
// settled once the file's modification time lies in an earlier second than the one the
// filesystem stamps now. "Now" is read from the filesystem, as the change time it stamps on the run's own staged
// copy, not from the program's clock: a file server's clock may be a second or more apart, and
// the kernel stamps files from a coarse clock that lags the precise one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "state/read_cache.hpp"

namespace tuckvault::backup {

enum class ReadVerdict {
  settled,    // the file's time is in the past of the clock that stamps it
  changed,    // looked at again once its second was over, the file had changed: read it again
  unsettled,  // a later write could still keep its size and time: the next run copies it again
};

// The verdict on a copy of `source`, staged at `staged` on the backup folder's filesystem, during
// whose read the source's stamp stayed `read`: the staged copy's change time, stamped while the
// copy was written and so before that look, is the filesystem's "now". A file last changed in
// that second of a filesystem with finer times is looked at again when the second is over (the
// copy waits for it); on one that keeps whole seconds, or for a time ahead of the clock, a write
// in the rest of the second would not show, and the copy is unsettled.
// `staged_changed_ns`, when given, is the staged copy's change time as its writer last saw it,
// which spares a look at the staged copy.
ReadVerdict judge_read(const std::filesystem::path& source, const state::FileStamp& read,
                       const std::filesystem::path& staged,
                       std::optional<std::int64_t> staged_changed_ns = std::nullopt);

// The program's clock less a tick, in nanoseconds since the epoch: the earliest time a file
// written now can be stamped with. It stands in for the filesystem's "now" where the filesystem
// gives none (see judge_read).
std::int64_t clock_stamp_ns();

}  // namespace tuckvault::backup
