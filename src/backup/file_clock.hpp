// Whether a copy can be vouched for by its source's size and time at the next run.
//
// The record keeps whole seconds, so a write after the copy was read that is stamped in the
// second the record holds, at the same size, looks to every later run like the file the copy was
// made of. A copy is settled once the clock that stamps its source file can no longer stamp a
// write in that second: once it has left the time step the file's modification time lies in.
//
// That clock is the source filesystem's, not the backup folder's: a filesystem the kernel keeps
// (ext4, XFS, Btrfs, tmpfs, FAT, exFAT, …) stamps from this computer's clock, less a tick of the
// coarse clock the kernel stamps from; a network or FUSE filesystem stamps from a clock of its
// own, a file server's, of which nothing is known but the bound this build assumes: it lags this
// computer's by at most kSourceClockLag. The step is read off the time itself: a time with a
// fraction of a second comes from a filesystem with finer steps, a whole second from one that
// keeps whole seconds, and an even one may be FAT's, which keeps two.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "state/read_cache.hpp"

namespace tuckvault::backup {

// How far the clock of a source this computer does not stamp may lag this computer's for its
// copies to be judged soundly: a file of such a source whose time lies within this much (and its
// step) of the moment it was read is copied again by the next run. Five minutes is the skew that
// Kerberos, and so the sign-in to a Windows domain's file servers, tolerates by default.
inline constexpr std::chrono::minutes kSourceClockLag{5};

enum class ReadVerdict {
  settled,    // the file's time step is in the past of the clock that stamps it
  changed,    // looked at again once its second was over, the file had changed: read it again
  unsettled,  // a later write could still keep its size and time: the next run copies it again
};

// What a run learns of its sources' filesystems: whether this computer stamps each, asked of a
// filesystem once, when a file on it is first read too soon after it was written to be judged
// without it. Shared by the run's copy workers.
class SourceClocks {
 public:
  bool stamped_by_this_computer(const std::filesystem::path& source, std::uint64_t device) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::uint64_t, bool>> known_;  // by device
};

// Whether no write stamped at or after a moment when the file's clock read `clock_ns` can fall
// into the whole second of `modified_ns`, with the time step that time shows.
bool clock_has_left_the_step(std::int64_t modified_ns, std::int64_t clock_ns);

// The verdict on a copy of `source`, whose stamp stayed `read` throughout the read, which began
// at `read_began` on this computer's clock; `clocks` are the run's. On a filesystem this computer
// stamps, a file last changed in that second with times finer than a second is looked at again
// once the second is over (the copy waits for it), and read again when the read began within a
// tick of its time; on one that keeps whole seconds, on one with a clock of its own, or for a
// time ahead of the clock, a write in the rest of the step would not show, and the copy is
// unsettled.
ReadVerdict judge_read(const std::filesystem::path& source, const state::FileStamp& read,
                       std::chrono::system_clock::time_point read_began,
                       const SourceClocks& clocks);

}  // namespace tuckvault::backup
