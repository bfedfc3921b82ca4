#include "backup/estimate.hpp"

#include <sys/stat.h>

#include "backup/change_detection.hpp"
#include "backup/collect.hpp"
#include "backup/copy.hpp"
#include "backup/dest_scan.hpp"
#include "backup/ransomware.hpp"
#include "settings/exclusions.hpp"
#include "store/manifest.hpp"
#include "store/names.hpp"
#include "store/store.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;

namespace {

// Only the folder's own description decides: the job's add-only setting may not match what the
// folder really holds, and the listing must be read the way the folder is laid out.
bool folder_is_add_only(const fs::path& folder) {
  auto layout = store::read_store_layout(folder);
  return layout && *layout && **layout == store::StoreLayout::log;
}

// The length the file system reports, links followed; 0 when it cannot be read.
std::uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::expected<BackupEstimate, EstimateError> estimate_backup_work(const EstimateInputs& in) {
  const bool add_only = in.backup_folder && folder_is_add_only(*in.backup_folder);
  auto matcher = settings::build_exclusion_matcher(in.exclusion_patterns);
  if (!matcher) return std::unexpected(EstimateError{matcher.error().text()});

  BackupEstimate estimate;
  auto collected = collect_source_files(in.source, *matcher);
  if (!collected) return estimate;
  const std::vector<SourceFile>& files = collected->files;

  store::ManifestEntries previous;
  std::optional<FolderListing> listing;
  if (in.backup_folder) {
    // An add-only folder keeps no record (its snapshots are not consulted), so it reads as empty.
    store::RecordLookup lookup = store::look_up_record(*in.backup_folder, in.key);
    if (auto* entries = store::record_entries(lookup)) previous = std::move(*entries);
    listing = list_destination_files(*in.backup_folder, add_only, files.size()).present;
  }

  std::optional<std::string_view> key_id;
  if (in.key_id) key_id = *in.key_id;
  for (const SourceFile& file : files) {
    // The program's canary is backed up, but the run does not count it among the person's files.
    if (file.record_path() == kCanaryFileName) continue;
    ++estimate.total_files;
    auto facts = source_facts(file.full_path);
    // source_facts refuses a time before 1970 while the size may still be there.
    const std::uint64_t size = facts ? facts->size : size_of(file.full_path);
    estimate.total_bytes += size;
    bool to_copy = true;
    if (facts) {
      const bool compressed = in.compression && !is_already_compressed(file.full_path);
      const std::string expected = store::stored_name_for(file.record_path(), compressed,
                                                          in.key_id.has_value(), in.name_key);
      const CopyDecision decision =
          compare_with_record(file.record_path(), *facts, previous, listing ? &*listing : nullptr,
                              key_id, expected, std::nullopt);
      to_copy = decision.kind == CopyDecision::Kind::NeedsCopy;
    }
    if (to_copy) {
      ++estimate.files_to_copy;
      estimate.bytes_to_copy += size;
    }
  }
  return estimate;
}

}  // namespace tuckvault::backup
