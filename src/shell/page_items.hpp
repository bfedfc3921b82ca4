// The items waiting for delivery to the page, and which of them a later one makes needless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::shell {

// What waits for the next delivery to the page, in the order it was pushed. A progress event
// pushed right after an earlier one of the same run takes its place: the page shows only the
// newest, and a restore of 100,000 files, which reports after every file, left the web process
// some 200 MB heavier while it ran.
class PendingItems {
 public:
  // `progress_of` names the run a progress event reports on; empty for any other item.
  void push(std::string text, std::string progress_of);
  std::vector<std::string> take();
  bool empty() const { return texts_.empty(); }

 private:
  std::vector<std::string> texts_;
  std::string last_progress_of_;  // the run the last item reports on, when it is a progress event
};

// The run a progress event of `name` reports on ("<name> <jobId>"), or empty for any other
// event, whose every instance the page is to see.
std::string progress_of(std::string_view name, std::string_view json_payload);

}  // namespace tuckvault::shell
