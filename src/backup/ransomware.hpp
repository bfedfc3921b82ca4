// The ransomware scan a backup run makes before it copies anything.
//
// Four steps, each adding at most one reason, in this order: too many files changed since the
// last backup (velocity), names ending in a known ransomware extension, a missing-or-altered
// marker file left in the source (the canary), and text-like files that read as random
// (entropy). No reason gives "low", one "medium", two or more "high".
//
// How the run uses it: after collecting the source's files (and only when at least one was
// collected and the settings have ransomware protection on), the run counts the collected files
// that changed_since_record says need copying against the previous record, when it has a local
// destination whose record lists a file (velocity_applies); otherwise velocity does not apply and
// the count is 0. It then calls scan_source_for_ransomware on its source folder (the staged folder
// for one source of a larger job). A suspicious result emits "ransomware-warning"
// (ransomware_warning_payload) and, for an attended run whose window is in view, waits for the
// user's answer through backup::RansomwareWaitState.
//
// The scan never fails: problems are logged and the step moves on. It reads at most 20 sample
// files of at most 8,192 bytes each plus the first bytes of the canary, and lists the tree once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/record.hpp"
#include "util/time_text.hpp"
#include "util/work.hpp"

namespace tuckvault::backup {

inline constexpr std::string_view kCanaryFileName = ".tuckvault_canary";

struct RansomwareScanResult {
  std::string risk_level = "low";
  std::vector<std::string> reasons;           // in step order
  std::vector<std::string> suspicious_files;  // full paths, in walk order
  bool is_suspicious = false;
};

RansomwareScanResult scan_source_for_ransomware(const std::filesystem::path& source,
                                                std::uint64_t files_to_copy,
                                                std::uint64_t total_files, bool velocity_applies);

// The scan's listing of the tree, which a run takes while it collects the source: the files
// with a known ransomware extension (full paths, for the result) and the text-like files (the
// entropy step's candidates), both in walk order. With lanes, sub-folders are listed side by
// side on them.
struct RansomwareWalk {
  std::vector<std::string> suspicious;
  std::vector<std::string> text_like;
};
RansomwareWalk walk_source_for_ransomware(const std::filesystem::path& source,
                                          util::WorkQueue* lanes = nullptr);
// The scan over a listing taken beforehand.
RansomwareScanResult scan_source_for_ransomware(const std::filesystem::path& source,
                                                std::uint64_t files_to_copy,
                                                std::uint64_t total_files, bool velocity_applies,
                                                RansomwareWalk walked);

// The steps, for the run's tests and the scan itself.
std::optional<std::string> check_change_velocity(std::uint64_t files_to_copy,
                                                 std::uint64_t total_files, bool velocity_applies);
bool has_known_ransomware_extension(std::string_view file_name);
bool is_text_like_name(std::string_view file_name);
std::optional<std::string> check_canary_file(const std::filesystem::path& source);
// Shannon entropy of the bytes, in bits per byte (0 for no bytes).
double byte_entropy(std::string_view bytes);
// The reason from the entropy samples of the text-like files at `paths` (at most 20 are read).
std::optional<std::string> check_entropy(std::vector<std::string> paths);

// "TuckVault canary file - DO NOT DELETE\nCreated: " + the UTC time; no final line feed.
std::string canary_content(util::Instant created);

std::string_view risk_level_for(std::size_t reason_count);

// The "ransomware-warning" event's payload, compact JSON.
struct RansomwareWarning {
  std::string job_id;
  std::string risk_level;
  std::vector<std::string> reasons;
  std::vector<std::string> suspicious_files;
  bool awaiting_answer = false;
};
std::string ransomware_warning_payload(std::string_view job_id, const RansomwareScanResult& result,
                                       bool awaiting_answer);

// The "ransomware-warning" event: its JSON is what ransomware_warning_payload writes.
struct RansomwareWarningPayload {
  static constexpr std::string_view kEvent = "ransomware-warning";
  std::string job_id;
  const RansomwareScanResult& result;
  bool awaiting_answer = false;
  std::string event_json() const {
    return ransomware_warning_payload(job_id, result, awaiting_answer);
  }
};

}  // namespace tuckvault::backup

namespace tuckvault::json {
template <>
struct Record<backup::RansomwareWarning> {
  using W = backup::RansomwareWarning;
  static constexpr std::string_view name = "RansomwareWarning";
  static constexpr auto fields = std::tuple{
      field("jobId", &W::job_id).required(),
      field("riskLevel", &W::risk_level).required(),
      field("reasons", &W::reasons).required(),
      field("suspiciousFiles", &W::suspicious_files).required(),
      field("awaitingAnswer", &W::awaiting_answer).required(),
  };
};
}  // namespace tuckvault::json
