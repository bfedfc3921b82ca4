#include "util/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "util/posix.hpp"

namespace tuckvault::util {

namespace {

struct Frame {
  DIR* dir;              // null for an ancestor that another walk lists
  std::size_t full_len;  // lengths of the path buffers up to this folder
  std::size_t rel_len;
  dev_t dev;
  ino_t ino;
};

// Closes every folder still open when the walk ends early.
struct FrameStack {
  std::vector<Frame> frames;
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() {
    for (Frame& f : frames)
      if (f.dir) ::closedir(f.dir);
  }
  bool holds(dev_t dev, ino_t ino) const {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const Frame& f) { return f.dev == dev && f.ino == ino; });
  }
};

void append_component(std::string& buffer, std::string_view name) {
  if (!buffer.empty() && buffer.back() != '/') buffer.push_back('/');
  buffer.append(name);
}

// Opens `name` in `parent_fd` as a folder for listing, when it is still the folder `examined`
// describes and not something renamed into its place since. On failure errno says why; a folder
// gone or replaced meanwhile leaves ENOENT, ENOTDIR or ELOOP.
DIR* open_sub_folder(int parent_fd, const char* name, const struct stat& examined) {
  UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != examined.st_dev ||
      opened.st_ino != examined.st_ino) {
    errno = ENOENT;
    return nullptr;
  }
  DIR* sub = ::fdopendir(fd.get());
  // The listing owns the descriptor from here on.
  if (sub) (void)fd.release();
  return sub;
}

// Tells `missed` of a folder that could not be listed for `err`, unless it was gone.
void tell_missed(const MissVisitor* missed, std::string_view relative, std::string_view full,
                 int err) {
  if (!missed || !*missed || err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP) return;
  (*missed)(MissedFolder{relative, full, std::error_code(err, std::generic_category())});
}

// The folder opened for the walk's start, with its identity.
struct Start {
  DIR* dir = nullptr;
  struct stat st;
};

std::expected<Start, std::error_code> open_start(const std::filesystem::path& start) {
  UniqueFd root_fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return std::unexpected(last_os_error());
  Start out;
  if (::fstat(root_fd.get(), &out.st) != 0) return std::unexpected(last_os_error());
  out.dir = ::fdopendir(root_fd.get());
  if (!out.dir) return std::unexpected(last_os_error());
  (void)root_fd.release();  // the listing owns it now
  return out;
}

// Asked before a folder the visitor wants entered is opened: true when somebody else walks it.
using HandOff = std::function<bool(const WalkEntry&, const struct stat&)>;

// Lists the folders on `stack` depth first until it is back down to `base` frames. Only the
// folder at `base` failing to list is an error; deeper ones are passed over.
std::expected<void, std::error_code> run_walk(FrameStack& stack, std::size_t base,
                                              std::string& full, std::string& rel,
                                              const WalkVisitor& visit, const HandOff* hand_off,
                                              const MissVisitor* missed) {
  while (stack.frames.size() > base) {
    const Frame frame = stack.frames.back();
    errno = 0;
    const dirent* ent = read_folder_entry(frame.dir);
    if (!ent) {
      const int err = errno;
      const bool is_base = stack.frames.size() == base + 1;
      ::closedir(frame.dir);
      stack.frames.pop_back();
      // A sub-folder that breaks off while listing is passed over like one that cannot be
      // opened; the start folder failing is the caller's to judge.
      if (err != 0 && is_base)
        return std::unexpected(std::error_code(err, std::generic_category()));
      if (err != 0) {
        full.resize(frame.full_len);
        rel.resize(frame.rel_len);
        tell_missed(missed, rel, full, err);
      }
      continue;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;

    const int folder_fd = ::dirfd(frame.dir);
    full.resize(frame.full_len);
    rel.resize(frame.rel_len);
    append_component(full, name);
    append_component(rel, name);

    struct stat st;
    bool have_stat = false;
    EntryType type = EntryType::other;
    unsigned char d_type = ent->d_type;
    if (d_type == DT_UNKNOWN || d_type == DT_DIR) {
      if (::fstatat(folder_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      have_stat = true;
      d_type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (d_type == DT_REG) {
      type = EntryType::file;
    } else if (d_type == DT_DIR) {
      // Another file system mounted here counts as a link; an ancestor seen again is a loop.
      if (st.st_dev != frame.dev) {
        type = EntryType::other;
      } else if (stack.holds(st.st_dev, st.st_ino)) {
        continue;
      } else {
        type = EntryType::folder;
      }
    }

    const WalkEntry entry{
        name, rel, full, stack.frames.size(), type, folder_fd, have_stat ? &st : nullptr};
    if (visit(entry) != Descend::yes || type != EntryType::folder) continue;
    if (hand_off && (*hand_off)(entry, st)) continue;
    DIR* sub = open_sub_folder(folder_fd, ent->d_name, st);
    if (!sub) {
      tell_missed(missed, rel, full, errno);
      continue;
    }
    stack.frames.push_back({sub, full.size(), rel.size(), st.st_dev, st.st_ino});
  }
  return {};
}

std::string start_text(const std::filesystem::path& start) {
  std::string full = start.native();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace

std::expected<void, std::error_code> walk_folder(const std::filesystem::path& start,
                                                 const WalkVisitor& visit,
                                                 const MissVisitor& missed) {
  auto opened = open_start(start);
  if (!opened) return std::unexpected(opened.error());
  std::string full = start_text(start);
  std::string rel;
  FrameStack stack;
  stack.frames.push_back({opened->dir, full.size(), 0, opened->st.st_dev, opened->st.st_ino});
  return run_walk(stack, 0, full, rel, visit, nullptr, &missed);
}

namespace detail {

std::expected<void, std::error_code> walk_in_parts(const std::filesystem::path& start,
                                                   WorkQueue& lanes,
                                                   const std::function<void*()>& new_part,
                                                   const PartWalkVisitor& visit,
                                                   const PartMissVisitor& missed) {
  auto opened = open_start(start);
  if (!opened) return std::unexpected(opened.error());
  std::string full = start_text(start);
  std::string rel;
  const Frame root{nullptr, full.size(), 0, opened->st.st_dev, opened->st.st_ino};
  // The workers open the start's sub-folders through a descriptor of their own: the listing of
  // the start closes its own when it reaches the end, which may be before the workers are done.
  const UniqueFd root_fd(::fcntl(::dirfd(opened->dir), F_DUPFD_CLOEXEC, 0));
  if (!root_fd.valid()) {
    auto ec = last_os_error();
    ::closedir(opened->dir);
    return std::unexpected(ec);
  }

  std::vector<Task<void>> listings;
  void* part = new_part();
  // Each sub-folder of the start is listed by a worker, into a part of its own; the entries of
  // the start itself that follow it go into the next part, so the parts, taken in order, hold
  // every visit in the order the single walk makes them.
  const HandOff hand_off = [&](const WalkEntry& e, const struct stat& st) {
    void* sub_part = new_part();
    part = new_part();
    listings.push_back(lanes.submit([&, sub_part, name = std::string(e.name),
                                     sub_full = std::string(e.full),
                                     sub_rel = std::string(e.relative), st] {
      MissVisitor missed_here;
      if (missed) missed_here = [&](const MissedFolder& m) { missed(sub_part, m); };
      DIR* sub = open_sub_folder(root_fd.get(), name.c_str(), st);
      if (sub) {
        std::string full_buf = sub_full;
        std::string rel_buf = sub_rel;
        FrameStack stack;
        stack.frames.push_back(root);
        stack.frames.push_back({sub, full_buf.size(), rel_buf.size(), st.st_dev, st.st_ino});
        const WalkVisitor in_part = [&](const WalkEntry& entry) { return visit(sub_part, entry); };
        // The sub-folder is this walk's base: its listing breaking off is told like its opening.
        auto walked = run_walk(stack, 1, full_buf, rel_buf, in_part, nullptr, &missed_here);
        if (!walked) tell_missed(&missed_here, sub_rel, sub_full, walked.error().value());
      } else {
        tell_missed(&missed_here, sub_rel, sub_full, errno);
      }
    }));
    return true;
  };
  const WalkVisitor at_start = [&](const WalkEntry& e) { return visit(part, e); };
  MissVisitor missed_at_start;
  if (missed) missed_at_start = [&](const MissedFolder& m) { missed(part, m); };
  FrameStack stack;
  stack.frames.push_back({opened->dir, full.size(), 0, opened->st.st_dev, opened->st.st_ino});
  auto walked = run_walk(stack, 0, full, rel, at_start, &hand_off, &missed_at_start);
  // In order: a listing no lane has started yet is taken here, so this never waits on work
  // queued behind it.
  for (Task<void>& listing : listings) listing.get();
  return walked;
}

}  // namespace detail

}  // namespace tuckvault::util
