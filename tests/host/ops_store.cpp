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
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;
using namespace tuckvault::store;
namespace crypto = tuckvault::crypto;
namespace json_layer = tuckvault::json;
using nlohmann::json;

// {..., text} once, or {..., texts: [...], repeat: n} for texts[i % size], i < n: the crash tests
// kill the host while it loops.
std::expected<std::vector<std::string>, std::string> one_or_many(
    const std::optional<std::string>& one, const std::optional<std::vector<std::string>>& many,
    std::string_view one_name, std::string_view many_name) {
  if (many) {
    // Refused here for the callers' sake: they index with i % size, which an empty list would turn
    // into a division by zero.
    if (many->empty())
      return std::unexpected("argument `" + std::string(many_name) + "` must not be empty");
    return *many;
  }
  // The argument names come from the caller, so the message fits the op: store_blob speaks of
  // `file`, commit_staged_copy of `text`.
  if (!one) return std::unexpected("argument `" + std::string(one_name) + "` is missing");
  // As a list of one, the single value is picked in each round, since i % 1 is 0. A `repeat` given
  // with the single form therefore uses the same value every time.
  return std::vector<std::string>{*one};
}

// The one shape in which the blob ops report a stored blob, so a test can compare a blob stored
// from a file with one stored from a staged copy.
json blob_reply(const StoredBlob& blob) {
  return {{"hash", blob.hash},
          {"size", blob.size},
          {"written", blob.written},
          {"replaced", blob.replaced}};
}

// Writes `text` into a fresh staged copy of `target`.
std::expected<StagedCopy, std::string> staged_with(const std::filesystem::path& target,
                                                   const std::string& text) {
  // The steps run in a fixed order: make the staged copy, create its file, write the text, close.
  // A failure at any of them ends the op with that step's own text, and the target is not
  // committed.
  auto staged = create_staged_copy(target);
  if (!staged) return std::unexpected(staged.error().text());
  auto file = staged->create_file();
  if (!file) return std::unexpected(file.error().text());
  // The span looks at the text's own memory, so nothing is copied. An empty text is allowed and
  // leaves an empty staged file.
  if (auto w = file->write_all(std::as_bytes(std::span(text))); !w)
    return std::unexpected(w.error().message());
  // The close is checked because an operating system may report a failed write only then. It also
  // comes before the copy is handed on, so no handle from here is open during the commit.
  if (auto c = file->close(); !c) return std::unexpected(c.error().message());
  // `staged` is a wrapper around the copy, so the copy has to be moved out of it explicitly; a
  // plain return of the dereferenced value would ask for a duplicate.
  return std::move(*staged);
}

// Goes by the position of the alternative in RecordLookup: index 0 is "plain", index 3 is
// "locked". The words have to stay in the variant's order. Swapping two alternatives would still
// compile and report the wrong kind, and an added one would need a word of its own here.
std::string_view lookup_kind(const RecordLookup& lookup) {
  static constexpr std::string_view kKinds[] = {"plain", "sealed", "missing", "locked", "damaged"};
  return kKinds[lookup.index()];
}

// Most ops name a backup folder, some with the key that opens its sealed files.
struct FolderArgs {
  std::string backup_folder;
  // Stays empty when the call has no `key_hex`; the ops then pass the store functions a null key.
  std::optional<crypto::Key32> key;
  static constexpr auto fields =
      std::tuple{json_layer::field("backup_folder", &FolderArgs::backup_folder).required(),
                 json_layer::field<OptionalHexKey>("key_hex", &FolderArgs::key)};
};

// ---- staged copies

struct CommitArgs {
  std::string target;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> texts;
  std::uint64_t repeat = 1;
  // Handed to the commit as it is. It defaults to off, so a test that is about syncing has to ask
  // for it.
  bool sync = false;
  using A = CommitArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("target", &A::target).required(),
      json_layer::field("text", &A::text),
      json_layer::field("texts", &A::texts),
      json_layer::field("repeat", &A::repeat),
      json_layer::field("sync", &A::sync),
  };
};

// {target, text, sync} or {target, texts, repeat, sync}: stages each text and commits it.
TUCKVAULT_HOST_OP("commit_staged_copy", [](const CommitArgs& a) -> Reply {
  auto texts = one_or_many(a.text, a.texts, "text", "texts");
  if (!texts) return std::unexpected(texts.error());
  // Staging is repeated in each round, because the commit takes the staged copy over by move and
  // leaves nothing to use again. With repeat 0 nothing is staged and the reply is null.
  for (std::uint64_t i = 0; i < a.repeat; ++i) {
    auto staged = staged_with(a.target, (*texts)[i % texts->size()]);
    if (!staged) return std::unexpected(staged.error());
    if (auto ok = commit_staged_copy(std::move(*staged), a.sync); !ok)
      return std::unexpected(ok.error().text());
  }
  return "null";
});

// Takes a single text only; the repeating form exists for commit_staged_copy alone. `target`
// decides where the copy is staged, and `root` is passed on to the commit together with
// `new_target`.
struct CommitIntoArgs {
  std::string target;
  std::string text;
  std::string new_target;
  std::string root;
  bool sync = false;
  using A = CommitIntoArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("target", &A::target).required(),
      json_layer::field("text", &A::text).required(),
      json_layer::field("new_target", &A::new_target).required(),
      json_layer::field("root", &A::root).required(),
      json_layer::field("sync", &A::sync),
  };
};

// Stages beside `target`, commits to `new_target`.
TUCKVAULT_HOST_OP("commit_staged_copy_into", [](const CommitIntoArgs& a) -> Reply {
  auto staged = staged_with(a.target, a.text);
  if (!staged) return std::unexpected(staged.error());
  if (auto ok = commit_staged_copy_into(std::move(*staged), a.new_target, a.root, a.sync); !ok)
    return std::unexpected(ok.error().text());
  return "null";
});

struct NameArgs {
  std::string name;
  static constexpr auto fields = std::tuple{json_layer::field("name", &NameArgs::name).required()};
};

TUCKVAULT_HOST_OP("is_staged_name",
                  [](const NameArgs& a) -> Reply { return json_text(is_staged_name(a.name)); });

// A leftover of the sweep: `time` null (or absent) when its time could not be read.
struct LeftoverArg {
  std::string path;
  std::optional<Clock::time_point> time;
  static constexpr auto fields =
      std::tuple{json_layer::field("path", &LeftoverArg::path).required(),
                 json_layer::field<OrNull<Seconds>>("time", &LeftoverArg::time)};
};

struct SweepStagedArgs {
  std::vector<LeftoverArg> leftovers;
  // The time comes from the call and not from the clock, so a test can make a leftover look old
  // without waiting.
  Clock::time_point now;
  static constexpr auto fields =
      std::tuple{json_layer::field("leftovers", &SweepStagedArgs::leftovers).required(),
                 json_layer::field<Seconds>("now", &SweepStagedArgs::now).required()};
};

// → the number removed.
TUCKVAULT_HOST_OP("sweep_staged_leftovers", [](const SweepStagedArgs& a) -> Reply {
  std::vector<StagedLeftover> leftovers;
  // A leftover without a time is passed on without one, so it is the sweep that decides what to do
  // with it.
  for (const LeftoverArg& l : a.leftovers) leftovers.push_back({l.path, l.time});
  return json_text(sweep_staged_leftovers(leftovers, a.now));
});

// ---- blobs

struct StoreBlobArgs {
  std::string backup_folder;
  std::optional<std::string> file;
  std::optional<std::vector<std::string>> files;
  std::uint64_t repeat = 1;
  bool sync = false;
  using A = StoreBlobArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("file", &A::file),
      json_layer::field("files", &A::files),
      json_layer::field("repeat", &A::repeat),
      json_layer::field("sync", &A::sync),
  };
};

// {backup_folder, file, sync} → StoredBlob or null (the file is gone); {backup_folder, files,
// repeat, sync} stores files[i % size] for i < repeat and answers with the last result.
TUCKVAULT_HOST_OP("store_blob", [](const StoreBlobArgs& a) -> Reply {
  auto files = one_or_many(a.file, a.files, "file", "files");
  if (!files) return std::unexpected(files.error());
  // Starts as null, so a call with repeat 0 gets the same answer as one whose file is gone.
  json last = nullptr;
  for (std::uint64_t i = 0; i < a.repeat; ++i) {
    // Two layers come back: an error ends the op, while an empty optional inside a success means
    // that there was no file to store.
    auto blob = store_blob((*files)[i % files->size()], a.backup_folder, a.sync);
    if (!blob) return std::unexpected(blob.error().text());
    // Only the last round is reported. With files a and b and repeat 3, the rounds store a, b, a,
    // and the reply describes the second storing of a.
    last = *blob ? blob_reply(**blob) : json(nullptr);
  }
  return json_text(last);
});

struct StoreStagedArgs {
  std::string backup_folder;
  std::string text;
  bool sync = false;
  std::optional<std::string> staged_beside;
  using A = StoreStagedArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("text", &A::text).required(),
      json_layer::field("sync", &A::sync),
      json_layer::field("staged_beside", &A::staged_beside),
  };
};

// The text is staged beside `staged_beside` (by default "pending" in the intake folder) and
// stored as a blob.
TUCKVAULT_HOST_OP("store_staged_as_blob", [](const StoreStagedArgs& a) -> Reply {
  // "pending" only names a place: the staged copy is made next to it, which puts it in the intake
  // folder. Giving another path lets a test stage the copy elsewhere.
  std::filesystem::path beside = a.staged_beside ? std::filesystem::path(*a.staged_beside)
                                                 : blob_intake_dir(a.backup_folder) / "pending";
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows up at once when
  // staged_with tries to create the copy in it. A folder that exists already is no error.
  std::filesystem::create_directories(beside.parent_path(), ec);
  auto staged = staged_with(beside, a.text);
  if (!staged) return std::unexpected(staged.error());
  auto blob = store_staged_as_blob(std::move(*staged), a.backup_folder, a.sync);
  if (!blob) return std::unexpected(blob.error().text());
  // There is no null answer here, unlike in store_blob: the text is in the call, so the source
  // cannot have vanished.
  return json_text(blob_reply(*blob));
});

struct SweepIntakeArgs {
  std::string backup_folder;
  Clock::time_point now;
  static constexpr auto fields =
      std::tuple{json_layer::field("backup_folder", &SweepIntakeArgs::backup_folder).required(),
                 json_layer::field<Seconds>("now", &SweepIntakeArgs::now).required()};
};

// As with the staged leftovers, the age is judged against a `now` that the test chooses.
TUCKVAULT_HOST_OP("sweep_blob_intake", [](const SweepIntakeArgs& a) -> Reply {
  return json_text(sweep_blob_intake(a.backup_folder, a.now));
});

TUCKVAULT_HOST_OP("measure", [](const FolderArgs& a) -> Reply {
  return json_layer::write_compact(measure(a.backup_folder));
});

struct BlobArgs {
  std::string backup_folder;
  std::string hash;
  static constexpr auto fields =
      std::tuple{json_layer::field("backup_folder", &BlobArgs::backup_folder).required(),
                 json_layer::field("hash", &BlobArgs::hash).required()};
};

TUCKVAULT_HOST_OP("is_blob_missing", [](const BlobArgs& a) -> Reply {
  return json_text(is_blob_missing(a.backup_folder, a.hash));
});

// Used for hashing and for opening snapshots. hash_file reads only the path, so a key given to it
// has no effect.
struct PathArgs {
  std::string path;
  std::optional<crypto::Key32> key;
  static constexpr auto fields =
      std::tuple{json_layer::field("path", &PathArgs::path).required(),
                 json_layer::field<OptionalHexKey>("key_hex", &PathArgs::key)};
};

TUCKVAULT_HOST_OP("hash_file", [](const PathArgs& a) -> Reply {
  auto hashed = hash_file(a.path);
  if (!hashed) return std::unexpected(hashed.error().text());
  json reply;
  reply["hash"] = hashed->hash;
  reply["size"] = hashed->size;
  return json_text(reply);
});

// ---- the store folder

TUCKVAULT_HOST_OP("blob_path", [](const BlobArgs& a) -> Reply {
  // No path is a normal answer, sent as null, so a test can tell a hash that gets no place in the
  // store from an op that failed.
  auto path = blob_path(a.backup_folder, a.hash);
  return json_text(path ? json(path->string()) : json(nullptr));
});

TUCKVAULT_HOST_OP("read_store_layout", [](const FolderArgs& a) -> Reply {
  auto layout = read_store_layout(a.backup_folder);
  if (!layout) return std::unexpected(layout.error().text());
  // Three answers are possible: the op's error when reading failed, null when there is no layout
  // to report, and otherwise the layout's word.
  return json_text(*layout ? json(std::string(layout_word(**layout))) : json(nullptr));
});

struct StoreRecordArgs {
  StoreRecord record;
  static constexpr auto fields =
      std::tuple{json_layer::field("record", &StoreRecordArgs::record).required()};
};

// {record: {format, createdAt, layout}} → the record's text as written.
TUCKVAULT_HOST_OP("store_record_json", [](const StoreRecordArgs& a) -> Reply {
  // Sent as a JSON string and not as an object, so a test can compare the record character by
  // character, including its spacing and the order of its keys.
  return json_text(store_record_json(a.record));
});

// ---- stored names

struct RepositoryKeyArgs {
  crypto::Key32 repository_key;
  static constexpr auto fields =
      std::tuple{json_layer::field<HexKey>("repository_key_hex", &RepositoryKeyArgs::repository_key)
                     .required()};
};

// The reply is in the form that `name_key_hex` takes, so a test can feed it straight into
// hashed_name_in_backup or stored_name_for.
TUCKVAULT_HOST_OP("derive_name_key", [](const RepositoryKeyArgs& a) -> Reply {
  crypto::Key32 name_key = derive_name_key(a.repository_key);
  return json_text(crypto::encode_hex(name_key.bytes()));
});

// The key is required here, since the name is hashed with it; in stored_name_for it may be left
// out.
struct HashedNameArgs {
  crypto::Key32 name_key;
  std::string relative_path;
  static constexpr auto fields =
      std::tuple{json_layer::field<HexKey>("name_key_hex", &HashedNameArgs::name_key).required(),
                 json_layer::field("relative_path", &HashedNameArgs::relative_path).required()};
};

TUCKVAULT_HOST_OP("hashed_name_in_backup", [](const HashedNameArgs& a) -> Reply {
  return json_text(hashed_name_in_backup(a.name_key, a.relative_path));
});

struct StoredNameArgs {
  std::string relative_path;
  // Both switches default to off, so a call with only a path asks for the stored name of a file
  // that is neither compressed nor encrypted.
  bool compressed = false;
  bool encrypted = false;
  std::optional<crypto::Key32> name_key;
  using A = StoredNameArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("relative_path", &A::relative_path).required(),
      json_layer::field("compressed", &A::compressed),
      json_layer::field("encrypted", &A::encrypted),
      json_layer::field<OptionalHexKey>("name_key_hex", &A::name_key),
  };
};

// A missing name key is passed on as null and not refused here, even when `encrypted` is set, so
// the answer for that mix is the store's own.
TUCKVAULT_HOST_OP("stored_name_for", [](const StoredNameArgs& a) -> Reply {
  return json_text(
      stored_name_for(a.relative_path, a.compressed, a.encrypted, key_or_null(a.name_key)));
});

// ---- the folder tree record

struct WriteTreeArgs {
  std::string backup_folder;
  TreeExtras record;
  std::optional<crypto::Key32> key;
  using A = WriteTreeArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("record", &A::record).required(),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// The key may be left out, unlike in write_sealed_record, so a test can write the record with and
// without one.
TUCKVAULT_HOST_OP("write_tree_extras", [](const WriteTreeArgs& a) -> Reply {
  auto ok = write_tree_extras(a.backup_folder, a.record, key_or_null(a.key));
  if (!ok) return std::unexpected(ok.error().text());
  return "null";
});

// → the record as its own JSON text, or null when there is none.
TUCKVAULT_HOST_OP("read_tree_extras", [](const FolderArgs& a) -> Reply {
  auto record = read_tree_extras(a.backup_folder, key_or_null(a.key));
  if (!record) return std::unexpected(record.error().text());
  // The record is JSON text already and goes out as it stands; json_text would wrap it into a
  // quoted string. A record that cannot be read is an error, and null is kept for one that does
  // not exist.
  return *record ? tree_extras_json(**record) : "null";
});

// ---- the record of what a backup holds

struct SealedRecordArgs {
  std::string backup_folder;
  ManifestEntries entries;
  // Required, because this op writes the sealed form and has no plain one to fall back on.
  crypto::Key32 key;
  using A = SealedRecordArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("entries", &A::entries).required(),
      json_layer::field<HexKey>("key_hex", &A::key).required(),
  };
};

TUCKVAULT_HOST_OP("write_sealed_record", [](const SealedRecordArgs& a) -> Reply {
  // The key id is derived from the same key that is passed for sealing, so a test cannot write a
  // record whose id belongs to another key.
  auto ok = write_sealed_record(a.backup_folder, a.entries, a.key, crypto::derive_key_id(a.key));
  if (!ok) return std::unexpected(ok.error().text());
  return "null";
});

// → {kind: "plain"|"sealed"|"missing"|"locked"|"damaged", entries?, sentence?, problem?}.
TUCKVAULT_HOST_OP("look_up_record", [](const FolderArgs& a) -> Reply {
  // The lookup has no separate error: a locked or damaged record is one of its kinds, so the op
  // succeeds and the test reads `kind`.
  RecordLookup lookup = look_up_record(a.backup_folder, key_or_null(a.key));
  // The reply is put together as text, because the entries come from manifest_json as finished
  // JSON. Parsing them only to nest them would lose the exact form in which they are written. The
  // kind words are fixed and need no escaping.
  std::string reply = "{\"kind\":\"" + std::string(lookup_kind(lookup)) + "\"";
  if (const ManifestEntries* entries = record_entries(lookup))
    reply += ",\"entries\":" + manifest_json(*entries);
  // Free text goes through the JSON library's dump, which adds the quotes and escapes what would
  // break the reply, such as a quote or a line break inside the sentence. The same holds for the
  // two parts below.
  if (auto* locked = std::get_if<LockedRecord>(&lookup))
    reply += ",\"sentence\":" + json(locked->sentence).dump();
  if (auto* damaged = std::get_if<DamagedRecord>(&lookup))
    reply += ",\"sentence\":" + json(damaged->sentence).dump();
  // Added independently of the kind, whenever the store has a text for it. A lookup with nothing
  // to add ends as an object that holds `kind` alone.
  if (auto problem = record_problem_text(lookup)) reply += ",\"problem\":" + json(*problem).dump();
  return reply + "}";
});

// ---- snapshot files and points in time

// `snapshot` in its camelCase form, `layout` "mirror" or "log".
struct RecordSnapshotArgs {
  std::string backup_folder;
  Snapshot snapshot;
  // Chosen by the test and passed on separately from the snapshot, so the two can be made to
  // disagree.
  Clock::time_point now;
  // Required in the call, so the empty braces only give the member a defined value until the
  // argument is read.
  StoreLayout layout{};
  std::optional<crypto::Key32> key;
  using A = RecordSnapshotArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("snapshot", &A::snapshot).required(),
      json_layer::field<Seconds>("now", &A::now).required(),
      json_layer::field("layout", &A::layout).required(),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// → the written file's path.
TUCKVAULT_HOST_OP("record_snapshot", [](const RecordSnapshotArgs& a) -> Reply {
  auto path = record_snapshot(a.backup_folder, a.snapshot, a.now, a.layout, key_or_null(a.key));
  if (!path) return std::unexpected(path.error().text());
  return json_text(path->string());
});

// → the snapshot as its own JSON text.
TUCKVAULT_HOST_OP("open_snapshot", [](const PathArgs& a) -> Reply {
  auto snapshot = open_snapshot(a.path, key_or_null(a.key));
  if (!snapshot) return std::unexpected(snapshot.error().text());
  // The text from snapshot_json is the reply, with no second wrapping, so the test gets an object
  // and not a string.
  return snapshot_json(*snapshot);
});

TUCKVAULT_HOST_OP("open_snapshot_head", [](const PathArgs& a) -> Reply {
  auto head = open_snapshot_head(a.path, key_or_null(a.key));
  if (!head) return std::unexpected(head.error().text());
  return json_layer::write_compact(*head);
});

TUCKVAULT_HOST_OP("list_snapshot_files", [](const FolderArgs& a) -> Reply {
  // Starts as an array, so a folder without snapshot files answers [] and not null. The order is
  // the one the store gives; nothing is sorted here.
  json paths = json::array();
  for (const auto& path : list_snapshot_files(a.backup_folder)) paths.push_back(path.string());
  return json_text(paths);
});

// → [{path, head|null, takenAt (UTC), offsetMinutes}], or the path that could not be placed.
TUCKVAULT_HOST_OP("place_snapshots_in_time", [](const FolderArgs& a) -> Reply {
  auto placed = place_snapshots_in_time(a.backup_folder, key_or_null(a.key));
  // The error is a path and not an I/O error, hence string() in place of text().
  if (!placed) return std::unexpected(placed.error().string());
  json rows = json::array();
  for (const PlacedSnapshot& p : *placed) {
    // The head is written by its own table and parsed back, so it sits in the row as an object
    // with the same keys that open_snapshot_head gives. A snapshot without a head still gets a
    // row, with null in its place. The time is written in UTC, and the offset travels beside it so
    // that it is not lost.
    rows.push_back({{"path", p.path.string()},
                    {"head", p.head ? json::parse(json_layer::write_compact(*p.head)) : json()},
                    {"takenAt", tuckvault::util::rfc3339_utc(p.taken_at)},
                    {"offsetMinutes", p.offset_minutes}});
  }
  return json_text(rows);
});

struct JobFolderArgs {
  std::string backup_folder;
  std::string job_id;
  std::optional<crypto::Key32> key;
  using A = JobFolderArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("job_id", &A::job_id).required(),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
  };
};

TUCKVAULT_HOST_OP("latest_snapshot_of_job", [](const JobFolderArgs& a) -> Reply {
  auto snapshot = latest_snapshot_of_job(a.backup_folder, a.job_id, key_or_null(a.key));
  // Null says that no snapshot was found for the job. There is no error to pass on, so the reply
  // gives no reason.
  return snapshot ? snapshot_json(*snapshot) : "null";
});

struct SnapshotPathArgs {
  std::string backup_folder;
  std::string name;
  static constexpr auto fields =
      std::tuple{json_layer::field("backup_folder", &SnapshotPathArgs::backup_folder).required(),
                 json_layer::field("name", &SnapshotPathArgs::name).required()};
};

TUCKVAULT_HOST_OP("snapshot_path", [](const SnapshotPathArgs& a) -> Reply {
  auto path = snapshot_path(a.backup_folder, a.name);
  // A name for which the store gives no path answers null, and the op itself still succeeds.
  return json_text(path ? json(path->string()) : json(nullptr));
});

// → {rows: the list reply, unreadable: [{id, problem}]}.
TUCKVAULT_HOST_OP("list_snapshots_newest_first", [](const JobFolderArgs& a) -> Reply {
  // Files that cannot be read do not fail the listing; they come back in a list of their own
  // beside the rows.
  PointsInTime points = list_snapshots_newest_first(a.backup_folder, a.job_id, key_or_null(a.key));
  // Both halves are JSON text already, so they are joined as text, and only the two keys and the
  // braces are added.
  return "{\"rows\":" + snapshot_summaries_json(points.rows) +
         ",\"unreadable\":" + json_layer::write_compact(points.unreadable) + "}";
});

// `id` is a snapshot file's name or "current"; no `dir` is the top, no `search` lists all.
struct ListEntriesArgs {
  std::string backup_folder;
  std::string id;
  // Left out, this and `search` are empty strings, and those are what the store gets; there is no
  // separate sign for a missing argument.
  std::string dir;
  std::string search;
  std::optional<crypto::Key32> key;
  using A = ListEntriesArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("id", &A::id).required(),
      json_layer::field("dir", &A::dir),
      json_layer::field("search", &A::search),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
  };
};

// → the PointInTimeListing.
TUCKVAULT_HOST_OP("list_snapshot_entries", [](const ListEntriesArgs& a) -> Reply {
  auto listing = list_snapshot_entries(a.backup_folder, a.id, a.dir, a.search, key_or_null(a.key));
  if (!listing) return std::unexpected(listing.error().text());
  return serialize_point_in_time_listing(*listing);
});

// ---- the older version folder

// The cancellation check answers true from its `cancel_after`-th poll on (it is polled once
// before each listed entry; 0 cancels at once).
struct ImportArgs {
  std::string backup_folder;
  std::string job_id;
  std::string run_id;
  Clock::time_point now;
  std::optional<crypto::Key32> key;
  std::optional<std::uint64_t> cancel_after;
  // Replaces the budget's own limit when given. Left out, the import runs with the default that
  // ImportBudget carries, so a test need not know that number.
  std::optional<std::uint64_t> max_bytes;
  using A = ImportArgs;
  static constexpr auto fields = std::tuple{
      json_layer::field("backup_folder", &A::backup_folder).required(),
      json_layer::field("job_id", &A::job_id).required(),
      json_layer::field("run_id", &A::run_id).required(),
      json_layer::field<Seconds>("now", &A::now).required(),
      json_layer::field<OptionalHexKey>("key_hex", &A::key),
      json_layer::field("cancel_after", &A::cancel_after),
      json_layer::field("max_bytes", &A::max_bytes),
  };
};

// → the payload or null.
TUCKVAULT_HOST_OP("import_old_versions", [](const ImportArgs& a) -> Reply {
  // Lives in the op and is captured by reference, so the count carries on from poll to poll for
  // the whole import.
  std::uint64_t polls = 0;
  // Without `cancel_after` the first half is false, so the check never cancels and counts nothing.
  // Otherwise the old count is compared and then raised: with 2, the polls that see 0 and 1 go on,
  // and the third sees 2 and cancels, as do those after it.
  CancelCheck cancelled = [&] { return a.cancel_after && polls++ >= *a.cancel_after; };
  ImportBudget budget;
  if (a.max_bytes) budget.max_bytes = *a.max_bytes;
  auto payload = import_old_versions(a.backup_folder, a.job_id, a.run_id, a.now, key_or_null(a.key),
                                     cancelled, budget);
  // Null says only that there is no payload; the reply does not tell a cancelled import from one
  // that had nothing to give.
  return payload ? migration_payload_json(*payload) : "null";
});

TUCKVAULT_HOST_OP("list_old_version_files", [](const FolderArgs& a) -> Reply {
  json texts = json::array();
  // Only the text of each file is sent, in the order of the listing, which is left as the store
  // gives it.
  for (const OldVersionFile& f : list_old_version_files(a.backup_folder)) texts.push_back(f.text);
  return json_text(texts);
});

TUCKVAULT_HOST_OP("import_is_complete", [](const FolderArgs& a) -> Reply {
  return json_text(import_is_complete(a.backup_folder));
});

TUCKVAULT_HOST_OP("read_imported_versions", [](const FolderArgs& a) -> Reply {
  auto record = read_imported_versions(a.backup_folder, key_or_null(a.key));
  if (!record) return std::unexpected(record.error().text());
  return json_layer::write_compact(*record);
});

// → the hashes, sorted, or the path of the record or slice that could not be read.
TUCKVAULT_HOST_OP("imported_version_blobs", [](const FolderArgs& a) -> Reply {
  auto blobs = imported_version_blobs(a.backup_folder, key_or_null(a.key));
  // As in place_snapshots_in_time, the error is the path itself, so a test can check which file
  // was to blame.
  if (!blobs) return std::unexpected(blobs.error().string());
  // The hashes are copied into a vector because the reply should not depend on the order in which
  // the store's container holds them; once sorted, a test can compare the list as a whole.
  std::vector<std::string> sorted(blobs->begin(), blobs->end());
  std::sort(sorted.begin(), sorted.end());
  return json_text(sorted);
});

// The reply of old_versions_offer.
TUCKVAULT_HOST_OP("survey_old_versions", [](const FolderArgs& a) -> Reply {
  // The survey has no error of its own to pass on, so this op answers with a result in each case,
  // unlike the removal below.
  return json_layer::write_compact(survey_old_versions(a.backup_folder, key_or_null(a.key)));
});

// The reply of reclaim_old_versions.
TUCKVAULT_HOST_OP("remove_old_versions_folder", [](const FolderArgs& a) -> Reply {
  // The key is passed along as in the survey, so a test can run both ops with the same arguments
  // and compare what was offered with what was removed.
  auto removed = remove_old_versions_folder(a.backup_folder, key_or_null(a.key));
  if (!removed) return std::unexpected(removed.error().text());
  return json_layer::write_compact(*removed);
});

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
