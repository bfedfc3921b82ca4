// The folder walk under every listing of a source or a backup folder: depth first, pre-order, each
// folder's entries in the order the file system lists them (unsorted), a sub-folder's contents
// right after the sub-folder itself.
//
// Nothing below the start folder is ever followed: every sub-folder is opened relative to its
// parent with O_NOFOLLOW, so a link met inside, or one swapped in for a folder while the walk
// runs, is reported as `other` and never entered. Mount points count as links. A folder that is
// already open further up (a bind mount of an ancestor) is passed over, so no tree makes the walk
// loop. The start folder itself may be a link; it is followed.
//
// The walk reads each entry's type from the folder listing, so a plain file costs no system call
// of its own; folders cost one fstatat (for the mount and loop tests) and the open.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "util/work.hpp"

namespace tuckvault::util {

enum class EntryType : std::uint8_t {
  file,    // a plain file
  folder,  // a real folder on the start folder's file system
  other,   // links, mount points, devices, sockets, pipes
};

// One entry met by the walk. The views are valid only during the visit.
struct WalkEntry {
  std::string_view name;      // the entry's own name as the file system gives it; NUL-terminated
  std::string_view relative;  // the path below the start folder, components joined by "/"
  std::string_view full;      // the start folder's path, "/", then `relative`
  std::size_t depth = 0;      // 1 for entries directly in the start folder
  EntryType type = EntryType::other;
  int folder_fd = -1;                 // the open folder that holds the entry, for the *at() calls
  const struct stat* stat = nullptr;  // the entry's lstat when the walk took one, else null
};

enum class Descend : bool { no, yes };

// Called for every entry; the answer matters only for folders.
using WalkVisitor = std::function<Descend(const WalkEntry&)>;

// A folder the visitor wanted entered that could not be listed (this user may not open it, or
// its listing broke off), with the system's error. A folder gone or replaced meanwhile is not
// one: nothing of it is there to list. The views are valid only during the call.
struct MissedFolder {
  std::string_view relative;
  std::string_view full;
  std::error_code error;
};
using MissVisitor = std::function<void(const MissedFolder&)>;

// Walks `start`. Entries the walk cannot read (a folder that cannot be listed, an entry gone
// meanwhile) are passed over; a folder that cannot be listed is told to `missed` when given.
// Fails only when `start` itself cannot be opened or listed, with the system's error.
[[nodiscard]] std::expected<void, std::error_code> walk_folder(const std::filesystem::path& start,
                                                               const WalkVisitor& visit,
                                                               const MissVisitor& missed = nullptr);

namespace detail {
using PartWalkVisitor = std::function<Descend(void* part, const WalkEntry&)>;
using PartMissVisitor = std::function<void(void* part, const MissedFolder&)>;
[[nodiscard]] std::expected<void, std::error_code> walk_in_parts(
    const std::filesystem::path& start, WorkQueue& lanes, const std::function<void*()>& new_part,
    const PartWalkVisitor& visit, const PartMissVisitor& missed);
}  // namespace detail

// The same walk with the sub-folders directly in `start` listed side by side on `lanes`: on a
// large tree the listing is bound by one metadata read after another, which several threads
// overlap. The visits are gathered into parts: `visit(part, entry)` is called with the part an
// entry belongs to, and the parts, taken in the order returned, hold the entries in exactly the
// order walk_folder visits them. Visits of different parts run at the same time, so a visitor
// touches only its part and what is safe to share. The caller's thread lists `start` itself and
// then lists any sub-folder no lane has started, so it may itself be a thread of the lanes'
// executor. Without lanes, walk_folder visits everything into one part on the caller's thread.
// `missed(part, folder)`, when given, is told of each folder that could not be listed, in the
// part its entries would have gone to.
template <class Part, class Visit>
[[nodiscard]] std::expected<std::deque<Part>, std::error_code> walk_folder_in_parts(
    const std::filesystem::path& start, WorkQueue* lanes, Visit visit,
    const std::function<void(Part&, const MissedFolder&)>& missed = nullptr) {
  std::deque<Part> parts;  // grows only on the caller's thread; parts never move
  std::expected<void, std::error_code> walked;
  if (lanes) {
    detail::PartMissVisitor in_part;
    if (missed)
      in_part = [&](void* part, const MissedFolder& m) { missed(*static_cast<Part*>(part), m); };
    walked = detail::walk_in_parts(
        start, *lanes, [&]() -> void* { return &parts.emplace_back(); },
        [&](void* part, const WalkEntry& e) { return visit(*static_cast<Part*>(part), e); },
        in_part);
  } else {
    Part& all = parts.emplace_back();
    MissVisitor into_all;
    if (missed) into_all = [&](const MissedFolder& m) { missed(all, m); };
    walked = walk_folder(
        start, [&](const WalkEntry& e) { return visit(all, e); }, into_all);
  }
  if (!walked) return std::unexpected(walked.error());
  return parts;
}

}  // namespace tuckvault::util
