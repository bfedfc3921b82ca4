// The running tasks of one kind (the jobs' schedulers, the jobs' folder watchers), one handle per
// job id, behind one lock. A handle taken out or not kept is handed back to the caller, who stops
// it outside the lock: stopping may wait on the task.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuckvault::runs {

template <class Handle>
class HandleRegistry {
 public:
  // The handle of `id`, taken out of the registry; none when there is none.
  std::optional<Handle> take(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::nullopt;
    std::optional<Handle> out(std::move(it->second));
    handles_.erase(it);
    return out;
  }

  // Keeps `handle` under `id` unless a handle is there already; then `handle` comes back.
  std::optional<Handle> keep_unless_present(const std::string& id, Handle handle) {
    std::lock_guard lock(mutex_);
    if (handles_.contains(id)) return std::optional<Handle>(std::move(handle));
    handles_.emplace(id, std::move(handle));
    return std::nullopt;
  }

  // Keeps `handle` under `id`; the handle it replaced comes back.
  std::optional<Handle> replace(const std::string& id, Handle handle) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = handles_.try_emplace(id, std::move(handle));
    if (inserted) return std::nullopt;
    std::optional<Handle> displaced(std::move(it->second));
    it->second = std::move(handle);
    return displaced;
  }

  bool contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return handles_.find(id) != handles_.end();
  }

  std::vector<std::string> job_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, h] : handles_) ids.push_back(id);
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handle, std::less<>> handles_;
};

}  // namespace tuckvault::runs
