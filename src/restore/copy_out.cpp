#include "restore/copy_out.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/streams.hpp"
#include "crypto/streams_ahead.hpp"
#include "restore/targets.hpp"
#include "state/logging.hpp"
#include "store/hashing.hpp"
#include "store/paths.hpp"
#include "store/staging.hpp"
#include "util/posix.hpp"

namespace tuckvault::restore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoKey =
    "This file is encrypted and TuckVault is not holding the key for this backup, so it was not "
    "restored and nothing was written in its place. Unlock this backup's encryption key and start "
    "the restore again.";

// Reads of a copy that is not encrypted; an encrypted one is read a block at a time.
constexpr std::size_t kCopyReadSize = std::size_t{256} << 10;
// The buffer the small reads of a copy go through (an encrypted copy's header): large enough
// that a small file's copy comes in one read, with its header.
constexpr std::size_t kSmallReadBuffer = std::size_t{32} << 10;

// A zstd frame header is at most 18 bytes: enough to read the content size a frame declares.
constexpr std::size_t kFrameHeaderMax = 18;

// How many names a copy-out tries for its staged file when sweeps of other restores keep taking
// the file away the moment it is made.
constexpr int kStagedNameTries = 3;

constexpr std::string_view kCopyOutModule = "restore";

// A staged file being written: the descriptor it is written through, and another one of the same
// open file that keeps its lock after the first is closed, until the file is put in place or
// deleted.
struct StagedFile {
  util::UniqueFd fd;
  util::UniqueFd lock;
};

struct StagedFileError {
  std::string text;
  bool swept = false;  // a sweep took the file away as it was made: another name may be tried
};

// Creates the staged file itself, exclusively: its name is random, and in a shared folder a file
// already standing at it is not ours to write into. A private file gets its mode set explicitly,
// since the umask could only take bits away from what open() asks for.
//
// The file is locked at once. A sweep that found it between its creation and its lock has
// deleted it (sweep_abandoned_staged_copies): the sweeper then still holds it, or it has no name
// left once the lock is had, and the copy-out takes another name. Where the filesystem keeps no
// locks the file stays unlocked, and a sweep goes by its age instead.
std::expected<StagedFile, StagedFileError> create_staged_file(const fs::path& temp,
                                                              bool private_file) {
  const mode_t mode = private_file ? 0600 : 0666;
  int raw;
  do raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(StagedFileError{util::os_error_text(errno)});
  StagedFile file{util::UniqueFd(raw), {}};
  if (private_file && ::fchmod(file.fd.get(), 0600) != 0)
    return std::unexpected(StagedFileError{util::os_error_text(errno)});
  const auto swept = [] {
    return std::unexpected(
        StagedFileError{"another program deleted it as soon as it was made", true});
  };
  if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return swept();
    return file;
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) == 0 && st.st_nlink == 0) return swept();
  file.lock = util::UniqueFd(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!file.lock.valid()) return std::unexpected(StagedFileError{util::os_error_text(errno)});
  return file;
}

// Whether a copy-out still holds the staged file at `path`. When none does, `taken` keeps the
// file's lock, so that no copy-out can go on with the file until it is deleted.
enum class StagedLock { taken, held, unknown };

StagedLock try_staged_lock(const fs::path& path, util::UniqueFd& taken) {
  int raw;
  do raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) return StagedLock::unknown;  // unreadable to us: its age decides
  util::UniqueFd fd(raw);
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? StagedLock::held : StagedLock::unknown;
  taken = std::move(fd);
  return StagedLock::taken;
}

// The stored copy as it is read, every byte of it fed to the hash that the record's is compared
// with, so checking a copy costs no second reading of it. A large copy is read (and hashed) on a
// thread of its own, ahead of its decoding.
class HashedCopy final : public crypto::Reader {
 public:
  HashedCopy(util::UniqueFd fd, bool read_ahead) : file_(fd.release(), kSmallReadBuffer) {
    if (read_ahead)
      ahead_.emplace(file_, [this](std::span<const std::uint8_t> chunk) {
        hash_.update(std::as_bytes(chunk));
      });
  }

  std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override {
    if (ended_) return 0;
    auto n = ahead_ ? ahead_->read(out) : file_.read(out);
    if (n && !ahead_) hash_.update(std::as_bytes(out.first(*n)));
    if (n && *n == 0 && !out.empty()) ended_ = true;
    return n;
  }

  // Reads what the decoder left unread (nothing, for a copy that is what it should be), so the
  // hash covers the whole copy. A copy already read to its end is not asked again.
  std::expected<void, util::Error> read_rest() {
    if (ended_) return {};
    std::vector<std::uint8_t> buffer(crypto::kFileBufferSize);
    for (;;) {
      auto n = crypto::read_full(*this, buffer);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return {};
    }
  }

  // Whole once read_rest() has succeeded: the reading thread has hashed the last chunk before
  // the end reaches the reader.
  std::string hex() const { return hash_.hex(); }

 private:
  crypto::FileReader file_;
  store::Blake3 hash_;
  std::optional<crypto::ReadAhead> ahead_;  // after what it reads and hashes: dropped first
  bool ended_ = false;
};

// Passes writes on to a file and remembers whether the file refused one, so that a failure behind
// the decoder can be told from a stream the decoder refused, and how much it took: the restored
// file's length.
// A large file is written on a thread of its own, behind its decoding.
class WatchedWriter final : public crypto::Writer {
 public:
  WatchedWriter(crypto::FileWriter file, bool write_behind) : file_(std::move(file)) {
    if (write_behind) behind_.emplace(file_);
  }
  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    auto written = watch(to().write(data));
    if (written) length_ += data.size();
    return written;
  }
  std::expected<void, util::Error> flush() override { return watch(to().flush()); }
  bool failed() const { return failed_; }
  std::uint64_t length() const { return length_; }
  util::UniqueFd release() noexcept {
    behind_.reset();
    return file_.release();
  }

 private:
  crypto::Writer& to() { return behind_ ? static_cast<crypto::Writer&>(*behind_) : file_; }
  std::expected<void, util::Error> watch(std::expected<void, util::Error> r) {
    if (!r) failed_ = true;
    return r;
  }
  crypto::FileWriter file_;
  std::optional<crypto::WriteBehind> behind_;  // after the file it writes to: dropped first
  bool failed_ = false;
  std::uint64_t length_ = 0;
};

// Passes writes on to a writer it does not own.
class WriteTo final : public crypto::Writer {
 public:
  explicit WriteTo(crypto::Writer& to) : to_(to) {}
  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    return to_.write(data);
  }
  std::expected<void, util::Error> flush() override { return to_.flush(); }

 private:
  crypto::Writer& to_;
};

// Sends the stream on as it is or into the decoder, as its first bytes decide.
class FirstBytesDecide final : public crypto::Writer {
 public:
  using IsZstd = std::function<bool(std::span<const std::uint8_t> head)>;
  FirstBytesDecide(crypto::Writer& as_is, crypto::Writer& decoder, IsZstd is_zstd)
      : as_is_(as_is), decoder_(decoder), is_zstd_(std::move(is_zstd)) {}

  std::expected<void, util::Error> write(std::span<const std::uint8_t> data) override {
    if (!chosen_) {
      const std::size_t take = std::min(data.size(), kFrameHeaderMax - head_.size());
      head_.insert(head_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
      if (head_.size() < kFrameHeaderMax) return {};
      if (auto chosen = choose(); !chosen) return chosen;
    }
    return chosen_->write(data);
  }

  std::expected<void, util::Error> flush() override {
    if (!chosen_) {
      if (auto chosen = choose(); !chosen) return chosen;
    }
    return chosen_->flush();
  }

  bool decoded() const { return chosen_ == &decoder_; }

 private:
  std::expected<void, util::Error> choose() {
    chosen_ = is_zstd_(head_) ? &decoder_ : &as_is_;
    return chosen_->write(head_);
  }

  crypto::Writer& as_is_;
  crypto::Writer& decoder_;
  IsZstd is_zstd_;
  std::vector<std::uint8_t> head_;
  crypto::Writer* chosen_ = nullptr;
};

// The length of a copy of `size` bytes in the encrypted-file format: the header, the bytes, and
// a tag per block (an empty file is one empty block).
std::uint64_t container_length(std::uint64_t size) {
  const std::uint64_t blocks =
      std::max<std::uint64_t>(1, (size + crypto::BLOCK_SIZE - 1) / crypto::BLOCK_SIZE);
  return crypto::ENCRYPTED_HEADER_LEN + size + crypto::TAG_LEN * blocks;
}

// Whether a blob whose name says nothing of its packing is the zstd stream of the file: it opens
// with a zstd frame, and it is not the file's own bytes, which a frame declaring the recorded
// size as its content, or a copy of another length than the file's, rules out. (The backup
// pledges the file's size to the frame it compresses it into.)
bool blob_is_zstd(std::span<const std::uint8_t> head, std::uint64_t recorded_size,
                  bool file_length) {
  // ZSTD_MAGICNUMBER as a frame writes it, least significant byte first.
  constexpr std::uint8_t kMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
  if (head.size() < sizeof kMagic || std::memcmp(head.data(), kMagic, sizeof kMagic) != 0)
    return false;
  const unsigned long long declared = ZSTD_getFrameContentSize(head.data(), head.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return false;
  return declared == recorded_size || !file_length;
}

std::expected<void, std::string> make_parent_folder(const fs::path& destination) {
  if (!destination.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create directory: " + ec.message());
  return {};
}

CopyOutError full(std::string text) { return {std::move(text), false}; }
CopyOutError bare(std::string text) { return {std::move(text), true}; }

// One copy-out, from the opened copy to the staged file ready to be put in place.
class CopyOut {
 public:
  CopyOut(const StoredCopy& copy, const crypto::Key32* key, const CopyOutOptions& options)
      : copy_(copy), key_(key), options_(options) {}

  // Reads the copy into the staged file (under another name when a sweep takes the first away);
  // gives whether it was decoded.
  std::expected<bool, CopyOutError> write(store::StagedCopy& staged, const fs::path& destination);
  util::UniqueFd take_lock() { return std::move(lock_); }
  bool owner_given() const { return owner_given_; }

 private:
  using Decoded = std::function<bool()>;

  bool encrypted() const { return copy_.form.encrypted; }
  // Whether the copy is large enough that its reading, decoding and writing are worth a thread
  // each. Known once the copy is open.
  bool overlapped() const {
    return static_cast<std::uint64_t>(stored_.st_size) >= options_.overlapped_from;
  }
  std::string source() const { return copy_.path.string(); }

  CopyOutError open_failed(const std::string& error) const;
  CopyOutError write_failed(const fs::path& temp, const std::string& error, bool decoded) const;
  CopyOutError read_failed(const std::string& error, bool decoded) const;
  std::expected<void, CopyOutError> pump(HashedCopy& in, crypto::Writer& sink,
                                         const WatchedWriter& file, const Decoded& decoded) const;
  std::expected<bool, CopyOutError> decode_into(HashedCopy& in, util::UniqueFd& staged);
  std::expected<void, CopyOutError> check_and_stamp(HashedCopy& in, util::UniqueFd& staged,
                                                    bool decoded, const fs::path& temp);
  bool takes_given_time() const;
  // The file is its owner's alone until it is complete.
  bool writes_private() const {
    return options_.access == FileAccess::owner_only || options_.meta.has_value();
  }

  const StoredCopy& copy_;
  const crypto::Key32* key_;
  const CopyOutOptions& options_;
  struct stat stored_ {};
  std::uint64_t length_ = 0;  // of the file written
  util::UniqueFd lock_;       // the staged file's lock
  bool owner_given_ = true;
};

CopyOutError CopyOut::open_failed(const std::string& error) const {
  if (encrypted()) return full("Failed to read " + source() + ": " + error);
  if (copy_.form.compressed) return full("Failed to read compressed file: " + error);
  return bare(error);
}

CopyOutError CopyOut::write_failed(const fs::path& temp, const std::string& error,
                                   bool decoded) const {
  if (encrypted()) return full("Failed to write " + temp.string() + ": " + error);
  if (decoded) return full("Failed to write decompressed file: " + error);
  return bare(error);
}

CopyOutError CopyOut::read_failed(const std::string& error, bool decoded) const {
  if (encrypted()) return full("Could not restore " + source() + ": " + error);
  if (decoded) return full("Failed to read compressed file: " + error);
  return bare(error);
}

// A copy that is not encrypted, fed to the sink in large reads. What a failure is called depends
// on what the sink turned out to be, which a blob of unnamed packing settles on its first bytes.
std::expected<void, CopyOutError> CopyOut::pump(HashedCopy& in, crypto::Writer& sink,
                                                const WatchedWriter& file,
                                                const Decoded& decoded) const {
  auto sink_failed = [&](const util::Error& e) {
    if (!decoded()) return bare(e.message);
    return full((file.failed() ? "Failed to write decompressed file: " : "Decompression failed: ") +
                e.message);
  };
  std::vector<std::uint8_t> buffer(kCopyReadSize);
  for (;;) {
    auto n = crypto::read_full(in, buffer);
    if (!n) return std::unexpected(read_failed(n.error().message, decoded()));
    if (*n == 0) break;
    if (auto w = sink.write(std::span(buffer).first(*n)); !w)
      return std::unexpected(sink_failed(w.error()));
  }
  if (auto f = sink.flush(); !f) return std::unexpected(sink_failed(f.error()));
  return {};
}

// The writers between the copy and the staged file: the file itself, a decoder in front of it
// when the copy is or may be a zstd stream, and for a blob of unnamed packing the choice between
// the two made on its first bytes.
std::expected<bool, CopyOutError> CopyOut::decode_into(HashedCopy& in, util::UniqueFd& staged) {
  // The writer borrows the staged file's descriptor and hands it back once everything is written,
  // for the file's times and the close that reports a late write error.
  WatchedWriter file{crypto::FileWriter(staged.release()), overlapped()};

  std::optional<crypto::ZstdDecompressWriter> decoder;
  if (copy_.form.compressed || copy_.form.packing_unnamed) {
    auto started = crypto::ZstdDecompressWriter::start(std::make_unique<WriteTo>(file));
    if (!started) {
      if (encrypted())
        return std::unexpected(
            full("Could not start decompressing " + source() + ": " + started.error().message));
      return std::unexpected(full("Decompression failed: " + started.error().message));
    }
    decoder.emplace(std::move(*started));
  }
  std::optional<FirstBytesDecide> chooser;
  crypto::Writer* sink = &file;
  if (copy_.form.compressed) {
    sink = &*decoder;
  } else if (copy_.form.packing_unnamed) {
    const std::uint64_t size = copy_.size.value_or(0);
    const auto length = static_cast<std::uint64_t>(stored_.st_size);
    const bool file_length = length == (encrypted() ? container_length(size) : size);
    sink = &chooser.emplace(file, *decoder, [size, file_length](auto head) {
      return blob_is_zstd(head, size, file_length);
    });
  }
  const Decoded decoded = [&] { return copy_.form.compressed || (chooser && chooser->decoded()); };

  if (encrypted()) {
    auto done = crypto::decrypt_stream(crypto::BLOCK_SIZE, in, *sink, *key_, copy_.binding);
    if (!done)
      return std::unexpected(
          full("Could not restore " + source() + ": " + crypto::crypt_error_text(done.error())));
  } else if (auto done = pump(in, *sink, file, decoded); !done) {
    return std::unexpected(std::move(done.error()));
  }
  length_ = file.length();
  staged = file.release();
  return decoded();
}

bool CopyOut::takes_given_time() const {
  if (!options_.mtime) return false;
  return !options_.mtime_if_recorded_size || length_ == copy_.size;
}

std::expected<void, CopyOutError> CopyOut::check_and_stamp(HashedCopy& in, util::UniqueFd& staged,
                                                           bool decoded, const fs::path& temp) {
  if (auto rest = in.read_rest(); !rest)
    return std::unexpected(read_failed(rest.error().message, decoded));
  if (copy_.blake3 && in.hex() != *copy_.blake3)
    return std::unexpected(full(
        "The copy at " + source() +
        " is not what was stored there: its bytes no longer match the checksum recorded when it "
        "was written, so it was not restored and nothing was written in its place."));
  if (options_.access == FileAccess::usual) {
    if (options_.meta)
      owner_given_ = give_recorded_meta(staged.get(), *options_.meta);
    else if (!encrypted() && !decoded)  // a plain copy keeps the stored copy's permission bits
      (void)::fchmod(staged.get(), stored_.st_mode & 07777);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, stored_.st_mtim};
  if (takes_given_time()) times[1] = {static_cast<time_t>(*options_.mtime), 0};
  // A time that cannot be set leaves a file whose bytes are right; it is not a failed restore.
  (void)::futimens(staged.get(), times);
  // Some network file systems report a failed write only when the file is closed.
  if (int err = staged.close(); err != 0)
    return std::unexpected(write_failed(temp, util::os_error_text(err), decoded));
  return {};
}

std::expected<bool, CopyOutError> CopyOut::write(store::StagedCopy& staged,
                                                 const fs::path& destination) {
  // A link at the copy, or a pipe or a device, is never read: what it leads to is not the backup.
  auto opened =
      util::open_regular_for_reading(copy_.path, {.no_follow = true, .stat_out = &stored_});
  if (!opened) return std::unexpected(open_failed(opened.error().message()));
  auto file = create_staged_file(staged.temp(), writes_private());
  for (int tries = 1; !file && file.error().swept && tries < kStagedNameTries; ++tries) {
    auto renamed = store::create_staged_copy(destination);
    if (!renamed) break;
    staged = std::move(*renamed);  // the name taken away is dropped with its StagedCopy
    file = create_staged_file(staged.temp(), writes_private());
  }
  if (!file)
    return std::unexpected(write_failed(staged.temp(), file.error().text, copy_.form.compressed));
  lock_ = std::move(file->lock);
  HashedCopy in(std::move(*opened), overlapped());
  auto decoded = decode_into(in, file->fd);
  if (!decoded) return decoded;
  if (auto checked = check_and_stamp(in, file->fd, *decoded, staged.temp()); !checked)
    return std::unexpected(std::move(checked.error()));
  return decoded;
}

}  // namespace

StoredForm stored_form_of(std::string_view path, const store::ManifestEntry& entry) {
  const std::string_view stored = entry.stored ? std::string_view(*entry.stored) : path;
  std::string_view rest;
  if (stored.size() >= path.size() && stored.substr(0, path.size()) == path)
    rest = stored.substr(path.size());
  StoredForm form;
  form.encrypted = entry.enc.has_value() || rest.ends_with(".enc");
  std::string_view inner = rest;
  if (inner.ends_with(".enc")) inner.remove_suffix(4);
  form.compressed = inner.ends_with(".zst");
  return form;
}

std::string binding_of(std::string_view path, const store::ManifestEntry& entry) {
  if (entry.bound_to_stored && entry.stored) return store::to_record_form(*entry.stored);
  return std::string(path);
}

std::expected<PreparedCopy, CopyOutError> prepare_stored_file(const StoredCopy& copy,
                                                              const fs::path& destination,
                                                              const crypto::Key32* key,
                                                              const CopyOutOptions& options) {
  if (!options.folder_made) {
    if (auto made = make_parent_folder(destination); !made)
      return std::unexpected(full(std::move(made.error())));
  }
  auto staged = store::create_staged_copy(destination);
  if (!staged) return std::unexpected(full(staged.error().text()));
  // Whatever returns before the commit drops `staged`, which deletes the staged file.
  if (copy.form.encrypted && !key) return std::unexpected(full(std::string(kNoKey)));
  CopyOut out(copy, key, options);
  auto decoded = out.write(*staged, destination);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return PreparedCopy(std::move(*staged), out.take_lock(), *decoded, out.owner_given());
}

std::expected<bool, CopyOutError> commit_prepared_copy(PreparedCopy prepared) {
  const bool decoded = prepared.decoded();
  if (auto done = store::commit_staged_copy(std::move(prepared.staged_), /*sync=*/false); !done)
    return std::unexpected(full(done.error().text()));
  return decoded;
}

std::uint64_t sweep_abandoned_staged_copies(const fs::path& folder, store::Clock::time_point now) {
  std::uint64_t removed = 0;
  std::vector<store::StagedLeftover> unlockable;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code type_ec;
    if (!store::is_staged_name(path.filename().native()) ||
        it->symlink_status(type_ec).type() != fs::file_type::regular)
      continue;
    util::UniqueFd lock;
    switch (try_staged_lock(path, lock)) {
      case StagedLock::taken:
        // Deleted while the lock is held, which is what a copy-out that made the file a moment
        // ago looks at once it has the lock.
        if (store::remove_staged_file(path)) {
          ++removed;
          state::log::info(kCopyOutModule, "Removed a staged copy an earlier restore left behind",
                           {{"path", path}});
        }
        break;
      case StagedLock::held:
        break;
      case StagedLock::unknown:
        unlockable.push_back({path, store::staged_file_time(path)});
        break;
    }
  }
  return removed + store::sweep_staged_leftovers(unlockable, now);
}

std::expected<bool, CopyOutError> restore_stored_file(const StoredCopy& copy,
                                                      const fs::path& destination,
                                                      const crypto::Key32* key,
                                                      const CopyOutOptions& options) {
  auto prepared = prepare_stored_file(copy, destination, key, options);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return commit_prepared_copy(std::move(*prepared));
}

}  // namespace tuckvault::restore
