#include "store/snapshots.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "crypto/filecrypt.hpp"
#include "crypto/sealed.hpp"
#include "crypto/streams.hpp"
#include "state/persist.hpp"
#include "store/file_io.hpp"
#include "store/names.hpp"
#include "store/packing.hpp"
#include "store/point_blobs.hpp"
#include "util/folders.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

namespace {

std::unexpected<util::Error> fail(util::ErrorCode code, std::string message) {
  return std::unexpected(util::make_error(code, std::move(message)));
}

// The previous snapshot's blob for an entry that is unchanged against it.
std::optional<std::string> unchanged_blob(const Snapshot* previous, const std::string& key,
                                          const std::string& stored, const ManifestEntry& entry) {
  if (!previous) return std::nullopt;
  auto it = previous->files.find(key);
  if (it == previous->files.end()) return std::nullopt;
  const SnapshotEntry& before = it->second;
  if (before.stored != stored || before.size != entry.size || before.mtime != entry.mtime ||
      before.stored_size != entry.stored_size)
    return std::nullopt;
  return before.blob;
}

// Writes "store.json" when the folder has none. Only a record that is certainly absent is
// written: any other failure to look at it leaves it alone, since the layout it names is the
// authority on how the folder is arranged and must never be replaced.
std::expected<void, util::Error> write_store_record_once(const fs::path& backup_folder,
                                                         Clock::time_point now,
                                                         StoreLayout layout) {
  fs::path path = store_record_path(backup_folder);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (const int err = errno; err != ENOENT) {
    return std::unexpected(util::Error::from_errno(
        err, "Could not read " + path.string() + ": " + util::os_error_text(err)));
  }
  StoreRecord record{1, util::rfc3339_utc(now), layout};
  if (auto written = state::write_private_file_atomically(path, store_record_json(record)); !written)
    return std::unexpected(written.error().prefixed("Could not write " + path.string() + ": "));
  return {};
}

template <class Doc>
std::expected<Doc, util::Error> open_as(const fs::path& path, const crypto::Key32* key) {
  auto text = read_store_file(path, key);
  if (!text) return std::unexpected(text.error());
  auto doc = json::read_text<Doc>(*text);
  if (!doc)
    return fail(util::ErrorCode::corrupt,
                path.string() + " is not a snapshot: " + doc.error().message);
  return std::move(*doc);
}

// Finds, as the decompressed text of a snapshot grows, where its leading fields end: the comma
// before the top-level "tree" or "files" key. The writer puts those two last, so a reader that
// needs only the head stops there instead of unpacking every file entry.
class HeadScan {
 public:
  // The head as an object of its own, once the text read so far reaches its end.
  std::optional<std::string> feed(std::string_view text) {
    for (; at_ < text.size(); ++at_) {
      const char c = text[at_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (!in_key_) continue;
          std::string_view key = text.substr(key_start_ + 1, at_ - key_start_ - 1);
          if ((key == "tree" || key == "files") && comma_ != std::string_view::npos)
            return std::string(text.substr(0, comma_)) + "}";
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string_ = true;
          in_key_ = depth_ == 1 && expect_key_;
          key_start_ = at_;
          expect_key_ = false;
          break;
        case '{':
        case '[':
          expect_key_ = ++depth_ == 1;
          break;
        case '}':
        case ']':
          --depth_;
          break;
        case ',':
          if (depth_ == 1) {
            expect_key_ = true;
            comma_ = at_;
          }
          break;
        default:
          break;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t at_ = 0, key_start_ = 0, comma_ = std::string_view::npos;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false, in_key_ = false, expect_key_ = false;
};

// Collects decompressed text until the head is complete, then refuses more, which stops the
// reading (and, for a sealed file, the opening) after the blocks that hold the head.
class HeadWriter final : public crypto::Writer {
 public:
  explicit HeadWriter(std::optional<std::string>& head) : head_(head) {}
  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    head_ = scan_.feed(text_);
    if (head_) return std::unexpected(util::make_error(util::ErrorCode::cancelled, "head read"));
    return {};
  }
  std::expected<void, util::Error> flush() override { return {}; }

 private:
  std::optional<std::string>& head_;
  std::string text_;
  HeadScan scan_;
};

// The leading fields of a snapshot file read from its first blocks alone; none when they could
// not be found that way, for whatever reason: the caller then reads the whole file, which also
// gives the sentence of any failure.
std::optional<std::string> read_head_text(const fs::path& path, const crypto::Key32* key) {
  auto file = crypto::FileReader::open(path, 64 * 1024);
  if (!file) return std::nullopt;
  std::optional<std::string> head;
  auto decoder = crypto::ZstdDecompressWriter::start(std::make_unique<HeadWriter>(head));
  if (!decoder) return std::nullopt;
  std::array<std::uint8_t, 4> magic{};
  auto got = crypto::read_full(*file, magic);
  if (!got) return std::nullopt;
  const std::span<const std::uint8_t> first(magic.data(), *got);
  if (crypto::is_sealed_content(first)) {
    if (!key) return std::nullopt;
    // The opening starts again from the header; each block reaches the decoder only once its
    // tag has been checked.
    auto again = crypto::FileReader::open(path, 64 * 1024);
    if (!again) return std::nullopt;
    (void)crypto::decrypt_stream(crypto::BLOCK_SIZE, *again, *decoder, *key,
                                 path.filename().string());
    return head;
  }
  if (!decoder->write(first)) return head;
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (!head) {
    auto n = file->read(chunk);
    if (!n || *n == 0) break;
    if (!decoder->write(std::span<const std::uint8_t>(chunk.data(), *n))) break;
  }
  return head;
}

}  // namespace

LocalTime local_time_now() {
  util::Instant now = util::now_instant();
  std::time_t secs = static_cast<std::time_t>(now.seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return LocalTime{now, static_cast<std::int32_t>(tm.tm_gmtoff / 60)};
}

std::string rfc3339_local(LocalTime time) {
  // The wall-clock reading is the UTC text of the moment moved by the offset; only the offset
  // at the end differs from the UTC form.
  util::Instant shifted{time.instant.seconds + std::int64_t{time.offset_minutes} * 60,
                        time.instant.nanos};
  std::string text = util::rfc3339_utc(shifted);
  text.resize(text.size() - 6);  // "+00:00"
  std::int32_t offset = time.offset_minutes;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 60, offset % 60);
}

namespace {

// "\\" turned into "/" in place, for a name the caller no longer needs as it was.
std::string forward_slashed(std::string&& text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return std::move(text);
}

// One record entry as its snapshot entry, with the key it is filed under; `path` and `entry` are
// taken apart when `Consume`, so that their strings become the snapshot's instead of copies.
template <bool Consume, class Path, class Entry>
std::pair<std::string, SnapshotEntry> snapshot_entry_of(Path&& path, Entry&& entry,
                                                        const ClashingPaths& clashing,
                                                        const ComputedHashes& computed,
                                                        const Snapshot* previous) {
  std::optional<std::string> blob;
  if constexpr (Consume)
    blob = std::move(entry.blake3);
  else
    blob = entry.blake3;
  bool look_back = false;
  if (!blob && !clashing.contains(path)) {
    if (auto it = computed.find(path); it != computed.end())
      blob = it->second;
    else
      look_back = true;
  }
  std::string key;
  std::string stored;
  if constexpr (Consume) {
    stored = entry.stored ? forward_slashed(std::move(*entry.stored)) : with_forward_slashes(path);
    key = forward_slashed(std::move(path));
  } else {
    key = with_forward_slashes(path);
    stored = with_forward_slashes(entry.stored ? *entry.stored : path);
  }
  if (look_back) blob = unchanged_blob(previous, key, stored, entry);
  return {std::move(key), SnapshotEntry{std::move(blob), std::move(stored), entry.size,
                                        entry.stored_size, entry.mtime, entry.enc,
                                        entry.bound_to_stored, entry.unix_, entry.recheck}};
}

}  // namespace

SnapshotFiles snapshot_files_from_manifest(const ManifestEntries& record,
                                           const ClashingPaths& clashing,
                                           const ComputedHashes& computed,
                                           const Snapshot* previous) {
  SnapshotFiles files;
  for (const auto& [path, entry] : record) {
    auto [key, item] = snapshot_entry_of<false>(path, entry, clashing, computed, previous);
    // The record is in path order, so the hint is right unless "\\" turned into "/" moved a key.
    files.emplace_hint(files.end(), std::move(key), std::move(item));
  }
  return files;
}

SnapshotFiles snapshot_files_from_manifest(ManifestEntries&& record,
                                           const ClashingPaths& clashing,
                                           const ComputedHashes& computed,
                                           const Snapshot* previous) {
  SnapshotFiles files;
  // Entry by entry out of the record, each freed as its snapshot entry is made: the two maps of
  // a large source are never held whole side by side.
  while (!record.empty()) {
    auto node = record.extract(record.begin());
    auto [key, item] =
        snapshot_entry_of<true>(std::move(node.key()), std::move(node.mapped()), clashing,
                                computed, previous);
    files.emplace_hint(files.end(), std::move(key), std::move(item));
  }
  return files;
}

namespace {

Snapshot snapshot_head_of(const SnapshotRun& run) {
  Snapshot snapshot;
  snapshot.format = 1;
  snapshot.run_id = run.run_id;
  snapshot.job_id = run.job_id;
  snapshot.started_at = util::rfc3339_utc(run.started_at);
  snapshot.taken_at = rfc3339_local(run.taken_at);
  snapshot.status = run.status;
  snapshot.source_path = run.source_path;
  snapshot.sealed = run.sealed;
  snapshot.tree = run.tree;
  return snapshot;
}

}  // namespace

Snapshot build_snapshot(const SnapshotRun& run, const ManifestEntries& record,
                        const ClashingPaths& clashing, const ComputedHashes& computed,
                        const Snapshot* previous) {
  Snapshot snapshot = snapshot_head_of(run);
  snapshot.files = snapshot_files_from_manifest(record, clashing, computed, previous);
  return snapshot;
}

Snapshot build_snapshot(const SnapshotRun& run, ManifestEntries&& record,
                        const ClashingPaths& clashing, const ComputedHashes& computed,
                        const Snapshot* previous) {
  Snapshot snapshot = snapshot_head_of(run);
  snapshot.files = snapshot_files_from_manifest(std::move(record), clashing, computed, previous);
  return snapshot;
}

std::string snapshot_json(const Snapshot& snapshot) { return json::write_compact(snapshot); }

std::expected<Snapshot, std::string> parse_snapshot(std::string_view text) {
  auto snapshot = json::read_text<Snapshot>(text);
  if (!snapshot) return std::unexpected(std::move(snapshot.error().message));
  return std::move(*snapshot);
}

std::expected<fs::path, util::Error> record_snapshot(const fs::path& backup_folder,
                                                     const Snapshot& snapshot,
                                                     Clock::time_point now, StoreLayout layout,
                                                     const crypto::Key32* key) {
  fs::path dir = snapshots_dir(backup_folder);
  std::error_code ec;
  util::make_private_folders(dir, ec);
  if (ec)
    return std::unexpected(util::Error::from_error_code(
        ec, "Could not prepare " + dir.string() + ": " + ec.message()));
  if (auto ok = write_store_record_once(backup_folder, now, layout); !ok)
    return std::unexpected(ok.error());

  auto packed = pack_record(snapshot_json(snapshot));
  if (!packed) return fail(util::ErrorCode::io, "Could not pack it: " + packed.error());
  std::string name = snapshot_file_name(now, snapshot.run_id);
  if (key) {
    // Bound to its own name: a snapshot renamed to another point in time no longer opens.
    auto sealed = crypto::seal_bytes(*packed, name, *key);
    if (!sealed) return fail(util::ErrorCode::io, "Could not seal the snapshot: " + sealed.error());
    packed = std::move(*sealed);
  }
  fs::path path = dir / name;
  if (auto written = state::write_private_file_atomically(path, std::span<const std::uint8_t>(*packed));
      !written)
    return std::unexpected(written.error().prefixed("Could not write " + path.string() + ": "));
  // Only a faster way to what the snapshot says: without it the sweep reads the snapshot whole.
  (void)write_point_blobs(path, point_blobs_of(snapshot.files), key);
  return path;
}

namespace {

std::expected<std::string, util::Error> read_snapshot_bytes(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::unexpected(util::Error::from_error_code(
        bytes.error(), "Could not read " + path.string() + ": " + bytes.error().message()));
  return std::move(*bytes);
}

// The decompressed JSON of the bytes read from the snapshot file at `path`.
std::expected<std::string, util::Error> unpack_snapshot_bytes(const fs::path& path,
                                                              std::string bytes,
                                                              const crypto::Key32* key) {
  const std::span<const std::uint8_t> read(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  const bool sealed = crypto::is_sealed_content(read);
  // Plain content is unpacked where it was read: a copy of tens of megabytes costs more in
  // fresh pages than in copying.
  std::vector<std::uint8_t> opened;
  if (sealed) {
    auto open = crypto::open_store_content(path, std::vector<std::uint8_t>(read.begin(), read.end()),
                                           path.filename().string(), key);
    if (!open) return std::unexpected(crypto::store_content_error(key, std::move(open.error())));
    opened = std::move(*open);
    bytes.clear();
    bytes.shrink_to_fit();
  }
  auto text = unpack_record(sealed ? std::span<const std::uint8_t>(opened) : read);
  if (!text) {
    return fail(util::ErrorCode::corrupt,
                path.string() +
                    (sealed ? " opened and then was not readable: " : " is not readable: ") +
                    text.error());
  }
  return std::move(*text);
}

}  // namespace

std::expected<std::string, util::Error> read_store_file(const fs::path& path,
                                                        const crypto::Key32* key) {
  auto bytes = read_snapshot_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return unpack_snapshot_bytes(path, std::move(*bytes), key);
}

std::expected<bool, util::Error> snapshot_reads_whole(const fs::path& path,
                                                      const crypto::Key32* key) {
  auto bytes = read_snapshot_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::span<const std::uint8_t> read(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                           bytes->size());
  if (!crypto::is_sealed_content(read) && !frame_carries_checksum(read)) return false;
  auto text = unpack_snapshot_bytes(path, std::move(*bytes), key);
  if (!text) return std::unexpected(std::move(text.error()));
  return true;
}

std::expected<Snapshot, util::Error> open_snapshot(const fs::path& path, const crypto::Key32* key) {
  return open_as<Snapshot>(path, key);
}

std::expected<SnapshotHead, util::Error> open_snapshot_head(const fs::path& path,
                                                            const crypto::Key32* key) {
  if (auto text = read_head_text(path, key))
    if (auto head = json::read_text<SnapshotHead>(*text)) return std::move(*head);
  return open_as<SnapshotHead>(path, key);
}

}  // namespace tuckvault::store
