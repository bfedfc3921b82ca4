#include "store/manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/labels.hpp"
#include "store/file_io.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "util/folders.hpp"
#include "util/work.hpp"

namespace tuckvault::store {

namespace fs = std::filesystem;

fs::path manifest_path(const fs::path& backup_folder) { return backup_folder / kManifestName; }

fs::path sealed_record_path(const fs::path& backup_folder) {
  return store_dir(backup_folder) / kSealedRecordName;
}

namespace {

// The sentences of a record that does not open or read, the same whichever way it is read.
constexpr std::string_view kNoKey = "The key for this backup folder is not open in this session.";
constexpr std::string_view kPlainUnparsable = "The record is there and does not parse.";
constexpr std::string_view kSealedUnparsable =
    "The record opened with this backup's key and then did not parse: ";

std::string read_failed(const fs::path& path, const std::error_code& error) {
  // A whole sentence: it stands between two others in the refusal the user reads.
  return path.string() + " could not be read: " + error.message() + ".";
}

// The sealed form decides whenever a file lies in its place, even one that will not open.
bool holds_sealed_record(const fs::path& sealed) {
  struct stat st;
  return ::stat(sealed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The sealed form's text, decrypted whole.
std::expected<std::vector<std::uint8_t>, LockedRecord> open_sealed_whole(const fs::path& sealed,
                                                                         const crypto::Key32& key) {
  auto reader = crypto::FileReader::open(sealed);
  if (!reader) return std::unexpected(LockedRecord{reader.error().message});
  std::vector<std::uint8_t> plaintext;
  auto opened = crypto::decrypt_file_to_bytes(crypto::BLOCK_SIZE, std::move(*reader), plaintext,
                                              key, crypto::labels::RECORD);
  if (!opened) return std::unexpected(LockedRecord{crypto::crypt_error_text(opened.error())});
  return plaintext;
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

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
  util::make_private_folders(target.parent_path(), ec);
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
  if (!holds_sealed_record(sealed)) {
    ManifestFileRead plain = read_manifest_file(backup_folder);
    if (auto* entries = std::get_if<ManifestEntries>(&plain))
      return PlainRecord{std::move(*entries)};
    if (std::holds_alternative<ManifestAbsent>(plain)) return MissingRecord{};
    if (std::holds_alternative<ManifestUnparsable>(plain))
      return DamagedRecord{std::string(kPlainUnparsable)};
    return DamagedRecord{std::get<ManifestReadFailed>(plain).error};
  }
  if (!key) return LockedRecord{std::string(kNoKey)};
  auto plaintext = open_sealed_whole(sealed, *key);
  if (!plaintext) return std::move(plaintext.error());
  auto entries = parse_manifest(text_of(*plaintext));
  if (!entries) return DamagedRecord{std::string(kSealedUnparsable) + entries.error()};
  return SealedRecord{std::move(*entries)};
}

ManifestFileRead read_manifest_file(const fs::path& backup_folder) {
  const fs::path path = manifest_path(backup_folder);
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return ManifestAbsent{};
    return ManifestReadFailed{read_failed(path, text.error())};
  }
  auto entries = parse_manifest(*text);
  if (!entries) return ManifestUnparsable{};
  return std::move(*entries);
}

namespace {

// The first quotation mark or backslash from `p` on, or `end`: all that can end a string or
// hide its end. Eight bytes are tested at once; a byte can be flagged wrongly only above one
// flagged rightly (a borrow runs upwards), so the lowest flag is always exact.
const char* to_quote_or_backslash(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t flags =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHigh;
    if (flags) return p + (std::countr_zero(flags) >> 3);
  }
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

bool is_white(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The value of a member as our writer writes it, read straight from the text: every key in its
// order, strings of printable ASCII without escapes, numbers of digits alone. Anything else, a
// text that stops short included, reads as nothing, and the record's own reader takes the value
// instead: this only spares that reader's work on the entries the program writes, for which it
// gives the very entry the reader would.
class WrittenEntry {
 public:
  // `at`: the colon after the member's key.
  WrittenEntry(std::string_view text, std::size_t at)
      : begin_(text.data()), p_(text.data() + at), end_(text.data() + text.size()) {}

  // The offset in the text just past the value's closing brace.
  std::optional<std::size_t> read(ManifestEntry& e) {
    const bool read = take(":{\"size\":") && number(e.size) && take(",\"mtime\":") &&
                      number(e.mtime) && take(",\"blake3\":") && text(e.blake3) &&
                      take(",\"source_blake3\":") && text(e.source_blake3) &&
                      take(",\"stored\":") && text(e.stored) && take(",\"stored_size\":") &&
                      number(e.stored_size) && take(",\"enc\":") && text(e.enc) &&
                      take(",\"bound_to_stored\":") && truth(e.bound_to_stored) && unix_meta(e) &&
                      recheck(e) && take("}");
    if (!read) return std::nullopt;
    return static_cast<std::size_t>(p_ - begin_);
  }

 private:
  bool take(std::string_view literal) {
    if (static_cast<std::size_t>(end_ - p_) < literal.size() ||
        std::memcmp(p_, literal.data(), literal.size()) != 0)
      return false;
    p_ += literal.size();
    return true;
  }
  // Digits without a leading zero, ending where the value does (not in ".5" or "e3").
  bool number(std::uint64_t& out) {
    const char* start = p_;
    std::uint64_t value = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const std::uint64_t digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0')) return false;
    if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return false;
    out = value;
    return true;
  }
  bool number(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!number(value) || value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }
  bool number(std::optional<std::uint64_t>& out) {
    if (take("null")) {
      out.reset();
      return true;
    }
    std::uint64_t value = 0;
    if (!number(value)) return false;
    out = value;
    return true;
  }
  bool text(std::optional<std::string>& out) {
    if (take("null")) {
      out.reset();
      return true;
    }
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    if (p_ == end_) return false;
    out.emplace(start, p_);
    ++p_;
    return true;
  }
  bool truth(bool& out) {
    if (take("true")) {
      out = true;
    } else if (take("false")) {
      out = false;
    } else {
      return false;
    }
    return true;
  }
  bool unix_meta(ManifestEntry& e) {
    if (!take(",\"unix\":{")) return true;  // written only when known
    UnixMeta meta;
    if (!(take("\"mode\":") && number(meta.mode) && take(",\"uid\":") && number(meta.uid) &&
          take(",\"gid\":") && number(meta.gid) && take("}")))
      return false;
    e.unix_ = meta;
    return true;
  }
  bool recheck(ManifestEntry& e) {
    if (take(",\"recheck\":true")) e.recheck = true;  // written only when set
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
};

bool all_white(std::string_view text) { return std::all_of(text.begin(), text.end(), is_white); }

}  // namespace

bool RecordTextScan::take_piece(std::size_t from) {
  switch (stage_) {
    case Stage::given_up:
      return false;
    case Stage::after_root:
      if (!all_white(std::string_view(pending_).substr(from))) give_up();
      pending_.clear();
      return !given_up();
    case Stage::before_root: {
      const auto root = std::find_if_not(pending_.begin(), pending_.end(), is_white);
      if (root == pending_.end()) {
        pending_.clear();
        return true;
      }
      if (*root != '{') {
        give_up();
        return false;
      }
      pending_.erase(pending_.begin(), root);
      stage_ = Stage::in_root;
      break;
    }
    case Stage::in_root:
      break;
  }
  if (!waiting_ || follow()) read_members();
  return !given_up();
}

void RecordTextScan::read_members() {
  waiting_ = false;
  for (std::size_t at = 0;;) {
    // The member after the brace at `at`, read as the first member of an object of its own:
    // that is how the reader of the whole text reads it, the comma before it taken.
    json::TextIn in(std::string_view(pending_).substr(at));
    if (!in.begin_object()) return give_up();
    auto key = in.next_key_view();
    if (key && !*key) {
      // A brace with nothing after it: a root of no member, or a comma that ends the record.
      if (given_ != 0) return give_up();
      return close_root(at + in.offset());
    }
    if (key) {
      std::string path(**key);
      std::optional<ManifestEntry> entry{std::in_place};
      std::size_t end = 0;
      if (auto written = WrittenEntry(pending_, at + in.offset()).read(*entry)) {
        end = *written;
      } else if (auto read = json::Codec<ManifestEntry>::read(in)) {
        entry = std::move(*read);
        end = at + in.offset();
      } else {
        entry.reset();
      }
      if (entry) {
        while (end < pending_.size() && is_white(pending_[end])) ++end;
        if (end < pending_.size()) {
          const char next = pending_[end];
          if (next != ',' && next != '}') return give_up();
          ++given_;
          take_(std::move(path), std::move(*entry));
          if (next == '}') return close_root(end);
          pending_[end] = '{';
          at = end;
          continue;
        }
      }
    }
    return wait_for_member(at);
  }
}

void RecordTextScan::wait_for_member(std::size_t at) {
  // The member did not read to its end: the text so far stops inside it, or it is wrong. Which
  // one shows by following it; whole and still unread, it is wrong.
  pending_.erase(0, at);
  scanned_ = 1;
  depth_ = 1;
  in_string_ = escaped_ = false;
  if (follow())
    give_up();
  else
    waiting_ = true;
}

void RecordTextScan::close_root(std::size_t at) {
  stage_ =
      all_white(std::string_view(pending_).substr(at + 1)) ? Stage::after_root : Stage::given_up;
  std::string().swap(pending_);
}

void RecordTextScan::give_up() {
  stage_ = Stage::given_up;
  std::string().swap(pending_);
}

bool RecordTextScan::follow() {
  const char* const begin = pending_.data();
  const char* const end = begin + pending_.size();
  const char* p = begin + scanned_;
  if (escaped_ && p != end) {
    escaped_ = false;
    ++p;
  }
  for (; p != end; ++p) {
    if (in_string_) {
      p = to_quote_or_backslash(p, end);
      if (p == end) break;
      if (*p == '"') {
        in_string_ = false;
      } else if (end - p == 1) {
        escaped_ = true;  // the escaped byte comes with the next piece
      } else {
        ++p;
      }
      continue;
    }
    switch (*p) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        // Deeper than the reader goes: this text will not read.
        if (++depth_ > json::TextIn::kDepthLimit) {
          give_up();
          return false;
        }
        break;
      case '}':
      case ']':
        if (--depth_ == 0) return true;
        break;
      case ',':
        if (depth_ == 1) return true;
        break;
      default:
        break;
    }
  }
  scanned_ = pending_.size();
  return false;
}

bool RecordTextScan::finish() {
  if (stage_ == Stage::after_root) return true;
  give_up();
  return false;
}

std::expected<void, std::string> RecordTextScan::read_whole(std::string_view text) {
  // The members read before the scan gave up are the first of this same text, in its order.
  std::size_t already = given_;
  auto read =
      json::read_text_each<ManifestEntry>(text, [&](std::string&& path, ManifestEntry&& entry) {
        if (already > 0) {
          --already;
          return;
        }
        ++given_;
        take_(std::move(path), std::move(entry));
      });
  if (!read) return std::unexpected(std::move(read.error().message));
  return {};
}

namespace {

// Plain text for the scan is read a block at a time, as the sealed form is decrypted.
constexpr std::size_t kPlainChunk = crypto::BLOCK_SIZE;

// Hands what the decryption gives on to the scan; refuses more once the scan has given up, so
// that the decryption stops there.
class ScanWriter final : public crypto::Writer {
 public:
  explicit ScanWriter(RecordTextScan& scan) : scan_(scan) {}
  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    if (scan_.feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
      return {};
    return std::unexpected(util::make_error(util::ErrorCode::io, "the record is read again whole"));
  }
  std::expected<void, util::Error> flush() override { return {}; }

 private:
  RecordTextScan& scan_;
};

RecordScan plain_read_failed(const fs::path& path, const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return MissingRecord{};
  return DamagedRecord{read_failed(path, error)};
}

RecordScan scan_plain_record(const fs::path& backup_folder, const RecordEntrySink& take) {
  const fs::path path = manifest_path(backup_folder);
  RecordTextScan scan(take);
  {
    auto file = File::open_read(path);
    if (!file) return plain_read_failed(path, file.error());
    std::error_code failed;
    for (bool end = false; !end;) {
      const bool going_on = scan.feed_with(kPlainChunk, [&](char* to) -> std::size_t {
        auto n = file->read(std::as_writable_bytes(std::span(to, kPlainChunk)));
        if (!n) failed = n.error();
        end = !n || *n == 0;
        return n ? *n : 0;
      });
      if (failed) return plain_read_failed(path, failed);
      if (!going_on) break;
    }
  }
  if (scan.finish()) return RecordScanned{.sealed = false};
  auto text = read_whole_file(path);
  if (!text) return plain_read_failed(path, text.error());
  if (!scan.read_whole(*text)) return DamagedRecord{std::string(kPlainUnparsable)};
  return RecordScanned{.sealed = false};
}

}  // namespace

RecordScan scan_record(const fs::path& backup_folder, const crypto::Key32* key,
                       const RecordEntrySink& take) {
  const fs::path sealed = sealed_record_path(backup_folder);
  if (!holds_sealed_record(sealed)) return scan_plain_record(backup_folder, take);
  if (!key) return LockedRecord{std::string(kNoKey)};
  RecordTextScan scan(take);
  {
    auto reader = crypto::FileReader::open(sealed);
    if (!reader) return LockedRecord{reader.error().message};
    ScanWriter out(scan);
    auto opened =
        crypto::decrypt_stream(crypto::BLOCK_SIZE, *reader, out, *key, crypto::labels::RECORD);
    // The scan's own refusal stops the decryption too; the second reading below judges both.
    if (opened && scan.finish()) return RecordScanned{.sealed = true};
    if (!opened && !scan.given_up()) return LockedRecord{crypto::crypt_error_text(opened.error())};
  }
  // As look_up_record reads it: a block that fails to open makes the record locked, wherever it
  // lies, before the text is judged.
  auto plaintext = open_sealed_whole(sealed, *key);
  if (!plaintext) return std::move(plaintext.error());
  auto read = scan.read_whole(text_of(*plaintext));
  if (!read) return DamagedRecord{std::string(kSealedUnparsable) + read.error()};
  return RecordScanned{.sealed = true};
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
