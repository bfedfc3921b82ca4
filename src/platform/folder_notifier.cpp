/*
 * Turns inotify events, or the differences between two walks of the tree, into a queue of changed
 * paths that take() empties. watch() places the watches and then starts a thread, which sits in
 * run() and passes what it reads to handle(). When a watch cannot be placed for lack of room,
 * fall_back_to_polling() drops the whole map of watches and records a snapshot, against which
 * rescan() compares later walks. The mutex guards what the thread and the owner share; it is not
 * recursive, so the helpers that lock it are called with it released.
 */
#include "platform/folder_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tuckvault::platform {

namespace fs = std::filesystem;

namespace {
// IN_DONT_FOLLOW and IN_ONLYDIR are not events but conditions on placing the watch: a path that
// has become a link or a plain file since it was listed is refused with an error.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR;
}

FolderNotifier::FolderNotifier(fs::path root, NotifierOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

std::expected<std::unique_ptr<FolderNotifier>, NotifierError> FolderNotifier::watch(
    const fs::path& root, NotifierOptions options) {
  std::unique_ptr<FolderNotifier> n(new FolderNotifier(root, std::move(options)));
  n->inotify_ = util::UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!n->inotify_.valid()) return std::unexpected(NotifierError{true, util::os_error_text(errno)});
  n->stop_ = util::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!n->stop_.valid()) return std::unexpected(NotifierError{true, util::os_error_text(errno)});
  // The root is watched before add_tree() lists it, so a folder created during the listing still
  // raises an event. A folder met both ways keeps one entry, as inotify returns the same
  // descriptor for it and the entry is written again.
  const int wd = inotify_add_watch(n->inotify_.get(), root.c_str(), kMask);
  if (wd < 0) {
    if (errno != ENOSPC) return std::unexpected(NotifierError{false, util::os_error_text(errno)});
    n->fall_back_to_polling();
  } else {
    n->root_wd_ = wd;
    n->watches_.emplace(wd, root);
    n->add_tree(root, false);
  }
  // Started last, once the watches are in the map. The thread holds the bare pointer, which stays
  // valid because moving the unique_ptr does not move the object.
  n->thread_ = std::thread([p = n.get()] { p->run(); });
  return n;
}

FolderNotifier::~FolderNotifier() {
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes poll() in run(); the join then keeps the members alive
  // until the thread is done with them.
  if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::vector<FolderEvent> FolderNotifier::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

bool FolderNotifier::polling() const {
  std::lock_guard lock(mutex_);
  return polling_;
}

bool FolderNotifier::root_gone() const {
  std::lock_guard lock(mutex_);
  return root_gone_;
}

std::size_t FolderNotifier::watch_count() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

void FolderNotifier::add_tree(const fs::path& folder, bool report) {
  std::vector<fs::path> stack{folder};
  std::vector<FolderEvent> found;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (report) found.push_back({{p}});
      std::error_code sec;
      // is_directory() follows links, so a link to a folder passes the first test; the second
      // leaves it out, since walking it could lead outside the tree or round in a circle.
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
      if (options_.skip_folder && options_.skip_folder(p)) continue;
      {
        std::lock_guard lock(mutex_);
        if (polling_) return;
      }
      int wd = -1;
      bool full = false;
      {
        std::lock_guard lock(mutex_);
        // With a watch_limit of 2 the root and one folder fit; the next folder finds a size of 2
        // and polling begins.
        full = watches_.size() >= options_.watch_limit;
      }
      if (!full) {
        wd = inotify_add_watch(inotify_.get(), p.c_str(), kMask);
        full = wd < 0 && errno == ENOSPC;
      }
      if (full) {
        fall_back_to_polling();
        return;
      }
      if (wd >= 0) {
        std::lock_guard lock(mutex_);
        watches_[wd] = p;
      }
      stack.push_back(p);
    }
  }
  if (!found.empty()) {
    std::lock_guard lock(mutex_);
    for (auto& e : found) events_.push_back(std::move(e));
  }
}

void FolderNotifier::forget_tree(const fs::path& folder) {
  const std::string& gone = folder.native();
  std::vector<int> dropped;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(watches_, [&](const auto& watch) {
      const std::string& p = watch.second.native();
      // For "/a/b" this takes "/a/b" itself and "/a/b/c", but not "/a/bc", where the character
      // after the prefix is not a slash.
      const bool below = p.starts_with(gone) && (p.size() == gone.size() || p[gone.size()] == '/');
      if (below) dropped.push_back(watch.first);
      return below;
    });
  }
  for (int wd : dropped) inotify_rm_watch(inotify_.get(), wd);
}

void FolderNotifier::fall_back_to_polling() {
  std::map<int, fs::path> dropped;
  {
    std::lock_guard lock(mutex_);
    if (polling_) return;
    polling_ = true;
    // Emptied before the watches are removed: a removal queues an IN_IGNORED, and with the map
    // still filled handle() would take the root's for the folder going away.
    dropped = std::exchange(watches_, {});
  }
  for (const auto& [wd, p] : dropped) inotify_rm_watch(inotify_.get(), wd);
  auto snap = walk();
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snap);
  root_wd_ = -1;
}

FolderNotifier::Snapshot FolderNotifier::walk() const {
  Snapshot snap;
  std::vector<fs::path> stack{root_};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      const bool is_dir = fs::is_directory(st);
      std::int64_t mtime = 0;
      std::uint64_t size = 0;
      // Folders keep 0 and 0, so a folder counts as changed when it appears or goes, not when its
      // contents alter its time.
      if (!is_dir) {
        auto t = it->last_write_time(sec);
        if (!sec) mtime = t.time_since_epoch().count();
        if (fs::is_regular_file(st)) size = it->file_size(sec);
      }
      snap.emplace(it->path(), std::pair{mtime, size});
      if (is_dir && !(options_.skip_folder && options_.skip_folder(it->path())))
        stack.push_back(it->path());
    }
  }
  return snap;
}

void FolderNotifier::rescan() {
  auto snap = walk();
  std::lock_guard lock(mutex_);
  for (const auto& [p, v] : snap) {
    auto old = snapshot_.find(p);
    if (old == snapshot_.end() || old->second != v) events_.push_back({{p}});
  }
  for (const auto& [p, v] : snapshot_)
    if (!snap.contains(p)) events_.push_back({{p}});
  std::error_code ec;
  if (!fs::exists(root_, ec)) root_gone_ = true;
  snapshot_ = std::move(snap);
}

void FolderNotifier::handle(const char* buffer, std::size_t length) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + ev->len;
    // Tested before the lookup because an overflow event carries the descriptor -1, which no entry
    // of the map has.
    if (ev->mask & IN_Q_OVERFLOW) {
      std::lock_guard lock(mutex_);
      events_.push_back({{root_}});
      continue;
    }
    fs::path folder;
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(ev->wd);
      if (it == watches_.end()) continue;
      folder = it->second;
      if (ev->mask & IN_IGNORED) {
        watches_.erase(it);
        if (ev->wd == root_wd_) root_gone_ = true;
        continue;
      }
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && ev->wd == root_wd_) root_gone_ = true;
    }
    const fs::path path = ev->len > 0 ? folder / ev->name : folder;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({{path}});
    }
    // A folder moved away (out of the tree, or to a name whose arrival watches it again) keeps
    // its watches under its old path: its later changes would be reported as the source's.
    if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) forget_tree(path);
    if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) &&
        !(options_.skip_folder && options_.skip_folder(path))) {
      bool full = false;
      int wd = -1;
      {
        std::lock_guard lock(mutex_);
        if (polling_) continue;
        full = watches_.size() >= options_.watch_limit;
      }
      if (!full) {
        wd = inotify_add_watch(inotify_.get(), path.c_str(), kMask);
        full = wd < 0 && errno == ENOSPC;
      }
      if (full) {
        fall_back_to_polling();
        continue;
      }
      if (wd >= 0) {
        {
          std::lock_guard lock(mutex_);
          watches_[wd] = path;
        }
        add_tree(path, true);
      }
    }
  }
}

void FolderNotifier::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Reads until the non-blocking descriptor has nothing left and read() gives -1; a blocking one
    // would hang here and miss stop_.
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      handle(buffer, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace tuckvault::platform
