#include "commands/checks.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "restore/checks.hpp"

namespace tuckvault::commands {

namespace {
constexpr std::size_t kChecksByDefault = 10;
// The file keeps 100 per job, so a larger limit could only mean the same.
constexpr std::size_t kMostChecks = 100;

constexpr std::string_view kReadingChecks = "Reading this backup's checks";
constexpr std::string_view kLookingForFailed = "Looking for failed checks";
}  // namespace

runs::Task<Reply> get_checks(const Context&, std::string job_id,
                             std::optional<std::uint64_t> limit) {
  const std::size_t most =
      limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMostChecks))
            : kChecksByDefault;
  auto step = blocking_reply(kReadingChecks, [job_id = std::move(job_id), most]() -> Reply {
    const auto path = restore::checks_file_path();
    if (!path) return std::unexpected(path.error().text());
    return reply_json(restore::list_job_checks(*path, job_id, most));
  });
  co_return co_await std::move(step);
}

runs::Task<Reply> jobs_with_a_failed_check(const Context&) {
  auto step = blocking_reply(kLookingForFailed, []() -> Reply {
    const auto path = restore::checks_file_path();
    if (!path) return std::unexpected(path.error().text());
    // The map is ordered by job id in byte order, which is the order of the reply.
    std::vector<std::string> failed;
    for (const auto& [job_id, newest] : restore::latest_check_per_job(*path))
      if (newest.found_a_problem) failed.push_back(job_id);
    return reply_json(failed);
  });
  co_return co_await std::move(step);
}

}  // namespace tuckvault::commands
