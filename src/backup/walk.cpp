#include "backup/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace tuckvault::backup {

namespace {

struct Frame {
  DIR* dir;
  std::size_t full_len;  // lengths of the path buffers up to this folder
  std::size_t rel_len;
  dev_t dev;
  ino_t ino;
};

// Closes every folder still open when the walk ends early.
struct FrameStack {
  std::vector<Frame> frames;
  ~FrameStack() {
    for (Frame& f : frames) ::closedir(f.dir);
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

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::expected<void, std::error_code> walk_folder(const std::filesystem::path& start,
                                                 const WalkVisitor& visit) {
  const int root_fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(last_error());
  struct stat root_st;
  if (::fstat(root_fd, &root_st) != 0) {
    auto ec = last_error();
    ::close(root_fd);
    return std::unexpected(ec);
  }
  DIR* root_dir = ::fdopendir(root_fd);
  if (!root_dir) {
    auto ec = last_error();
    ::close(root_fd);
    return std::unexpected(ec);
  }

  std::string full = start.native();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  std::string rel;
  FrameStack stack;
  stack.frames.push_back({root_dir, full.size(), 0, root_st.st_dev, root_st.st_ino});

  while (!stack.frames.empty()) {
    const Frame frame = stack.frames.back();
    errno = 0;
    const dirent* ent = ::readdir(frame.dir);
    if (!ent) {
      const int err = errno;
      const bool is_root = stack.frames.size() == 1;
      ::closedir(frame.dir);
      stack.frames.pop_back();
      // A sub-folder that breaks off while listing is passed over like one that cannot be
      // opened; the start folder failing is the caller's to judge.
      if (err != 0 && is_root)
        return std::unexpected(std::error_code(err, std::generic_category()));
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

    const int fd =
        ::openat(folder_fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // The folder opened must be the one examined, not something renamed into its place since.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      continue;
    }
    DIR* sub = ::fdopendir(fd);
    if (!sub) {
      ::close(fd);
      continue;
    }
    stack.frames.push_back({sub, full.size(), rel.size(), st.st_dev, st.st_ino});
  }
  return {};
}

}  // namespace tuckvault::backup
