/*
 * Answers the page's facility commands from state that a test sets up beforehand, all of it
 * guarded by one mutex. A call to answer first uses up a queued failure for that name, then tries
 * the known commands, and ends in a not-found error. Recording is separate: answer does not log
 * anything, so the caller has to call record itself.
 */
#include "facilities.hpp"

namespace tuckvault::harness {

using nlohmann::json;

void Facilities::queue_dialog_answer(const std::string& dialog, json answer) {
  // Keyed by the short dialog name, such as "open", whereas failures are keyed by the full
  // command, such as "plugin:dialog|open".
  std::lock_guard lock(mutex_);
  dialog_answers_[dialog].push_back(std::move(answer));
}

void Facilities::queue_failure(const std::string& name, std::string text) {
  std::lock_guard lock(mutex_);
  failures_[name].push_back(std::move(text));
}

void Facilities::record(const json& id, const std::string& name, const json& args) {
  std::lock_guard lock(mutex_);
  // Each inner pair starts with a string, so the JSON library builds an object from the list and
  // appends it to the array.
  calls_.push_back({{"id", id}, {"cmd", name}, {"args", args}});
}

json Facilities::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the test can read it while further calls are being
  // recorded.
  return calls_;
}

// Takes no lock because answer already holds mutex_, which is not recursive; locking again here
// would hang.
json Facilities::next_dialog_answer(const std::string& dialog, json otherwise) {
  auto& queue = dialog_answers_[dialog];
  if (queue.empty()) return otherwise;
  json answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

std::expected<json, std::string> Facilities::answer(const std::string& name, const json&) {
  std::lock_guard lock(mutex_);
  // Checked before any command, so a queued failure works for every name and has no other effect:
  // a failed dialog leaves its queued answer for the next call, and a failed listen uses up no
  // listener number.
  if (auto& failures = failures_[name]; !failures.empty()) {
    std::string text = std::move(failures.front());
    failures.pop_front();
    return std::unexpected(std::move(text));
  }
  if (name == "plugin:event|listen") return next_listener_++;
  if (name == "plugin:dialog|open") return next_dialog_answer("open", nullptr);
  if (name == "plugin:dialog|save") return next_dialog_answer("save", nullptr);
  if (name == "plugin:dialog|ask") return next_dialog_answer("ask", false);
  if (name == "plugin:dialog|confirm") return next_dialog_answer("confirm", false);
  if (name == "plugin:app|version") return "1.4.0";
  if (name == "plugin:app|name") return "TuckVault";
  if (name == "plugin:autostart|is_enabled") return autostart_;
  if (name == "plugin:autostart|enable" || name == "plugin:autostart|disable") {
    // Both commands share this branch; the comparison yields true for enable and false for
    // disable.
    autostart_ = name == "plugin:autostart|enable";
    return nullptr;
  }
  // As the window answers: the core posts the desktop notices, so the page may not.
  if (name == "plugin:notification|is_permission_granted") return false;
  if (name == "plugin:notification|request_permission") return "denied";
  if (name == "plugin:notification|notify")
    return std::unexpected("The page's notifications are not shown: the program posts its own");
  if (name == "plugin:event|unlisten" || name == "plugin:dialog|message" ||
      name == "plugin:window|set_focus")
    return nullptr;
  return std::unexpected("Command " + name + " not found");
}

}  // namespace tuckvault::harness
