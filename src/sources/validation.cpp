/*
 * Looks for the first reason to refuse a job's settings and words it as a sentence for the user;
 * an empty optional means no rule was broken. sources_refusal checks the job as a whole, then
 * takes each source through name_problem, the uniqueness of its name and id, and kind_problem,
 * stopping at the first refusal. Later rules lean on earlier ones, so the order decides both which
 * message appears and what a check may assume. Names are compared in the form unicode_lower gives,
 * because each one becomes a folder that may lie on a file system that ignores case.
 */
#include "sources/validation.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <set>

#include "settings/exclusions.hpp"
#include "settings/notify.hpp"
#include "sources/docker.hpp"
#include "sources/ha_session.hpp"
#include "sources/staging.hpp"
#include "state/persist.hpp"
#include "store/paths.hpp"
#include "util/text.hpp"

namespace tuckvault::sources {

namespace {

constexpr std::array<std::string_view, 5> kRecordNames{
    ".tuckvault", ".versions", ".backup-manifest.json", "recovered-without-names", "RESTORE.md"};

// White space by Unicode's White_Space property, trimmed from both ends.
bool blank(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Steps by code point, not by UTF-16 unit, so a character outside the basic plane is tested
  // whole. Empty text never enters the loop and counts as blank.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
    if (!u_isUWhiteSpace(u.char32At(i))) return false;
  return true;
}

// Finds the control characters 0 to 31 and 127 to 159. The text is decoded first because UTF-8
// continuation bytes fall in the same range: "Ä" is the bytes C3 84, and 0x84 is 132, so a test
// byte by byte would refuse it.
bool has_control_character(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

using util::in_quotes;

// Why a source cannot be called `name`, or none.
std::optional<std::string_view> name_problem(std::string_view name) {
  // The reasons are views of string literals, so they outlive the call. Each is a clause that
  // sources_refusal sets after "A source cannot be called ...: ".
  if (blank(name)) return "it is empty";
  if (name.find_first_of("\\/") != std::string_view::npos) return "it contains a folder separator";
  if (name.find_first_of("<>:\"|?*") != std::string_view::npos || has_control_character(name))
    return "it contains a character Windows does not allow in a folder name";
  // Windows drops a trailing dot or space from a folder name, so "photos." and "photos" would end
  // up as one folder there.
  if (name == "." || name == ".." || name.ends_with('.') || name.ends_with(' ') ||
      !store::join_inside_folder("/", name))
    return "a folder cannot be called that on every system";
  // Both sides are lowered, so ".Versions" and "restore.MD" are refused as well. On a file system
  // that ignores case they would be the same entries as the records.
  const std::string lower = unicode_lower(name);
  for (std::string_view record : kRecordNames)
    if (lower == unicode_lower(record)) return "TuckVault keeps its own records under that name";
  if (state::is_key_file_name(lower)) return "TuckVault keeps its own records under that name";
  if (is_windows_reserved_name(name)) return "Windows reserves that name";
  return std::nullopt;
}

std::string the_source(std::string_view name) { return "The source " + in_quotes(name); }

constexpr std::string_view kDockerNameRule =
    " Names may hold letters, digits, '.', '_' and '-', and start with a letter or digit.";

// Steps for one source after its name and id: none, or the refusal.
std::optional<std::string> kind_problem(const settings::Source& s,
                                        const RefusalServices& services) {
  // Checks common to several kinds come first, then those of one kind. std::get_if gives null for
  // another kind, so each block passes over sources it does not concern.
  if (const auto* f = std::get_if<settings::Folder>(&s.kind); f && blank(f->path))
    return the_source(s.name) + " has no folder chosen.";
  if (!settings::build_exclusion_matcher(s.exclusions))
    return the_source(s.name) +
           " has an exclusion pattern TuckVault cannot read. Check each one is a pattern like "
           "*.log or cache.";
  const bool folder = std::holds_alternative<settings::Folder>(s.kind);
  if (s.other_filesystems) {
    // Returning here skips nothing: the path and exclusions of a folder are already checked, and
    // the remaining rules concern privileged sources or other kinds.
    if (folder && !s.privileged) return std::nullopt;
    return the_source(s.name) +
           " is set to follow into other drives mounted inside it, which only a folder read "
           "without extra permission can do.";
  }
  // The helper program is looked up only for a privileged source, so other jobs do not depend on
  // its being there.
  if (s.privileged)
    if (auto refused = extra_permission_refusal(s.kind, services.on_linux,
                                                stage_helper_installed(services.stage_helper)))
      return the_source(s.name) + ": " + *refused;
  if (const auto* ha = std::get_if<settings::HomeAssistant>(&s.kind)) {
    if (auto address = check_home_assistant_address(ha->url); !address)
      return the_source(s.name) + ": " + address.error().text();
  }
  if (const auto* app = std::get_if<settings::DockerApp>(&s.kind)) {
    if (!check_docker_name(app->project))
      return the_source(s.name) + " names a Compose project TuckVault will not pass to Docker." +
             std::string(kDockerNameRule);
    // A relative path would be resolved against the current directory of the process, which the
    // job does not fix. An empty path is not absolute either and is refused here too.
    if (!std::filesystem::path(app->working_dir).is_absolute())
      return the_source(s.name) + " has no folder for its app.";
  }
  if (const auto* pg = std::get_if<settings::Postgres>(&s.kind))
    if (!check_docker_name(pg->container) || !check_docker_name(pg->database) ||
        !check_docker_name(pg->user))
      return the_source(s.name) +
             " names a container, database or user TuckVault will not pass to Docker." +
             std::string(kDockerNameRule);
  return std::nullopt;
}

// Accepts hex digits and hyphens without asking for the 8-4-4-4-12 layout, because some file
// systems have shorter identifiers: "1A2B-3C4D" passes.
bool uuid_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result the same on every computer. Under Turkish rules "I" would
  // become a dotless "ı", and two names could match on one system and differ on another.
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Cuts the name at its last dot, upper-cases ASCII letters in a copy and compares. "com1.txt"
// gives the stem "COM1", four characters ending in a digit from 1 to 9, and is reserved; "COM0"
// and "COM10" are not.
bool is_windows_reserved_name(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The size test must stay in front, since it is what makes reading stem[3] valid.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::optional<std::string> sources_refusal(const settings::BackupJob& job,
                                           const RefusalServices& services) {
  if (job.sources.empty()) return std::nullopt;
  if (!job.destination_path || blank(*job.destination_path))
    return "A job with several sources needs a backup folder: each source is backed up into a "
           "folder of its own inside it.";
  if (job.encryption_enabled)
    return "A job with several sources cannot be encrypted yet: each source keeps its own backup "
           "folder, and the encryption key belongs to one. Turn encryption off to use sources.";
  // A destination that is switched off does not block the job, so its settings can be kept while
  // sources are in use.
  for (const auto& d : job.cloud_destinations)
    if (d.enabled)
      return "A job with several sources cannot upload to a cloud destination yet: the upload "
             "reads the job's one source folder, so it would upload that and none of the others. "
             "Turn the cloud destination off to use sources.";
  if (job.verification.enabled)
    return "A job with several sources cannot be checked on a schedule yet: the check reads one "
           "backup, and each source is a backup of its own. Turn scheduled checking off to use "
           "sources.";
  if (job.auto_sync)
    return "A job with several sources cannot back up whenever files change: that watches one "
           "folder, and a database or an app is not a folder to watch. Use a schedule instead.";

  // Both sets live across the loop, so each source is compared with all those before it. Names go
  // in lowered, which makes "Docs" and "docs" collide; ids go in exactly as written.
  std::set<std::string> names, ids;
  for (const settings::Source& s : job.sources) {
    if (auto problem = name_problem(s.name))
      return "A source cannot be called " + in_quotes(s.name) + ": " + std::string(*problem) +
             ". Each source is backed up into a folder of its own name inside the backup folder.";
    if (!names.insert(unicode_lower(s.name)).second)
      return "Two sources are called " + in_quotes(s.name) +
             ". Each source is backed up into a folder of its own name, so two with one name "
             "would write into one folder.";
    // An unsafe id is refused before it is inserted. insert().second is false when an earlier
    // source already has the id.
    if (!is_safe_id(s.id) || !ids.insert(s.id).second)
      return the_source(s.name) +
             " has no id of its own, so its history could not be told apart from another's. "
             "Remove it and add it again.";
    if (auto problem = kind_problem(s, services)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> check_destination_uuid(const settings::BackupJob& job, bool on_linux) {
  if (!job.destination_uuid) return std::nullopt;
  const std::string& uuid = *job.destination_uuid;
  // The test for empty is needed because std::all_of is true for an empty range.
  if (uuid.empty() || uuid.size() > 64 || !std::all_of(uuid.begin(), uuid.end(), uuid_char))
    return in_quotes(uuid) + " is not a filesystem UUID.";
  if (!on_linux)
    return std::string("Naming the backup drive by its filesystem is available only on Linux.");
  if (!job.destination_path)
    return std::string("A backup drive is named, but there is no backup folder on it.");
  return std::nullopt;
}

std::optional<std::string> check_home_assistant_notify(const settings::BackupJob& job) {
  // The settings:: qualifier is needed: both namespaces have a function of this name, and this one
  // only forwards.
  return settings::check_home_assistant_notify(job);
}

std::string drive_by_filesystem_refusal(std::string_view uuid) {
  return "This job names its backup drive by filesystem (" + std::string(uuid) +
         "), which TuckVault can check only on Linux. Nothing was written.";
}

}  // namespace tuckvault::sources
