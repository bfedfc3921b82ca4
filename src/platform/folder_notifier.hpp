// Changes below one folder, from inotify: a watch on every folder of the tree, new folders
// watched as they appear (what they already hold when the watch lands is reported as changed),
// and a queue overflow reported as a change of the folder itself.
//
// A thread of the notifier reads the events as they come and keeps them until take(). When the
// system's watch limit (or the notifier's own, for tests) is reached, inotify is given up for the
// whole tree and the owner is told to poll instead: rescan() walks the tree and reports what
// differs from the walk before.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.hpp"

namespace tuckvault::platform {

struct FolderEvent {
  std::vector<std::filesystem::path> paths;  // absolute
};

struct NotifierOptions {
  // Folders not to watch (their events would be excluded anyway): a full path.
  std::function<bool(const std::filesystem::path&)> skip_folder;
  // The most watches to place; reaching it is taken like the system's limit.
  std::size_t watch_limit = std::numeric_limits<std::size_t>::max();
};

struct NotifierError {
  bool creating = false;  // the notifier itself could not be made (else: the folder not watched)
  std::string text;       // the system's words
};

class FolderNotifier {
 public:
  // Watches `root` and every folder below it.
  [[nodiscard]] static std::expected<std::unique_ptr<FolderNotifier>, NotifierError> watch(
      const std::filesystem::path& root, NotifierOptions options);
  ~FolderNotifier();
  FolderNotifier(const FolderNotifier&) = delete;
  FolderNotifier& operator=(const FolderNotifier&) = delete;

  // The events since the last take, oldest first.
  std::vector<FolderEvent> take();
  // True once the watch limit was met: inotify is off and rescan() must be called.
  bool polling() const;
  // True once the watched folder itself went away (deleted or moved).
  bool root_gone() const;
  // Walks the tree (polling mode) and reports each path that appeared, went or changed size or
  // modification time since the walk before. Blocking.
  void rescan();
  std::size_t watch_count() const;

 private:
  FolderNotifier(std::filesystem::path root, NotifierOptions options);
  void run();
  void handle(const char* buffer, std::size_t length);
  // Watches `folder` and the folders below it; with `report`, every entry met is an event.
  void add_tree(const std::filesystem::path& folder, bool report);
  // Stops watching `folder` and the folders below it.
  void forget_tree(const std::filesystem::path& folder);
  void fall_back_to_polling();
  using Snapshot = std::map<std::filesystem::path, std::pair<std::int64_t, std::uint64_t>>;
  Snapshot walk() const;

  std::filesystem::path root_;
  NotifierOptions options_;
  util::UniqueFd inotify_;
  util::UniqueFd stop_;  // eventfd that ends the thread
  mutable std::mutex mutex_;
  std::map<int, std::filesystem::path> watches_;  // watch descriptor → folder (thread only)
  std::vector<FolderEvent> events_;
  bool polling_ = false;
  bool root_gone_ = false;
  int root_wd_ = -1;
  Snapshot snapshot_;
  std::thread thread_;
};

}  // namespace tuckvault::platform
