// Deleting a job's backup files. First the decisions: whether a folder is a safe place to
// delete inside, whether another job shares it, and whether its record can name what is on the
// drive. Then the deletion itself, which removes only what the backup's record names, each
// file checked without following links and in a folder that resolves inside the backup folder,
// then the store, the old-version folder and the record, and the key file last, only when
// nothing the deletion cannot account for is left.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "settings/job.hpp"
#include "store/manifest.hpp"
#include "util/json/record.hpp"

namespace tuckvault::restore {

enum class DestinationVerdict { Ok, NotAbsolute, TooShallow, Reserved, Unnormalized };

std::string_view verdict_name(DestinationVerdict verdict);

// Refuses the system's own folders at any depth, the top of the home folders and the user's own
// home folder (`profile`), a root, relative paths and any "." or ".." component, even one that
// would resolve somewhere harmless: a path is judged as written, and again once made canonical.
DestinationVerdict unsafe_destination_verdict(const std::filesystem::path& path,
                                              const std::optional<std::filesystem::path>& profile);

// Equal once "\" is read as "/", trailing slashes are dropped and case is ignored.
bool same_path_text(std::string_view a, std::string_view b);

// The name of another job that writes into the same folder, or none.
std::optional<std::string> find_job_sharing_destination(std::span<const settings::BackupJob> jobs,
                                                        std::string_view job_id,
                                                        const std::filesystem::path& folder);

// A compressing or encrypting job whose record lists a file without its stored name: the names
// on the drive cannot be matched to that record.
bool stored_under_other_names(const store::ManifestEntries& entries, bool compression,
                              bool encryption_enabled);

enum class DeletionOutcome {
  deleted,
  no_destination,
  destination_missing,
  unsafe_destination,
  no_manifest,
  shared_destination,
  stored_under_other_names,
  record_locked,
  record_damaged,
  add_only_folder,
};

struct DeletionReport {
  DeletionOutcome outcome = DeletionOutcome::deleted;
  std::optional<std::string> destination;
  std::uint64_t deleted = 0;
  std::uint64_t already_gone = 0;
  std::uint64_t rejected = 0;
  std::uint64_t errors = 0;
  std::uint64_t left_behind = 0;       // files and links the deletion did not account for
  bool left_behind_uncertain = false;  // part of the folder could not be read while counting
  bool encryption_key_file_left = false;
  bool encryption_key_removed = false;  // the key file and this computer's copy of it went
  std::optional<std::string> shared_with;
  bool versions_removed = false;
  bool store_removed = false;
  bool store_left = false;
  std::vector<std::string> error_messages;  // the first 10
};

// Removes the copies that the record of the backup in `folder`, any of its points in time or
// `also_named` (stored names the job's run history kept of copies its record stopped naming)
// names, the folders they leave empty, the old version folder and the version store but its
// record; then the record; then the key file, only when nothing else is left; the emptied store
// folder last. Until that goes it marks the deletion unfinished, so a run stopped part way is
// finished by the next, which answers "noManifest" only once nothing is left to do. A copy that
// cannot be deleted keeps the record, the points in time and the store in place, so a later
// deletion finishes the work. Never fails: every problem ends in the report.
DeletionReport delete_backup_files_in_destination(const std::filesystem::path& folder,
                                                  const crypto::Key32* key,
                                                  std::span<const std::string> also_named = {});

struct Remains {
  std::uint64_t left_behind = 0;
  bool uncertain = false;
  bool key_file_present = false;
  bool store_files_present = false;
};

// What is still in the folder that the deletion did not account for: neither the record at the
// top nor a file of `accounted_for`. Links are counted, never followed.
Remains count_what_remains(const std::filesystem::path& folder,
                           const std::set<std::filesystem::path>& accounted_for = {});

struct KeyFileRemoval {
  bool removed = false;
  bool left = false;
};

// The key file and its companions at the top of the folder, then this computer's copy.
KeyFileRemoval remove_key_files(const std::filesystem::path& folder);

// Each folder of `tidy` and its ancestors below `folder`, deepest first, removed when empty.
void remove_emptied_folders(const std::filesystem::path& folder,
                            const std::set<std::filesystem::path>& tidy);

void note_deletion_error(DeletionReport& report, std::string message);

std::string serialize_deletion_report(const DeletionReport& report);

}  // namespace tuckvault::restore

namespace tuckvault::json {

template <>
struct Variants<restore::DeletionOutcome> {
  using O = restore::DeletionOutcome;
  static constexpr std::array<std::pair<std::string_view, O>, 10> values{{
      {"deleted", O::deleted},
      {"noDestination", O::no_destination},
      {"destinationMissing", O::destination_missing},
      {"unsafeDestination", O::unsafe_destination},
      {"noManifest", O::no_manifest},
      {"sharedDestination", O::shared_destination},
      {"storedUnderOtherNames", O::stored_under_other_names},
      {"recordLocked", O::record_locked},
      {"recordDamaged", O::record_damaged},
      {"addOnlyFolder", O::add_only_folder},
  }};
};

template <>
struct Record<restore::DeletionReport> {
  using R = restore::DeletionReport;
  static constexpr std::string_view name = "DeletionReport";
  static constexpr auto fields = std::tuple{
      field("outcome", &R::outcome).required(),
      field("destination", &R::destination),
      field("deleted", &R::deleted).required(),
      field("alreadyGone", &R::already_gone).required(),
      field("rejected", &R::rejected).required(),
      field("errors", &R::errors).required(),
      field("leftBehind", &R::left_behind).required(),
      field("leftBehindUncertain", &R::left_behind_uncertain).required(),
      field("encryptionKeyFileLeft", &R::encryption_key_file_left).required(),
      field("encryptionKeyRemoved", &R::encryption_key_removed).required(),
      field("sharedWith", &R::shared_with),
      field("versionsRemoved", &R::versions_removed).required(),
      field("storeRemoved", &R::store_removed).required(),
      field("storeLeft", &R::store_left).required(),
      field("errorMessages", &R::error_messages).required(),
  };
};

}  // namespace tuckvault::json
