// The commands over the record of past checks, "checks.json": one job's newest check records,
// and the jobs whose newest check found a problem. Both only read, without a lock (every change
// of the file replaces it whole), and a missing or damaged file reads as no records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/frame.hpp"

namespace tuckvault::commands {

// The job's records, newest `startedAt` first (equal times in file order): 10 without a limit,
// never more than 100.
runs::Task<Reply> get_checks(const Context& cx, std::string job_id,
                             std::optional<std::uint64_t> limit);

// The ids, in byte order, of the jobs whose newest record found a problem. Earlier failures of
// a job whose newest check passed do not count; the settings are not consulted.
runs::Task<Reply> jobs_with_a_failed_check(const Context& cx);

}  // namespace tuckvault::commands
