#include "restore/deletion.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "state/persist.hpp"

namespace tuckvault::restore {
namespace fs = std::filesystem;

namespace {

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Folders whose contents belong to the system: refused at any depth below them.
bool is_system_folder(const std::string& first) {
  static constexpr std::array<std::string_view, 18> kNames = {"bin",
                                                              "boot",
                                                              "dev",
                                                              "etc",
                                                              "proc",
                                                              "root",
                                                              "run",
                                                              "sbin",
                                                              "sys",
                                                              "usr",
                                                              "var",
                                                              "windows",
                                                              "perflogs",
                                                              "programdata",
                                                              "$recycle.bin",
                                                              "program files",
                                                              "program files (x86)",
                                                              "system volume information"};
  return first.starts_with("lib") || std::find(kNames.begin(), kNames.end(), first) != kNames.end();
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string_view verdict_name(DestinationVerdict verdict) {
  switch (verdict) {
    case DestinationVerdict::Ok:
      return "Ok";
    case DestinationVerdict::NotAbsolute:
      return "NotAbsolute";
    case DestinationVerdict::TooShallow:
      return "TooShallow";
    case DestinationVerdict::Reserved:
      return "Reserved";
    case DestinationVerdict::Unnormalized:
      return "Unnormalized";
  }
  return "Ok";
}

DestinationVerdict unsafe_destination_verdict(const fs::path& path,
                                              const std::optional<fs::path>& profile) {
  if (path.empty() || !path.is_absolute()) return DestinationVerdict::NotAbsolute;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty()) continue;  // the empty piece a trailing slash leaves
    if (name == "." || name == "..") return DestinationVerdict::Unnormalized;
    names.push_back(std::move(name));
  }
  if (names.empty()) return DestinationVerdict::TooShallow;
  std::string first = lowercase(names.front());
  if (is_system_folder(first)) return DestinationVerdict::Reserved;
  // The folder of all home folders and any one user's home folder as a whole.
  if ((first == "home" || first == "users") && names.size() <= 2)
    return DestinationVerdict::Reserved;
  if (profile && same_path_text(path.string(), profile->string()))
    return DestinationVerdict::Reserved;
  return DestinationVerdict::Ok;
}

bool same_path_text(std::string_view a, std::string_view b) {
  return lowercase(without_trailing_slashes(state::to_forward_slashes(a))) ==
         lowercase(without_trailing_slashes(state::to_forward_slashes(b)));
}

std::optional<std::string> find_job_sharing_destination(std::span<const settings::BackupJob> jobs,
                                                        std::string_view job_id,
                                                        const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  bool have_canonical = !ec;
  for (const auto& job : jobs) {
    if (job.id == job_id || !job.destination_path) continue;
    const std::string& other = *job.destination_path;
    if (std::all_of(other.begin(), other.end(), [](unsigned char c) { return std::isspace(c); }))
      continue;
    std::error_code other_ec;
    fs::path other_canonical = fs::canonical(other, other_ec);
    if ((have_canonical && !other_ec && other_canonical == canonical) ||
        same_path_text(folder.string(), other))
      return job.name;
  }
  return std::nullopt;
}

bool stored_under_other_names(const store::ManifestEntries& entries, bool compression,
                              bool encryption_enabled) {
  if (!compression && !encryption_enabled) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& item) { return !item.second.stored; });
}

}  // namespace tuckvault::restore
