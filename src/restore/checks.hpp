// "checks.json", the record of past checks, under the names the checks use for it.
#pragma once

#include "state/checks_file.hpp"

namespace tuckvault::restore {

// The record of past checks is a state file (state/checks_file.hpp), which the backup engine
// also reads; the checks know it by these names.
using state::add_check_record;
using state::CheckRecord;
using state::checks_file_path;
using state::ChecksError;
using state::ChecksFile;
using state::forget_job_checks;
using state::kChecksFileName;
using state::kChecksFileVersion;
using state::kChecksKeptPerJob;
using state::kKindChecksums;
using state::kKindRestore;
using state::kTriggerManual;
using state::kTriggerScheduled;
using state::latest_check_per_job;
using state::list_job_checks;
using state::load_checks_for_reading;
using state::load_checks_for_update;
using state::make_check_record;
using state::parse_checks_file;
using state::serialize_checks_file;

}  // namespace tuckvault::restore
