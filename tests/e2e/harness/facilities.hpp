// The desktop facilities a window would give the page, played by the harness: file dialogs
// answered from a queue the test fills, message and question boxes recorded, start at log-in
// held in memory, and every call the page makes kept in order for the test to read.
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tuckvault::harness {

class Facilities {
 public:
  // The answer to "plugin:<module>|<command>" (the value, or the failure's text), once the
  // permission table has let it through.
  std::expected<nlohmann::json, std::string> answer(const std::string& name,
                                                    const nlohmann::json& args);

  // The next answer of a dialog ("open", "save", "ask", "confirm"); with none queued, open and
  // save answer null (cancelled) and the questions false.
  void queue_dialog_answer(const std::string& dialog, nlohmann::json answer);
  // The next call of facility command `name` fails with `text`, as a facility that refuses does.
  void queue_failure(const std::string& name, std::string text);

  // Every call the page made, program commands included: [{"id": N, "cmd": NAME, "args": ARGS}, …].
  void record(const nlohmann::json& id, const std::string& name, const nlohmann::json& args);
  nlohmann::json calls() const;

 private:
  nlohmann::json next_dialog_answer(const std::string& dialog, nlohmann::json otherwise);

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<nlohmann::json>> dialog_answers_;
  std::map<std::string, std::deque<std::string>> failures_;
  nlohmann::json calls_ = nlohmann::json::array();
  bool autostart_ = false;
  int next_listener_ = 1;
};

}  // namespace tuckvault::harness
