#include "store/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "crypto/labels.hpp"
#include "store/file_io.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "util/work.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

fs::path manifest_path(const fs::path& backup_folder) { return backup_folder / kManifestName; }

fs::path sealed_record_path(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kSealedRecordName;
}

namespace {

// Entries a piece of a long record holds when it is written side by side: large enough that
// handing a piece to a lane costs nothing beside writing it.
constexpr std::size_t kEntriesPerPiece = 8192;

// The entries [from, to) as the piece of the whole record they make: the record of those
// entries alone, its opening brace a comma unless it is the first piece, its closing brace gone
// unless it is the last.
std::string manifest_piece(ManifestEntries::const_iterator from, ManifestEntries::const_iterator to,
                           std::size_t count, bool first, bool last) {
  json::Writer w(false);
  w.begin_object();
  const std::size_t start = w.size();
  for (std::size_t done = 0; from != to; ++from) {
    w.key(from->first);
    json::Codec<ManifestEntry>::write(w, from->second);
    if (++done == json::Writer::kSampleRun) w.reserve_like(start, done, count);
  }
  w.end_object();
  std::string text = w.take();
  if (!first) text.front() = ',';
  if (!last) text.pop_back();
  return text;
}

}  // namespace

std::string manifest_json(const ManifestEntries& entries) { return json::write_compact(entries); }

std::vector<std::string> manifest_json_pieces(const ManifestEntries& entries,
                                              util::WorkQueue* lanes) {
  std::vector<std::string> texts;
  if (!lanes || entries.size() < 2 * kEntriesPerPiece) {
    texts.push_back(manifest_json(entries));
    return texts;
  }
  std::vector<ManifestEntries::const_iterator> bounds{entries.begin()};
  for (std::size_t left = entries.size(); left > 0;) {
    const std::size_t step = std::min(left, kEntriesPerPiece);
    bounds.push_back(std::next(bounds.back(), static_cast<std::ptrdiff_t>(step)));
    left -= step;
  }
  const std::size_t count = bounds.size() - 1;
  std::vector<util::Task<std::string>> pieces;
  pieces.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size =
        i + 1 == count ? entries.size() - i * kEntriesPerPiece : kEntriesPerPiece;
    pieces.push_back(lanes->submit([from = bounds[i], to = bounds[i + 1], size, i, count] {
      return manifest_piece(from, to, size, i == 0, i + 1 == count);
    }));
  }
  texts.reserve(count);
  for (util::Task<std::string>& piece : pieces) texts.push_back(piece.get());
  return texts;
}

std::expected<ManifestEntries, std::string> parse_manifest(std::string_view text) {
  auto entries = json::read_text<ManifestEntries>(text);
  if (!entries) return std::unexpected(std::move(entries.error().message));
  return std::move(*entries);
}

std::expected<void, util::Error> write_sealed_record(const fs::path& backup_folder,
                                                     const ManifestEntries& entries,
                                                     const crypto::Key32& key,
                                                     const crypto::KeyId& key_id,
                                                     util::WorkQueue* lanes) {
  std::string document;
  {
    // The sealing reads the document in one span.
    std::vector<std::string> pieces = manifest_json_pieces(entries, lanes);
    std::size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    document.reserve(size);
    for (std::string& piece : pieces) {
      document += piece;
      std::string().swap(piece);
    }
  }
  fs::path target = sealed_record_path(backup_folder);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected(
        util::Error::from_error_code(ec, "Could not make room for the record: " + ec.message()));

  auto staged = create_staged_copy(target);
  if (!staged) return std::unexpected(staged.error());
  auto writer = crypto::FileWriter::create(staged->temp());
  if (!writer) return std::unexpected(writer.error().prefixed("Could not write the record: "));
  auto sealed = crypto::encrypt_bytes_to_file(
      std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()),
      std::move(*writer), key, key_id, crypto::labels::RECORD);
  if (!sealed) {
    return std::unexpected(
        util::make_error(util::ErrorCode::io,
                         "Could not seal the record: " + crypto::crypt_error_text(sealed.error())));
  }
  return commit_staged_copy(std::move(*staged), /*sync=*/true);
}

RecordLookup look_up_record(const fs::path& backup_folder, const crypto::Key32* key) {
  fs::path sealed = sealed_record_path(backup_folder);
  struct stat st;
  if (::stat(sealed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ManifestFileRead plain = read_manifest_file(backup_folder);
    if (auto* entries = std::get_if<ManifestEntries>(&plain))
      return PlainRecord{std::move(*entries)};
    if (std::holds_alternative<ManifestAbsent>(plain)) return MissingRecord{};
    if (std::holds_alternative<ManifestUnparsable>(plain))
      return DamagedRecord{"The record is there and does not parse."};
    return DamagedRecord{std::get<ManifestReadFailed>(plain).error};
  }
  if (!key) return LockedRecord{"The key for this backup folder is not open in this session."};
  auto reader = crypto::FileReader::open(sealed);
  if (!reader) return LockedRecord{reader.error().message};
  std::vector<std::uint8_t> plaintext;
  auto opened = crypto::decrypt_file_to_bytes(crypto::BLOCK_SIZE, std::move(*reader), plaintext,
                                              *key, crypto::labels::RECORD);
  if (!opened) return LockedRecord{crypto::crypt_error_text(opened.error())};
  auto entries = parse_manifest(
      std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!entries) {
    return DamagedRecord{"The record opened with this backup's key and then did not parse: " +
                         entries.error()};
  }
  return SealedRecord{std::move(*entries)};
}

ManifestFileRead read_manifest_file(const fs::path& backup_folder) {
  const fs::path path = manifest_path(backup_folder);
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return ManifestAbsent{};
    // A whole sentence: it stands between two others in the refusal the user reads.
    return ManifestReadFailed{path.string() + " could not be read: " + text.error().message() +
                              "."};
  }
  auto entries = parse_manifest(*text);
  if (!entries) return ManifestUnparsable{};
  return std::move(*entries);
}

const ManifestEntries* record_entries(const RecordLookup& lookup) {
  if (auto* plain = std::get_if<PlainRecord>(&lookup)) return &plain->entries;
  if (auto* sealed = std::get_if<SealedRecord>(&lookup)) return &sealed->entries;
  return nullptr;
}

ManifestEntries* record_entries(RecordLookup& lookup) {
  return const_cast<ManifestEntries*>(record_entries(std::as_const(lookup)));
}

std::optional<std::string> record_problem_text(const RecordLookup& lookup) {
  if (auto* locked = std::get_if<LockedRecord>(&lookup)) {
    return "This backup's record of itself is encrypted and TuckVault is not holding the key for "
           "it, so it cannot tell what the backup contains. " +
           locked->sentence + " Unlock this backup and try again. Nothing was changed.";
  }
  if (auto* damaged = std::get_if<DamagedRecord>(&lookup)) {
    return "This backup's record of itself is there and could not be read, so TuckVault cannot "
           "tell what the backup contains. " +
           damaged->sentence +
           " Nothing was changed — running a backup now would copy everything again and lose the "
           "record of what is already there.";
  }
  return std::nullopt;
}

}  // namespace tuckvault::store
