// Ops of the version store: staged copies, blobs, stored names, the store record, the folder
// tree record, the record of what a backup holds, snapshot files and points in time, browsing a
// point in time, and the import of the older version folder with what follows it. Paths are
// text; keys travel as 64 hex characters (`key_hex`, `repository_key_hex`, `name_key_hex`).
// Times (`now`, a leftover's `time`) are seconds since 1970, fractions allowed.
#include <algorithm>
#include <fstream>

#include "crypto/filecrypt.hpp"
#include "host.hpp"
#include "store/blobs.hpp"
#include "store/browse.hpp"
#include "store/hashing.hpp"
#include "store/import.hpp"
#include "store/manifest.hpp"
#include "store/names.hpp"
#include "store/old_versions.hpp"
#include "store/points.hpp"
#include "store/snapshots.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "store/tree.hpp"

namespace {
using namespace tuckvault::host;
using namespace tuckvault::store;
namespace crypto = tuckvault::crypto;
namespace json_layer = tuckvault::json;
using nlohmann::json;

crypto::Key32 arg_key(const json& args, std::string_view name) {
  auto key = crypto::Key32::from_hex(arg_string(args, name));
  if (!key) throw BadArgs{"argument `" + std::string(name) + "`: " + key.error().text()};
  return std::move(*key);
}

std::optional<crypto::Key32> optional_key(const json& args) {
  if (!has_arg(args, "key_hex") || args.at("key_hex").is_null()) return std::nullopt;
  return arg_key(args, "key_hex");
}

bool arg_bool(const json& args, std::string_view name, bool otherwise) {
  if (!has_arg(args, name)) return otherwise;
  if (!args.at(std::string(name)).is_boolean())
    throw BadArgs{"argument `" + std::string(name) + "` must be true or false"};
  return args.at(std::string(name)).get<bool>();
}

Clock::time_point arg_time(const json& value, std::string_view name) {
  if (!value.is_number()) throw BadArgs{"argument `" + std::string(name) + "` must be a number"};
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(value.get<double>())));
}

// {..., text} once, or {..., texts: [...], repeat: n} for texts[i % size], i < n: the crash tests
// kill the host while it loops.
std::vector<std::string> arg_texts(const json& args, std::string_view one, std::string_view many) {
  std::vector<std::string> texts;
  if (has_arg(args, many))
    texts = args.at(std::string(many)).get<std::vector<std::string>>();
  else
    texts.push_back(arg_string(args, one));
  if (texts.empty()) throw BadArgs{"argument `" + std::string(many) + "` must not be empty"};
  return texts;
}

std::uint64_t arg_repeat(const json& args) {
  return has_arg(args, "repeat") ? args.at("repeat").get<std::uint64_t>() : 1;
}

template <class T>
T arg_record(const json& args, std::string_view name) {
  if (!has_arg(args, name)) throw BadArgs{"argument `" + std::string(name) + "` is missing"};
  auto value = json_layer::read_value<T>(args.at(std::string(name)));
  if (!value) throw BadArgs{"argument `" + std::string(name) + "`: " + value.error().text()};
  return std::move(*value);
}

json blob_reply(const StoredBlob& blob) {
  return {{"hash", blob.hash},
          {"size", blob.size},
          {"written", blob.written},
          {"replaced", blob.replaced}};
}

// Writes `text` into a fresh staged copy of `target`.
std::expected<StagedCopy, std::string> staged_with(const std::filesystem::path& target,
                                                   const std::string& text) {
  auto staged = create_staged_copy(target);
  if (!staged) return std::unexpected(staged.error().text());
  auto file = staged->create_file();
  if (!file) return std::unexpected(file.error().text());
  if (auto w = file->write_all(std::as_bytes(std::span(text))); !w)
    return std::unexpected(w.error().message());
  if (auto c = file->close(); !c) return std::unexpected(c.error().message());
  return std::move(*staged);
}

std::string_view lookup_kind(const RecordLookup& lookup) {
  static constexpr std::string_view kKinds[] = {"plain", "sealed", "missing", "locked", "damaged"};
  return kKinds[lookup.index()];
}

// ---- staged copies

// {target, text, sync} or {target, texts, repeat, sync}: stages each text and commits it.
TUCKVAULT_HOST_OP("commit_staged_copy", [](const json& args) -> Reply {
  const std::string target = arg_string(args, "target");
  const std::vector<std::string> texts = arg_texts(args, "text", "texts");
  const bool sync = arg_bool(args, "sync", false);
  for (std::uint64_t i = 0, n = arg_repeat(args); i < n; ++i) {
    auto staged = staged_with(target, texts[i % texts.size()]);
    if (!staged) return std::unexpected(staged.error());
    if (auto ok = commit_staged_copy(std::move(*staged), sync); !ok)
      return std::unexpected(ok.error().text());
  }
  return "null";
});

// {text, target, new_target, root, sync}: stages beside `target`, commits to `new_target`.
TUCKVAULT_HOST_OP("commit_staged_copy_into", [](const json& args) -> Reply {
  auto staged = staged_with(arg_string(args, "target"), arg_string(args, "text"));
  if (!staged) return std::unexpected(staged.error());
  if (auto ok = commit_staged_copy_into(std::move(*staged), arg_string(args, "new_target"),
                                        arg_string(args, "root"), arg_bool(args, "sync", false));
      !ok)
    return std::unexpected(ok.error().text());
  return "null";
});

TUCKVAULT_HOST_OP("is_staged_name", [](const json& args) -> Reply {
  return json_text(is_staged_name(arg_string(args, "name")));
});

// {leftovers: [{path, time|null}], now} → the number removed.
TUCKVAULT_HOST_OP("sweep_staged_leftovers", [](const json& args) -> Reply {
  std::vector<StagedLeftover> leftovers;
  for (const json& l : args.at("leftovers")) {
    StagedLeftover leftover;
    leftover.path = arg_string(l, "path");
    if (has_arg(l, "time") && !l.at("time").is_null())
      leftover.time = arg_time(l.at("time"), "time");
    leftovers.push_back(std::move(leftover));
  }
  return json_text(sweep_staged_leftovers(leftovers, arg_time(args.at("now"), "now")));
});

// ---- blobs

// {backup_folder, file, sync} → StoredBlob or null (the file is gone); {backup_folder, files,
// repeat, sync} stores files[i % size] for i < repeat and answers with the last result.
TUCKVAULT_HOST_OP("store_blob", [](const json& args) -> Reply {
  const std::string backup = arg_string(args, "backup_folder");
  const std::vector<std::string> files = arg_texts(args, "file", "files");
  const bool sync = arg_bool(args, "sync", false);
  json last = nullptr;
  for (std::uint64_t i = 0, n = arg_repeat(args); i < n; ++i) {
    auto blob = store_blob(files[i % files.size()], backup, sync);
    if (!blob) return std::unexpected(blob.error().text());
    last = *blob ? blob_reply(**blob) : json(nullptr);
  }
  return json_text(last);
});

// {backup_folder, text, sync, staged_beside?}: the text is staged beside `staged_beside` (by
// default "pending" in the intake folder) and stored as a blob.
TUCKVAULT_HOST_OP("store_staged_as_blob", [](const json& args) -> Reply {
  const std::string backup = arg_string(args, "backup_folder");
  std::filesystem::path beside = has_arg(args, "staged_beside")
                                     ? std::filesystem::path(arg_string(args, "staged_beside"))
                                     : blob_intake_dir(backup) / "pending";
  std::error_code ec;
  std::filesystem::create_directories(beside.parent_path(), ec);
  auto staged = staged_with(beside, arg_string(args, "text"));
  if (!staged) return std::unexpected(staged.error());
  auto blob = store_staged_as_blob(std::move(*staged), backup, arg_bool(args, "sync", false));
  if (!blob) return std::unexpected(blob.error().text());
  return json_text(blob_reply(*blob));
});

TUCKVAULT_HOST_OP("sweep_blob_intake", [](const json& args) -> Reply {
  return json_text(
      sweep_blob_intake(arg_string(args, "backup_folder"), arg_time(args.at("now"), "now")));
});

TUCKVAULT_HOST_OP("measure", [](const json& args) -> Reply {
  return json_layer::write_compact(measure(arg_string(args, "backup_folder")));
});

TUCKVAULT_HOST_OP("is_blob_missing", [](const json& args) -> Reply {
  return json_text(is_blob_missing(arg_string(args, "backup_folder"), arg_string(args, "hash")));
});

TUCKVAULT_HOST_OP("hash_file", [](const json& args) -> Reply {
  auto hashed = hash_file(arg_string(args, "path"));
  if (!hashed) return std::unexpected(hashed.error().text());
  json reply;
  reply["hash"] = hashed->hash;
  reply["size"] = hashed->size;
  return json_text(reply);
});

// ---- the store folder

TUCKVAULT_HOST_OP("blob_path", [](const json& args) -> Reply {
  auto path = blob_path(arg_string(args, "backup_folder"), arg_string(args, "hash"));
  return json_text(path ? json(path->string()) : json(nullptr));
});

TUCKVAULT_HOST_OP("read_store_layout", [](const json& args) -> Reply {
  auto layout = read_store_layout(arg_string(args, "backup_folder"));
  if (!layout) return std::unexpected(layout.error().text());
  return json_text(*layout ? json(std::string(layout_word(**layout))) : json(nullptr));
});

// {format, createdAt, layout} → the record's text as written.
TUCKVAULT_HOST_OP("store_record_json", [](const json& args) -> Reply {
  return json_text(store_record_json(arg_record<StoreRecord>(args, "record")));
});

// ---- stored names

TUCKVAULT_HOST_OP("derive_name_key", [](const json& args) -> Reply {
  crypto::Key32 name_key = derive_name_key(arg_key(args, "repository_key_hex"));
  return json_text(crypto::encode_hex(name_key.bytes()));
});

TUCKVAULT_HOST_OP("hashed_name_in_backup", [](const json& args) -> Reply {
  return json_text(
      hashed_name_in_backup(arg_key(args, "name_key_hex"), arg_string(args, "relative_path")));
});

// {relative_path, compressed, encrypted, name_key_hex?}
TUCKVAULT_HOST_OP("stored_name_for", [](const json& args) -> Reply {
  std::optional<crypto::Key32> name_key;
  if (has_arg(args, "name_key_hex")) name_key = arg_key(args, "name_key_hex");
  return json_text(
      stored_name_for(arg_string(args, "relative_path"), arg_bool(args, "compressed", false),
                      arg_bool(args, "encrypted", false), name_key ? &*name_key : nullptr));
});

// ---- the folder tree record

TUCKVAULT_HOST_OP("write_tree_extras", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto ok = write_tree_extras(arg_string(args, "backup_folder"),
                              arg_record<TreeExtras>(args, "record"), key ? &*key : nullptr);
  if (!ok) return std::unexpected(ok.error().text());
  return "null";
});

// → the record as its own JSON text, or null when there is none.
TUCKVAULT_HOST_OP("read_tree_extras", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto record = read_tree_extras(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  if (!record) return std::unexpected(record.error().text());
  return *record ? tree_extras_json(**record) : "null";
});

// ---- the record of what a backup holds

TUCKVAULT_HOST_OP("write_sealed_record", [](const json& args) -> Reply {
  crypto::Key32 key = arg_key(args, "key_hex");
  auto ok = write_sealed_record(arg_string(args, "backup_folder"),
                                arg_record<ManifestEntries>(args, "entries"), key,
                                crypto::derive_key_id(key));
  if (!ok) return std::unexpected(ok.error().text());
  return "null";
});

// → {kind: "plain"|"sealed"|"missing"|"locked"|"damaged", entries?, sentence?, problem?}.
TUCKVAULT_HOST_OP("look_up_record", [](const json& args) -> Reply {
  auto key = optional_key(args);
  RecordLookup lookup = look_up_record(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  std::string reply = "{\"kind\":\"" + std::string(lookup_kind(lookup)) + "\"";
  if (const ManifestEntries* entries = record_entries(lookup))
    reply += ",\"entries\":" + manifest_json(*entries);
  if (auto* locked = std::get_if<LockedRecord>(&lookup))
    reply += ",\"sentence\":" + json(locked->sentence).dump();
  if (auto* damaged = std::get_if<DamagedRecord>(&lookup))
    reply += ",\"sentence\":" + json(damaged->sentence).dump();
  if (auto problem = record_problem_text(lookup)) reply += ",\"problem\":" + json(*problem).dump();
  return reply + "}";
});

// ---- snapshot files and points in time

// {backup_folder, snapshot, now, layout, key_hex?} → the written file's path.
TUCKVAULT_HOST_OP("record_snapshot", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto path =
      record_snapshot(arg_string(args, "backup_folder"), arg_record<Snapshot>(args, "snapshot"),
                      arg_time(args.at("now"), "now"), arg_record<StoreLayout>(args, "layout"),
                      key ? &*key : nullptr);
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

// {path, key_hex?} → the snapshot as its own JSON text.
TUCKVAULT_HOST_OP("open_snapshot", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto snapshot = open_snapshot(arg_string(args, "path"), key ? &*key : nullptr);
  if (!snapshot) return std::unexpected(snapshot.error().text());
  return snapshot_json(*snapshot);
});

TUCKVAULT_HOST_OP("open_snapshot_head", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto head = open_snapshot_head(arg_string(args, "path"), key ? &*key : nullptr);
  if (!head) return std::unexpected(head.error().text());
  return json_layer::write_compact(*head);
});

TUCKVAULT_HOST_OP("list_snapshot_files", [](const json& args) -> Reply {
  json paths = json::array();
  for (const auto& path : list_snapshot_files(arg_string(args, "backup_folder")))
    paths.push_back(path.string());
  return json_text(paths);
});

// → [{path, head|null, takenAt (UTC), offsetMinutes}], or the path that could not be placed.
TUCKVAULT_HOST_OP("place_snapshots_in_time", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto placed = place_snapshots_in_time(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  if (!placed) return std::unexpected(placed.error().string());
  json rows = json::array();
  for (const PlacedSnapshot& p : *placed) {
    rows.push_back({{"path", p.path.string()},
                    {"head", p.head ? json::parse(json_layer::write_compact(*p.head)) : json()},
                    {"takenAt", tuckvault::util::rfc3339_utc(p.taken_at)},
                    {"offsetMinutes", p.offset_minutes}});
  }
  return json_text(rows);
});

TUCKVAULT_HOST_OP("latest_snapshot_of_job", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto snapshot = latest_snapshot_of_job(arg_string(args, "backup_folder"),
                                         arg_string(args, "job_id"), key ? &*key : nullptr);
  return snapshot ? snapshot_json(*snapshot) : "null";
});

TUCKVAULT_HOST_OP("snapshot_path", [](const json& args) -> Reply {
  auto path = snapshot_path(arg_string(args, "backup_folder"), arg_string(args, "name"));
  return json_text(path ? json(path->string()) : json(nullptr));
});

// → {rows: the list reply, unreadable: [{id, problem}]}.
TUCKVAULT_HOST_OP("list_snapshots_newest_first", [](const json& args) -> Reply {
  auto key = optional_key(args);
  PointsInTime points = list_snapshots_newest_first(
      arg_string(args, "backup_folder"), arg_string(args, "job_id"), key ? &*key : nullptr);
  return "{\"rows\":" + snapshot_summaries_json(points.rows) +
         ",\"unreadable\":" + json_layer::write_compact(points.unreadable) + "}";
});

// {backup_folder, id, dir?, search?, key_hex?} → the PointInTimeListing.
TUCKVAULT_HOST_OP("list_snapshot_entries", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto text = [&](std::string_view name) {
    return has_arg(args, name) ? arg_string(args, name) : std::string();
  };
  auto listing = list_snapshot_entries(arg_string(args, "backup_folder"), arg_string(args, "id"),
                                       text("dir"), text("search"), key ? &*key : nullptr);
  if (!listing) return std::unexpected(listing.error().text());
  return serialize_point_in_time_listing(*listing);
});

// ---- the older version folder

// {backup_folder, job_id, run_id, now, key_hex?, cancel_after?, max_bytes?} → the payload or
// null. The cancellation check answers true from its `cancel_after`-th poll on (it is polled once
// before each listed entry; 0 cancels at once).
TUCKVAULT_HOST_OP("import_old_versions", [](const json& args) -> Reply {
  auto key = optional_key(args);
  std::optional<std::uint64_t> cancel_after;
  if (has_arg(args, "cancel_after")) cancel_after = args.at("cancel_after").get<std::uint64_t>();
  std::uint64_t polls = 0;
  CancelCheck cancelled = [&] { return cancel_after && polls++ >= *cancel_after; };
  ImportBudget budget;
  if (has_arg(args, "max_bytes")) budget.max_bytes = args.at("max_bytes").get<std::uint64_t>();
  auto payload = import_old_versions(arg_string(args, "backup_folder"), arg_string(args, "job_id"),
                                     arg_string(args, "run_id"), arg_time(args.at("now"), "now"),
                                     key ? &*key : nullptr, cancelled, budget);
  return payload ? migration_payload_json(*payload) : "null";
});

TUCKVAULT_HOST_OP("list_old_version_files", [](const json& args) -> Reply {
  json texts = json::array();
  for (const OldVersionFile& f : list_old_version_files(arg_string(args, "backup_folder")))
    texts.push_back(f.text);
  return json_text(texts);
});

TUCKVAULT_HOST_OP("import_is_complete", [](const json& args) -> Reply {
  return json_text(import_is_complete(arg_string(args, "backup_folder")));
});

TUCKVAULT_HOST_OP("read_imported_versions", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto record = read_imported_versions(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  if (!record) return std::unexpected(record.error().text());
  return json_layer::write_compact(*record);
});

// → the hashes, sorted, or the path of the record or slice that could not be read.
TUCKVAULT_HOST_OP("imported_version_blobs", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto blobs = imported_version_blobs(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  if (!blobs) return std::unexpected(blobs.error().string());
  std::vector<std::string> sorted(blobs->begin(), blobs->end());
  std::sort(sorted.begin(), sorted.end());
  return json_text(sorted);
});

// The reply of old_versions_offer.
TUCKVAULT_HOST_OP("survey_old_versions", [](const json& args) -> Reply {
  auto key = optional_key(args);
  return json_layer::write_compact(
      survey_old_versions(arg_string(args, "backup_folder"), key ? &*key : nullptr));
});

// The reply of reclaim_old_versions.
TUCKVAULT_HOST_OP("remove_old_versions_folder", [](const json& args) -> Reply {
  auto key = optional_key(args);
  auto removed =
      remove_old_versions_folder(arg_string(args, "backup_folder"), key ? &*key : nullptr);
  if (!removed) return std::unexpected(removed.error().text());
  return json_layer::write_compact(*removed);
});

}  // namespace
