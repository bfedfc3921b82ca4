#include "backup/copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup/outcome.hpp"
#include "crypto/filecrypt.hpp"
#include "crypto/keysessions.hpp"
#include "platform/file_copy.hpp"
#include "state/logging.hpp"
#include "state/read_cache.hpp"
#include "store/blobs.hpp"
#include "store/hashing.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/staging.hpp"
#include "store/store.hpp"
#include "util/clock.hpp"
#include "util/cores.hpp"
#include "util/folders.hpp"
#include "util/json/text_in.hpp"
#include "util/posix.hpp"

namespace tuckvault::backup {

namespace fs = std::filesystem;
namespace log = state::log;

namespace {

constexpr std::string_view kCopyModule = "backup";

constexpr std::string_view kNoKeySentence =
    "This backup is set to be encrypted and TuckVault is not holding the key for it, so this "
    "file was not copied. Nothing was written to the backup folder, and nothing was written "
    "there unencrypted. Unlock this backup's encryption key and run it again.";

constexpr std::array<std::string_view, 19> kCompressedExtensions = {
    "gz",  "7z",  "xz",  "br",  "jpg", "png", "gif",  "mp4",  "mkv", "avi",
    "mp3", "zip", "rar", "zst", "bz2", "lz4", "jpeg", "webp", "flac"};

CopyFailure failure(CopyStage stage, std::string message) {
  return {stage, std::move(message), std::nullopt};
}

// The source failed, not the backup folder: opening it, or a read of it after it opened.
CopyFailure source_failure(std::string message, int err) {
  return {CopyStage::Writing, std::move(message),
          std::error_code(err != 0 ? err : EIO, std::generic_category())};
}

// `path` below `folder` as record text, when it lies below it.
std::optional<std::string> relative_text(const fs::path& path, const fs::path& folder) {
  // The usual case, the folder's own text, a "/" and names with nothing to normalise, is taken
  // as it stands: normalising both paths by components cost several allocations per copy.
  const std::string_view whole(path.native()), root(folder.native());
  if (!root.empty() && root.back() != '/' && whole.size() > root.size() + 1 &&
      whole.starts_with(root) && whole[root.size()] == '/') {
    const std::string_view rest = whole.substr(root.size() + 1);
    bool plain = rest.back() != '/';
    for (std::size_t from = 0; plain && from <= rest.size();) {
      const std::size_t end = std::min(rest.find('/', from), rest.size());
      const std::string_view part = rest.substr(from, end - from);
      plain = !part.empty() && part != "." && part != "..";
      from = end + 1;
    }
    if (plain) return store::record_text(rest);
  }
  if (!store::lies_inside(path, folder)) return std::nullopt;
  fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel == ".") return std::nullopt;
  return store::record_text(rel.native());
}

// Reads the source for a compressing or encrypting writer: counts what it hands on, stops at
// `limit` (the size a frame was pledged: a file that grows meanwhile is copied as it was when
// measured), and keeps the error of a read that failed, so that the source's failure can be
// told from the compressor's or the destination's.
class MeasuredSource final : public crypto::Reader {
 public:
  MeasuredSource(crypto::FileReader file, std::uint64_t limit)
      : file_(std::move(file)), left_(limit) {}

  std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override {
    if (left_ == 0) return 0;
    if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
    auto n = file_.read(out);
    if (!n) {
      if (n.error().os_error != EINTR) failure_ = n.error();
      return n;
    }
    left_ -= *n;
    count_ += *n;
    return n;
  }
  std::uint64_t count() const { return count_; }
  const std::optional<util::Error>& failure() const { return failure_; }

 private:
  crypto::FileReader file_;
  std::uint64_t left_;
  std::uint64_t count_ = 0;
  std::optional<util::Error> failure_;
};

CopyFailure read_failure(const util::Error& e) {
  return source_failure("Failed to read source file: " + e.message, e.os_error);
}

// zstd's own workers for one large file, so that a lone big file uses every core as many small
// ones do through the copy workers. Below the threshold a file is one or two of zstd's jobs and
// the threads would only cost their start.
constexpr std::uint64_t kParallelCompressionFrom = 64ull << 20;

// Each worker holds about 10 MB, and 8 of them already compress faster than most disks write.
int compression_workers(std::uint64_t size) {
  if (size < kParallelCompressionFrom) return 0;
  return static_cast<int>(std::clamp<std::size_t>(util::usable_cores(), 1, 8));
}

struct Written {
  std::uint64_t bytes_read = 0;
};

std::unexpected<CopyFailure> writing(std::string message) {
  return std::unexpected(failure(CopyStage::Writing, std::move(message)));
}

// Compressed only: streamed through zstd into the staged file.
std::expected<Written, CopyFailure> write_compressed(const fs::path& source,
                                                     const fs::path& staged) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(
        source_failure("Failed to read source file: " + util::os_error_text(err), err));
  }
  auto file = crypto::FileReader::open(source);
  if (!file) return std::unexpected(read_failure(file.error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto measured = std::make_unique<MeasuredSource>(std::move(*file), size);
  const MeasuredSource& input = *measured;
  crypto::ZstdCompressReader compressed(std::move(measured), kCopyCompressionLevel, size,
                                        compression_workers(size));

  auto out = crypto::FileWriter::create(staged);
  if (!out) return writing("Failed to write compressed file: " + out.error().message);
  // One output chunk per copying thread, not per file: see ZstdCompressReader.
  thread_local std::vector<std::uint8_t> buf(ZSTD_CStreamOutSize());
  for (;;) {
    auto n = compressed.read(buf);
    if (!n) {
      if (n.error().os_error == EINTR) continue;
      if (input.failure()) return std::unexpected(read_failure(*input.failure()));
      return writing("Compression failed: " + n.error().message);
    }
    if (*n == 0) break;
    if (auto w = out->write(std::span(buf).first(*n)); !w)
      return writing("Failed to write compressed file: " + w.error().message);
  }
  if (auto f = out->close(); !f)
    return writing("Failed to write compressed file: " + f.error().message);
  return Written{input.count()};
}

// Encrypted, compressed or not: one container of the encrypted-file format, staged beside
// `target`. A failure to write it names the backup drive, where the room or the fault is.
std::expected<Written, CopyFailure> write_encrypted(const fs::path& source, const fs::path& staged,
                                                    const fs::path& target, const HeldKey& key,
                                                    std::string_view binding, bool compress) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(
        source_failure("Failed to read source file: " + util::os_error_text(err), err));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto file = crypto::FileReader::open(source);
  if (!file) return std::unexpected(read_failure(file.error()));
  // Uncompressed, the source is read to its end, as a whole-file copy reads it.
  auto measured = std::make_unique<MeasuredSource>(
      std::move(*file), compress ? size : std::numeric_limits<std::uint64_t>::max());
  const MeasuredSource& input = *measured;
  auto not_written = [&](const std::string& reason) {
    return writing("Failed to write the encrypted copy to the backup drive (" + target.string() +
                   "): " + reason);
  };
  auto encrypt_failed = [&](const crypto::CryptError& e) -> std::unexpected<CopyFailure> {
    const std::string text = "Failed to encrypt " + source.string() + ": ";
    if (input.failure())
      return std::unexpected(
          source_failure(text + input.failure()->message, input.failure()->os_error));
    if (e.writing) return not_written(crypto::crypt_error_text(e));
    return writing(text + crypto::crypt_error_text(e));
  };
  std::optional<crypto::ZstdCompressReader> compressed;
  if (compress)
    compressed.emplace(std::move(measured), kCopyCompressionLevel, size, compression_workers(size));
  auto out = crypto::FileWriter::create(staged);
  if (!out) return not_written(out.error().message);
  crypto::Reader& reader = compressed ? static_cast<crypto::Reader&>(*compressed) : *measured;
  auto done = crypto::encrypt_to_file(reader, std::move(*out), key.key, key.id, binding);
  if (!done) return encrypt_failed(done.error());
  return Written{size};
}

// Step 6: the copy about to be replaced becomes a blob first, so no version is lost. It is taken
// into the store without its bytes being written again (see keep_copy_as_blob): a copy written
// afresh into a blob could be lost to a write the drive never kept, after which the replacement
// would leave no copy of that version anywhere. Gives the blob when the copy was renamed to it,
// which has then left its own name.
std::expected<std::optional<fs::path>, CopyFailure> preserve_replaced(
    const fs::path& staged_target, const fs::path& backup_folder) {
  struct stat st;
  // Only a plain file is a copy; a link standing there is replaced, never followed.
  if (::lstat(staged_target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto kept = store::keep_copy_as_blob(staged_target, backup_folder);
  if (!kept) {
    return std::unexpected(failure(
        CopyStage::Preserving,
        "the copy already on the destination could not be preserved, so it was left untouched "
        "rather than overwritten: " +
            kept.error().text()));
  }
  const store::StoredBlob& b = kept->blob;
  if (b.replaced) {
    log::warn(kCopyModule,
              "The file standing at this preserved copy's address was the wrong length to be it, "
              "so it has been replaced with the bytes the address describes",
              {{"blob", b.hash}, {"bytes", b.size}});
  } else {
    log::debug(kCopyModule, "Preserved the copy being replaced",
               {{"blob", b.hash}, {"bytes", b.size}, {"published", b.written}});
  }
  if (kept->by != store::KeptBy::move) return std::nullopt;
  return store::blob_path(backup_folder, b.hash);
}

// The source's facts as a record entry holds them: its size and its time in whole seconds.
std::optional<store::ManifestEntry> facts_of(const state::FileStamp& stamp) {
  if (stamp.modified_ns < 0) return std::nullopt;
  store::ManifestEntry facts;
  facts.size = static_cast<std::uint64_t>(stamp.size);
  facts.mtime = static_cast<std::uint64_t>(stamp.modified_ns / 1'000'000'000);
  return facts;
}

// The stamp of the file `st` describes, as state::file_stamp takes it.
state::FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// What one read of the source left beside its staged copy: for a plain copy, the source's stamp
// as the open found it.
struct ReadFacts {
  std::optional<state::FileStamp> before;
};

// A plain copy: the source opened once, its stamp taken from that open, the bytes copied into
// the staged file with the source's times. The copy takes its source's permission bits, as a
// desktop copy does; on the drive it keeps only the owner's, since the drive may be one that
// other people use too. The record holds the whole mode, and a restore gives it back from there.
std::expected<std::uint64_t, CopyFailure> write_plain(const fs::path& source,
                                                      store::StagedCopy& staged,
                                                      const platform::CopyObserver* observe,
                                                      ReadFacts& facts) {
  struct stat st;
  auto in = util::open_regular_for_reading(source, {.stat_out = &st});
  if (!in) {
    const util::Error e = util::Error::from_error_code(in.error());
    return std::unexpected(source_failure(e.message, in.error().value()));
  }
  facts.before = stamp_of(st);
  auto copied =
      platform::copy_open_file(in->get(), st, staged.temp(), st.st_mode & S_IRWXU, observe);
  if (!copied) {
    platform::CopyFault& fault = copied.error();
    if (fault.reading_source)
      return std::unexpected(source_failure(std::move(fault.error.message), fault.error.os_error));
    return writing(std::move(fault.error.message));
  }
  if (copied->copy.st_ino != 0) staged.written_as(copied->copy);
  return copied->bytes;
}

// One read of the source into a new staged copy in the job's form, measured. The staged copy is
// deleted when the result is dropped.
std::expected<std::pair<store::StagedCopy, CopiedFile>, CopyFailure> write_stored_form(
    const fs::path& source, const fs::path& staged_target, std::string_view binding, bool compress,
    bool encrypt, const CopySettings& settings, ReadFacts& facts) {
  auto staged = store::create_staged_copy(staged_target);
  if (!staged) return std::unexpected(failure(CopyStage::Writing, staged.error().text()));

  CopiedFile copied;
  bool streamed_digest = false;
  if (encrypt) {
    auto written =
        write_encrypted(source, staged->temp(), staged_target, *settings.key, binding, compress);
    if (!written) return std::unexpected(std::move(written.error()));
    copied.bytes_read = written->bytes_read;
    copied.enc = settings.key_id;
  } else if (compress) {
    auto written = write_compressed(source, staged->temp());
    if (!written) return std::unexpected(std::move(written.error()));
    copied.bytes_read = written->bytes_read;
  } else if (!settings.verify_after_backup) {
    // Without a read-back, the copy's digest is taken of the bytes on their way into it: the
    // same digest as reading the finished copy from the cache would give, without opening and
    // reading it again, and the copy's size is the count written.
    store::Blake3 hasher;
    const platform::CopyObserver observe = [&hasher](std::span<const std::uint8_t> bytes) {
      hasher.update(std::as_bytes(bytes));
    };
    auto written = write_plain(source, *staged, &observe, facts);
    if (!written) return std::unexpected(std::move(written.error()));
    copied.bytes_read = *written;
    copied.blake3 = hasher.hex();
    copied.stored_size = *written;
    streamed_digest = true;
  } else {
    auto written = write_plain(source, *staged, nullptr, facts);
    if (!written) return std::unexpected(std::move(written.error()));
    copied.bytes_read = *written;
  }

  // Measure what was written, before it replaces anything: a job that asks for a read-back has
  // the finished copy read from the disk's side.
  if (!streamed_digest) {
    if (auto hash = store::hash_file(staged->temp())) {
      copied.blake3 = std::move(hash->hash);
      copied.stored_size = hash->size;
    } else if (struct stat st; ::stat(staged->temp().c_str(), &st) == 0) {
      copied.stored_size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return std::pair{std::move(*staged), std::move(copied)};
}
}  // namespace

CopySettings derive_name_key(const BackupRun& run) {
  CopySettings s;
  const HeldKey* held = held_key(run.key);
  if (run.encryption_enabled && held) s.key = held;
  s.hide_names = run.name_encryption && held;
  if (s.hide_names) s.name_key = store::derive_name_key(held->key);
  s.keep_replaced = run.versioning.enabled;
  s.compress = run.compression && !run.name_encryption;
  s.encrypt = run.encryption_enabled;
  s.add_only = run.add_only();
  s.verify_after_backup = run.verify_after_backup;
  if (s.key) s.key_id = crypto::key_id_hex(s.key->id);
  return s;
}

bool is_already_compressed(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !json::is_valid_utf8(ext)) return false;
  std::string lower = ext.substr(1);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kCompressedExtensions.begin(), kCompressedExtensions.end(), lower) !=
         kCompressedExtensions.end();
}

std::optional<store::ManifestEntry> source_facts(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  store::ManifestEntry facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  facts.unix_ = store::unix_meta_of(st);
  return facts;
}

std::expected<std::string, std::string> read_back_copy(const fs::path& written, const HeldKey& key,
                                                       std::string_view binding, bool compressed) {
  auto file = crypto::FileReader::open(written);
  if (!file)
    return std::unexpected("the copy could not be opened to read it back: " + file.error().message);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::expected<std::uint64_t, crypto::CryptError> done;
  if (compressed) {
    auto decoder =
        crypto::ZstdDecompressWriter::start(std::make_unique<crypto::Blake3Writer>(hasher));
    if (!decoder)
      return std::unexpected("the decompressor would not start: " + decoder.error().message);
    done = crypto::hash_encrypted_compressed_file(crypto::BLOCK_SIZE, std::move(*file),
                                                  std::move(*decoder), key.key, binding);
  } else {
    done =
        crypto::hash_encrypted_file(crypto::BLOCK_SIZE, std::move(*file), hasher, key.key, binding);
  }
  if (!done) return std::unexpected(crypto::crypt_error_text(done.error()));
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return crypto::encode_hex(digest);
}

CopyCheck verify_copy_against_source(const fs::path& source,
                                     const std::optional<store::ManifestEntry>& facts_before,
                                     const std::optional<std::string>& copy_hash, bool check) {
  if (!check) return {};
  auto hashed = store::hash_file_blake3(source);
  std::optional<std::string> source_hash;
  if (hashed) source_hash = std::move(*hashed);
  auto facts_after = source_facts(source);
  // A source that changed while it was copied proves nothing either way.
  if (!facts_before || !facts_after || facts_before->size != facts_after->size ||
      facts_before->mtime != facts_after->mtime)
    return {};
  if (!source_hash) return {};
  if (!copy_hash) return {CopyCheck::Kind::NotChecked, std::move(source_hash), {}};
  const bool same = *copy_hash == *source_hash;
  return {same ? CopyCheck::Kind::Verified : CopyCheck::Kind::Mismatch, std::move(source_hash), {}};
}

std::expected<CopiedFile, CopyFailure> copy_file_to_backup(const fs::path& source,
                                                           const fs::path& target,
                                                           const fs::path& backup_folder,
                                                           std::string_view relative,
                                                           const CopySettings& settings) {
  auto staged = stage_copy(source, target, backup_folder, relative, settings);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return place_copy(std::move(*staged), backup_folder, settings);
}

std::expected<StagedFile, CopyFailure> stage_copy(const fs::path& source, const fs::path& target,
                                                  const fs::path& backup_folder,
                                                  std::string_view relative,
                                                  const CopySettings& settings) {
  const bool compress = settings.compress && !is_already_compressed(source);
  const bool encrypt = settings.encrypt && settings.key;

  // Where the copy will finally stand, and what an encrypted copy is bound to.
  fs::path staged_target;
  std::string binding(relative);
  std::optional<std::string> hidden_name;
  if (settings.hide_names) {
    hidden_name = store::hashed_name_in_backup(settings.name_key, relative);
    binding = *hidden_name;
  }
  std::error_code ec;
  if (settings.add_only) {
    const fs::path intake = store::blob_intake_dir(backup_folder);
    util::make_private_folders(intake, ec);
    if (ec) {
      return std::unexpected(failure(CopyStage::Writing,
                                     "Could not prepare " + intake.string() + ": " + ec.message()));
    }
    staged_target = intake / "pending";
  } else if (hidden_name) {
    staged_target = backup_folder / *hidden_name;
    util::make_private_folders(staged_target.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          failure(CopyStage::Writing, "could not create " + staged_target.parent_path().string() +
                                          " in the backup folder: " + ec.message()));
    }
  } else {
    staged_target = target;
    if (compress) staged_target += ".zst";
    if (settings.encrypt) staged_target += ".enc";
  }

  if (settings.encrypt && !settings.key)
    return std::unexpected(failure(CopyStage::Writing, std::string(kNoKeySentence)));

  const bool check_after =
      settings.verify_after_backup && (encrypt || (!settings.encrypt && !compress));
  std::optional<store::StagedCopy> staged;
  CopiedFile copied;
  std::optional<store::ManifestEntry> facts_before;
  for (int read = 1;; ++read) {
    // This computer's clock before the read, by which judge_read bounds the source's.
    const auto read_began = util::system_clock().now();
    // A plain copy takes the source's first stamp from the open it reads through; the other
    // forms open the source where their streams start, so it is looked at before.
    ReadFacts facts;
    if (encrypt || compress) facts.before = state::file_stamp(source);
    auto written =
        write_stored_form(source, staged_target, binding, compress, encrypt, settings, facts);
    const std::optional<state::FileStamp>& before = facts.before;
    const std::optional<state::FileStamp> after = state::file_stamp(source);
    // A file that shrank while it was compressed fails the frame's pledged size: that failure is
    // the file changing, and is read again like any other change.
    if (!written && (!after || !before || *before == *after))
      return std::unexpected(std::move(written.error()));
    if (!after) {
      return std::unexpected(
          failure(CopyStage::Writing, "the file went away while it was being copied"));
    }
    const ReadVerdict verdict =
        written && before && *before == *after
            ? judge_read(source, *after, read_began, *settings.source_clocks)
            : ReadVerdict::changed;
    // A file that never stands still (a log, a mailbox being appended to) still gets a copy:
    // that of the last read, told as one that may mix two moments and copied again next run.
    if (verdict != ReadVerdict::changed || (read == kReadsOfAChangingFile && written)) {
      staged = std::move(written->first);
      copied = std::move(written->second);
      copied.facts = facts_of(*after);
      copied.recheck = verdict != ReadVerdict::settled;
      if (verdict == ReadVerdict::changed) {
        // Its entry records the length the copy took, not the one the file has grown to.
        if (copied.facts) copied.facts->size = copied.bytes_read;
        copied.changing = true;
      } else if (check_after) {
        facts_before = copied.facts;
      }
      break;
    }
    if (read == kReadsOfAChangingFile) {
      return std::unexpected(failure(
          CopyStage::Checking,
          "the file changed while it was being backed up (it was read " + std::to_string(read) +
              " times and changed during each read), so no copy of it was kept: a copy made "
              "while a file is being written can hold parts of two versions. The destination "
              "still holds what it held before, and the next backup will try this file "
              "again."));
    }
  }
  copied.stored = relative_text(staged_target, backup_folder);
  copied.unverifiable = settings.verify_after_backup && compress && !encrypt;

  CopyCheck check;
  if (facts_before && encrypt) {
    auto content_hash = read_back_copy(staged->temp(), *settings.key, binding, compress);
    if (!content_hash) {
      check.kind = CopyCheck::Kind::ReadBackFailed;
      check.read_back_error = std::move(content_hash.error());
    } else {
      check = verify_copy_against_source(source, facts_before, *content_hash, true);
    }
  } else {
    check =
        verify_copy_against_source(source, facts_before, copied.blake3, facts_before.has_value());
  }
  copied.source_blake3 = check.source_hash;
  copied.verified = check.kind == CopyCheck::Kind::Verified;
  if (check.kind == CopyCheck::Kind::Mismatch) {
    return std::unexpected(failure(
        CopyStage::Checking,
        "the copy did not match the original (" + std::to_string(copied.bytes_read) +
            " bytes read, checksums differ), so it was discarded rather than put in place. The "
            "destination still holds what it held before, and every backup from now on will try "
            "this file again until one of them matches. If it keeps happening, the drive is "
            "failing."));
  }
  if (check.kind == CopyCheck::Kind::ReadBackFailed) {
    return std::unexpected(failure(
        CopyStage::Checking,
        "the encrypted copy was written and then could not be decrypted back into the original, "
        "so it was discarded rather than put in place. The destination still holds what it held "
        "before, and every backup from now on will try this file again. A copy that will not "
        "open is not a backup of anything, so if this keeps happening, check that this backup "
        "folder's encryption key is the one TuckVault is unlocked with before trusting anything "
        "else on the drive. The reason given was: " +
            check.read_back_error));
  }

  return StagedFile{std::move(*staged), std::move(staged_target), std::move(binding),
                    std::move(copied)};
}

std::expected<CopiedFile, CopyFailure> place_copy(StagedFile file, const fs::path& backup_folder,
                                                  const CopySettings& settings) {
  CopiedFile& copied = file.copied;
  std::optional<fs::path> moved_away;
  if (settings.keep_replaced && !file.nothing_to_keep) {
    auto kept = preserve_replaced(file.staged_target, backup_folder);
    if (!kept) return std::unexpected(std::move(kept.error()));
    moved_away = std::move(*kept);
  }

  if (settings.add_only) {
    auto blob = store::store_staged_as_blob(std::move(file.staged), backup_folder,
                                            settings.verify_after_backup, file.present_blob);
    if (!blob) return std::unexpected(failure(CopyStage::Placing, blob.error().text()));
    auto path = store::blob_path(backup_folder, blob->hash);
    std::optional<std::string> stored = path ? relative_text(*path, backup_folder) : std::nullopt;
    if (!stored) {
      return std::unexpected(
          failure(CopyStage::Placing, blob->hash + " is not an address this store can hold"));
    }
    copied.stored = std::move(stored);
  } else if (auto placed = store::commit_staged_copy(std::move(file.staged), false); !placed) {
    // Not flushed on its own, read back or not: a flush per copy is a flush of the drive per
    // file, and the run flushes the drive once, before its record names any copy. The read-back
    // has compared the copy with the source by then, and a copy a power cut takes before that
    // flush is named by no record, so the next run copies its file again.
    // A copy renamed into the store goes back to its name: nothing is lost, and the next run
    // copies the file again.
    if (moved_away) store::return_moved_copy(*moved_away, file.staged_target);
    return std::unexpected(failure(CopyStage::Placing, placed.error().text()));
  }
  copied.bound_to_stored =
      copied.enc && copied.stored && store::with_forward_slashes(*copied.stored) == file.binding;
  return std::move(copied);
}

bool refuses_as_locked(const std::error_code& reading_error) {
  return reading_error == std::errc::permission_denied ||
         reading_error == std::errc::operation_not_permitted;
}

CopyOutcome classify_copy_outcome(RunTally& tally,
                                  const std::expected<CopiedFile, CopyFailure>& result,
                                  const fs::path& source) {
  if (result) {
    ++tally.files_copied;
    tally.bytes_copied += result->bytes_read;
    return {CopyOutcome::Kind::Copied, {}};
  }
  const CopyFailure& f = result.error();
  if (f.stage == CopyStage::Writing && f.source_error) {
    // The source failed where it was opened or read (a failing stick, a share that dropped):
    // nothing is wrong with the backup. Not counted here: the run names it as not backed up.
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return {CopyOutcome::Kind::SkippedVanished, {}};
    return {CopyOutcome::Kind::SkippedLocked, f.source_error->message()};
  }
  if (f.stage == CopyStage::Writing) {
    // A failure no layer placed: the source is asked again for its error number, so that a
    // file another program holds, or one this user may not read, is passed over, while a
    // backup folder that refuses writing stays an error. Neither is counted here.
    auto opened = util::open_regular_for_reading(source);
    if (!opened && refuses_as_locked(opened.error()))
      return {CopyOutcome::Kind::SkippedLocked, opened.error().message()};
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return {CopyOutcome::Kind::SkippedVanished, {}};
  }
  ++tally.errors;
  return {CopyOutcome::Kind::Failed, f.message};
}

store::ManifestEntry entry_for_copied_file(const std::optional<store::ManifestEntry>& facts_after,
                                           const CopiedFile& copied) {
  store::ManifestEntry e = facts_after.value_or(store::ManifestEntry{});
  if (copied.facts) {
    e.size = copied.facts->size;
    e.mtime = copied.facts->mtime;
  }
  e.source_blake3 = copied.source_blake3;
  e.blake3 = copied.blake3;
  e.stored = copied.stored;
  e.stored_size = copied.stored_size;
  e.enc = copied.enc;
  e.bound_to_stored = copied.bound_to_stored;
  e.recheck = copied.recheck;
  return e;
}

std::optional<store::ManifestEntry> entry_for_unchanged_file(
    std::string_view stored_name, const std::optional<store::ManifestEntry>& facts,
    const std::optional<store::FileHash>& copy) {
  if (!facts) return std::nullopt;
  store::ManifestEntry e = *facts;
  e.stored = std::string(stored_name);
  if (copy) {
    e.blake3 = copy->hash;
    e.stored_size = copy->size;
  }
  return e;
}

store::ManifestEntry entry_for_reread_file(const store::ManifestEntry* previous,
                                           const std::optional<store::ManifestEntry>& facts,
                                           const std::optional<std::string>& stored_name,
                                           const std::optional<std::string>& source_hash) {
  store::ManifestEntry e = previous ? *previous : facts.value_or(store::ManifestEntry{});
  if (facts && facts->unix_) e.unix_ = facts->unix_;
  if (stored_name) e.stored = stored_name;
  if (source_hash) e.source_blake3 = source_hash;
  return e;
}

bool reread_entry_is_previous(const store::ManifestEntry& previous,
                              const std::optional<store::ManifestEntry>& facts,
                              const std::optional<std::string>& stored_name,
                              const std::optional<std::string>& source_hash) {
  return (!facts || !facts->unix_ || facts->unix_ == previous.unix_) &&
         (!stored_name || stored_name == previous.stored) &&
         (!source_hash || source_hash == previous.source_blake3);
}

}  // namespace tuckvault::backup
