/*
 * Keeps the page's waiting items few: progress_of turns a progress event into a key, and push
 * overwrites the last item when its key equals the new one. An item of another kind pushed between
 * two reports therefore keeps both.
 */
#include "shell/page_items.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace tuckvault::shell {

void PendingItems::push(std::string text, std::string progress_of) {
  if (!progress_of.empty() && !texts_.empty() && progress_of == last_progress_of_) {
    texts_.back() = std::move(text);
    return;
  }
  texts_.push_back(std::move(text));
  last_progress_of_ = std::move(progress_of);
}

std::vector<std::string> PendingItems::take() {
  last_progress_of_.clear();
  return std::exchange(texts_, {});
}

std::string progress_of(std::string_view name, std::string_view json_payload) {
  if (name != "restore-progress" && name != "verification-progress" && name != "backup-progress")
    return {};
  // With exceptions off, malformed text parses to a discarded value, which is no object, so such
  // an event gets no key and is never replaced.
  const auto payload = nlohmann::json::parse(json_payload, nullptr, false);
  if (!payload.is_object()) return {};
  const auto job = payload.find("jobId");
  if (job == payload.end() || !job->is_string()) return {};
  return std::string(name) + " " + job->get<std::string>();
}

}  // namespace tuckvault::shell
