// The undo journal "releases.json": the crash-safe record of what staging changed outside the
// backup and must undo (unpause containers, remove a temporary file or folder, delete a Home
// Assistant backup).
//
// Every caller follows one rule: owe first, then change; carry the undo out when its moment
// comes (sources/undo.hpp); settle the entry right after the undo worked. Whatever is still
// owed at the next start is carried out then.
//
// The file, beside "config.json":
//
//   {
//     "owed": [
//       {
//         "token": "<random UUID v4>",
//         "job_id": "...",
//         "at": "2025-01-31T09:45:12.5+00:00",   (UTC, "+00:00", never "Z")
//         "release": { "kind": "remove_dir", "path": "..." }
//       }
//     ]
//   }
//
// pretty with two spaces, no line feed at the end, no "version". Keys come in the order above;
// a release has "kind" first and then its fields (source_id always written). Unknown keys are
// skipped; a repeated key, a wrong type, an unknown kind or a missing field makes the whole
// file damaged. Its ".bak" copy is never written nor used: a damaged journal is refused and left
// exactly as it was, since an older copy could forget that something is still paused.
//
// Paths are bytes. One that is not UTF-8 is written as text with each bad sequence replaced
// (so the file stays JSON) and, beside it, "path_bytes" with its exact bytes in hexadecimal,
// from which it is read back: a staging folder under a folder whose name is not UTF-8 must still
// be found and removed.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json/record.hpp"
#include "util/json/tagged.hpp"

namespace tuckvault::sources {

namespace release {
struct Unpause {
  std::vector<std::string> containers;  // full container ids
  bool operator==(const Unpause&) const = default;
};
struct RemoveFile {
  std::string path;  // the path's bytes
  bool operator==(const RemoveFile&) const = default;
};
struct RemoveDir {
  std::string path;  // the path's bytes
  bool operator==(const RemoveDir&) const = default;
};
struct DeleteHaBackup {
  std::string url;        // the server address when the backup was made
  std::string backup_id;  // the id the server gave the backup
  std::string source_id;  // whose stored token allows the deletion; empty when absent
  bool operator==(const DeleteHaBackup&) const = default;
};
}  // namespace release

// One change outside the backup that must be undone. The kinds stand in the order of their
// names in kReleaseKindNames.
using Release = std::variant<release::Unpause, release::RemoveFile, release::RemoveDir,
                             release::DeleteHaBackup>;

inline constexpr std::array<std::string_view, 4> kReleaseKindNames{
    "unpause", "remove_file", "remove_dir", "delete_ha_backup"};

// One journal entry.
struct Owed {
  std::string token;   // random UUID v4
  std::string job_id;  // recorded only
  std::string at;      // RFC 3339, UTC; recorded only
  Release release;
  bool operator==(const Owed&) const = default;
};

// The root of "releases.json".
struct Ledger {
  std::vector<Owed> owed;  // in the order owed
  bool operator==(const Ledger&) const = default;
};

// What a stager hands back for each entry it still owes.
struct OwedRelease {
  std::string token;
  Release release;
  bool operator==(const OwedRelease&) const = default;
};

inline constexpr std::string_view kLedgerFileName = "releases.json";

// The folder of "config.json" (the current folder when its path has no parent), afresh.
std::filesystem::path config_folder();

// One line naming the undo ("unpause a, b", "remove the temporary folder /x", ...).
std::string describe_release(const Release& release);

// The journal's reader: the JSON reader's description of what is wrong, with its position.
[[nodiscard]] std::expected<Ledger, std::string> parse_release_ledger(std::string_view bytes);

// folder / "releases.json": missing reads as empty; damaged or unreadable is the journal's
// sentence. Takes no lock.
[[nodiscard]] util::Result<Ledger> read_release_ledger(const std::filesystem::path& folder);
// Writes the whole ledger, creating the folder; the error is the operating system's text.
// Takes no lock.
[[nodiscard]] util::Result<void> write_release_ledger(const std::filesystem::path& folder, const Ledger& ledger);

// Under the journal lock: appends one entry owed now (UTC, from `clock`) and gives its token.
// The entry is on disk when this returns; on an error it is on no disk.
[[nodiscard]] util::Result<std::string> owe_release(const std::filesystem::path& folder, std::string_view job_id,
                                      const Release& release,
                                      const util::Clock& clock = util::system_clock());
// Under the journal lock: removes every entry with `token` and rewrites the file (also when
// none matched).
[[nodiscard]] util::Result<void> settle_release(const std::filesystem::path& folder, std::string_view token);

// The journal's one process-wide lock, held from before the read to after the write: reads the
// ledger, lets `change` alter it and writes it back, whatever the change did. Nothing is written
// when the read fails. owe_release and settle_release are made of it, and so is the start-up
// retry, whose undo work runs inside `change`.
struct JournalError {
  enum class Step { read, write };
  Step step;
  util::Error error;
};
[[nodiscard]] std::expected<void, JournalError> change_release_ledger(const std::filesystem::path& folder,
                                                        const std::function<void(Ledger&)>& change);

}  // namespace tuckvault::sources

namespace tuckvault::json {

template <>
struct Record<sources::release::Unpause> {
  using R = sources::release::Unpause;
  static constexpr std::string_view name = "Unpause";
  static constexpr auto fields = std::tuple{field("containers", &R::containers).required()};
};
template <>
struct Record<sources::release::RemoveFile> {
  using R = sources::release::RemoveFile;
  static constexpr std::string_view name = "RemoveFile";
  static constexpr auto fields = std::tuple{field("path", &R::path).required()};
};
template <>
struct Record<sources::release::RemoveDir> {
  using R = sources::release::RemoveDir;
  static constexpr std::string_view name = "RemoveDir";
  static constexpr auto fields = std::tuple{field("path", &R::path).required()};
};
template <>
struct Record<sources::release::DeleteHaBackup> {
  using R = sources::release::DeleteHaBackup;
  static constexpr std::string_view name = "DeleteHaBackup";
  static constexpr auto fields = std::tuple{
      field("url", &R::url).required(),
      field("backup_id", &R::backup_id).required(),
      field("source_id", &R::source_id),
  };
};

// An object tagged by "kind" (written first, read anywhere among the keys), or an array of the
// kind and then the kind's values.
template <>
struct Codec<sources::Release> {
  static constexpr std::string_view expecting = "internally tagged enum Release";

  // The second half of reading: the kind's own fields from the other members (object form) or
  // the values after the kind (array form). The error carries no position.
  [[nodiscard]] static std::expected<sources::Release, std::string> from_members(
      std::size_t kind, const nlohmann::ordered_json& members,
      const std::vector<std::string>& repeated);
  // The array form whole: the kind's name, then its values.
  [[nodiscard]] static std::expected<sources::Release, std::string> from_array(
      const nlohmann::ordered_json& values);
  static std::optional<std::size_t> kind_index(std::string_view name);
  static std::string unknown_kind(std::string_view name);

  template <class In>
  [[nodiscard]] static Result<sources::Release> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Array) return read_array(in);
    if (*kind != Kind::Object) return std::unexpected(in.invalid_type(expecting));
    auto object = read_tagged_object<std::size_t>(in, kind_index, unknown_kind);
    if (!object) return std::unexpected(object.error());
    auto v = from_members(object->tag, object->members, object->repeated);
    if (!v) return std::unexpected(in.fail(std::move(v.error())));
    return std::move(*v);
  }

  template <class In>
  [[nodiscard]] static Result<sources::Release> read_array(In& in) {
    auto whole = Codec<nlohmann::ordered_json>::read(in);
    if (!whole) return std::unexpected(whole.error());
    auto v = from_array(*whole);
    if (!v) return std::unexpected(in.fail(std::move(v.error())));
    return std::move(*v);
  }

  static void write(Writer& w, const sources::Release& v);
};

template <>
struct Record<sources::Owed> {
  using R = sources::Owed;
  static constexpr std::string_view name = "Owed";
  static constexpr auto fields = std::tuple{
      field("token", &R::token).required(),
      field("job_id", &R::job_id).required(),
      field("at", &R::at).required(),
      field("release", &R::release).required(),
  };
};

template <>
struct Record<sources::Ledger> {
  using R = sources::Ledger;
  static constexpr std::string_view name = "Ledger";
  static constexpr auto fields = std::tuple{field("owed", &R::owed)};
};

}  // namespace tuckvault::json
