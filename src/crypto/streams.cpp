#include "crypto/streams.hpp"

// For zstd's custom allocator (ZSTD_customMem, ZSTD_createCCtx_advanced); zstd.h adds that part
// when included again with this defined.
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <zstd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/posix.hpp"

namespace tuckvault::crypto {

std::expected<std::size_t, util::Error> read_full(Reader& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = source.read(out.subspan(done));
    if (!n) {
      if (n.error().os_error == EINTR) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

namespace {
std::expected<std::size_t, util::Error> read_some(int fd, std::span<std::uint8_t> out) {
  ssize_t n = ::read(fd, out.data(), out.size());
  if (n < 0) return std::unexpected(util::Error::from_errno(errno));
  return static_cast<std::size_t>(n);
}

std::expected<void, util::Error> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = util::write_fd(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::from_errno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

// ---- files

std::expected<FileReader, util::Error> FileReader::open(const std::filesystem::path& path,
                                                        std::size_t buffer_size) {
  auto fd = util::open_regular_for_reading(path);
  if (!fd) return std::unexpected(util::Error::from_error_code(fd.error()));
  return FileReader(fd->release(), buffer_size);
}

FileReader::FileReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(buffer_size) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::move(other.fd_)), buf_(std::move(other.buf_)), pos_(other.pos_), len_(other.len_) {}

std::expected<std::size_t, util::Error> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ == len_) {
    if (out.size() >= buf_.size()) return read_some(fd_.get(), out);
    auto n = read_some(fd_.get(), buf_);
    if (!n) return n;
    pos_ = 0;
    len_ = *n;
    if (len_ == 0) return 0;
  }
  const std::size_t take = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::expected<FileWriter, util::Error> FileWriter::create(const std::filesystem::path& path,
                                                          std::size_t buffer_size) {
  // Owner only: the stored forms written this way lie in backup folders, on drives others may
  // use; a restore gives its files their recorded modes itself.
  const int fd = util::open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::Error::from_errno(errno));
  return FileWriter(fd, buffer_size);
}

FileWriter::FileWriter(int fd, std::size_t buffer_size) : fd_(fd), capacity_(buffer_size) {
  buf_.reserve(capacity_);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::move(other.fd_)), capacity_(other.capacity_), buf_(std::move(other.buf_)) {}

std::expected<void, util::Error> FileWriter::write(std::span<const std::uint8_t> data) {
  if (buf_.size() + data.size() > capacity_ && !buf_.empty()) {
    auto ok = write_all(fd_.get(), buf_);
    buf_.clear();
    if (!ok) return ok;
  }
  if (data.size() >= capacity_) return write_all(fd_.get(), data);
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, util::Error> FileWriter::flush() {
  auto ok = write_all(fd_.get(), buf_);
  buf_.clear();
  return ok;
}

std::expected<void, util::Error> FileWriter::close() {
  auto flushed = flush();
  // Closed whatever the flush said; after a close that fails with EINTR the descriptor is gone
  // on Linux, and nothing was reported.
  const int err = fd_.close();
  if (!flushed) return flushed;
  if (err != 0 && err != EINTR) return std::unexpected(util::Error::from_errno(err));
  return {};
}

// ---- memory and hasher

std::expected<std::size_t, util::Error> MemoryReader::read(std::span<std::uint8_t> out) {
  const std::size_t take = std::min(out.size(), bytes_.size());
  if (take > 0) std::memcpy(out.data(), bytes_.data(), take);
  bytes_ = bytes_.subspan(take);
  return take;
}

std::expected<void, util::Error> VectorWriter::write(std::span<const std::uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, util::Error> Blake3Writer::write(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&hasher_, data.data(), data.size());
  return {};
}

// ---- zstd

namespace {
// zstd refuses bytes that are not a frame it can read: the data is at fault, not the disk.
util::Error zstd_error(std::size_t code) {
  return util::make_error(util::ErrorCode::corrupt, ZSTD_getErrorName(code));
}

// The memory of one compression context's workspace, kept while the context lives. zstd sizes
// the workspace to each input and allocates it afresh whenever an input needs more, or once it
// has been over three times too large for a hundred-odd inputs in a row; on a tree that mixes
// files of a few KiB with libraries of megabytes, every new workspace was faulted in and zeroed
// page by page (four to six page faults a file, a third of a compressed backup's time). The
// largest block it asked for is kept and lent again for every later request it can hold. With
// zstd's own workers the requests come from their threads too.
struct WorkspaceBlock {
  std::mutex mutex;
  void* block = nullptr;
  std::size_t capacity = 0;
  bool lent = false;
};

// Smaller requests (the context's own object) go to the allocator as they are.
constexpr std::size_t kKeepFrom = 64 * 1024;

void* workspace_alloc(void* opaque, std::size_t size) {
  auto& w = *static_cast<WorkspaceBlock*>(opaque);
  if (size < kKeepFrom) return std::malloc(size);
  std::lock_guard lock(w.mutex);
  if (w.lent) return std::malloc(size);
  if (w.capacity < size) {
    std::free(w.block);
    w.block = std::malloc(size);
    w.capacity = w.block ? size : 0;
    if (!w.block) return nullptr;
  }
  w.lent = true;
  return w.block;
}

void workspace_free(void* opaque, void* address) {
  auto& w = *static_cast<WorkspaceBlock*>(opaque);
  {
    std::lock_guard lock(w.mutex);
    if (address && address == w.block) {
      w.lent = false;
      return;
    }
  }
  std::free(address);
}
}  // namespace

struct ZstdCompressReader::Compressor {
  Compressor() : cctx(ZSTD_createCCtx_advanced({workspace_alloc, workspace_free, &workspace})) {}
  ~Compressor() {
    ZSTD_freeCCtx(cctx);
    std::free(workspace.block);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  WorkspaceBlock workspace;  // before the context, which allocates from it
  ZSTD_CCtx* cctx = nullptr;
  std::vector<std::uint8_t> in;
  bool used_workers = false;
};

namespace {

// Compressors not in use, kept for the next reader. It holds at most as many as were ever in use
// at once, which is the number of threads compressing.
class CompressorPool {
 public:
  using Compressor = ZstdCompressReader::Compressor;

  Compressor* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Compressor* c = idle_.back().release();
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Compressor>();
    c->in.resize(ZSTD_CStreamInSize());
    return c.release();
  }

  void give_back(Compressor* c) {
    std::unique_ptr<Compressor> owned(c);
    // A context left in any state is made fresh again; one that cannot be is not kept. Nor is
    // one that ran workers: it keeps their threads and job buffers (tens of MB) after a reset,
    // and a large file is rare enough to pay for a context of its own.
    if (!c->cctx || c->used_workers ||
        ZSTD_isError(ZSTD_CCtx_reset(c->cctx, ZSTD_reset_session_and_parameters)))
      return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(owned));
  }

  void release_idle() {
    std::vector<std::unique_ptr<Compressor>> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Compressor>> idle_;
};

// Never destroyed: a reader may still be handing its compressor back while the process exits.
CompressorPool& compressor_pool() {
  static CompressorPool* pool = new CompressorPool;
  return *pool;
}

}  // namespace

void ZstdCompressReader::GiveBack::operator()(Compressor* c) const {
  compressor_pool().give_back(c);
}

ZstdCompressReader::ZstdCompressReader(std::unique_ptr<Reader> inner, int level,
                                       std::optional<std::uint64_t> pledged_size, int workers)
    : inner_(std::move(inner)), compressor_(compressor_pool().take()) {
  ZSTD_CCtx* cctx = compressor_->cctx;
  if (!cctx) return;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  // The frame ends with a checksum of its content, so that any decoder (ours, or the zstd
  // program) notices a damaged copy instead of handing back wrong bytes. Frames written before
  // have none, and decoders take both.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  if (workers > 0) {
    // A zstd built without threads refuses this and compresses on the caller's thread. Jobs of
    // 2 MiB instead of zstd's default keep what the workers hold in memory to about 10 MB each,
    // at the cost of a few per cent of speed.
    compressor_->used_workers = true;
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, workers);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_jobSize, 2 << 20);
  }
  if (pledged_size) ZSTD_CCtx_setPledgedSrcSize(cctx, *pledged_size);
}

ZstdCompressReader::ZstdCompressReader(ZstdCompressReader&& other) noexcept
    : inner_(std::move(other.inner_)),
      compressor_(std::move(other.compressor_)),
      in_pos_(other.in_pos_),
      in_len_(other.in_len_),
      inner_done_(other.inner_done_),
      frame_done_(other.frame_done_) {}

ZstdCompressReader::~ZstdCompressReader() = default;

std::expected<std::size_t, util::Error> ZstdCompressReader::read(std::span<std::uint8_t> out) {
  ZSTD_CCtx* cctx = compressor_ ? compressor_->cctx : nullptr;
  if (!cctx)
    return std::unexpected(
        util::make_error(util::ErrorCode::io, "zstd could not set up a compression context"));
  std::vector<std::uint8_t>& chunk = compressor_->in;
  if (out.empty()) return 0;
  while (!frame_done_) {
    if (in_pos_ == in_len_ && !inner_done_) {
      // An interrupted read is passed up as it is; read_full repeats it.
      auto n = inner_->read(chunk);
      if (!n) return std::unexpected(std::move(n.error()));
      in_pos_ = 0;
      in_len_ = *n;
      inner_done_ = *n == 0;
    }
    ZSTD_inBuffer in{chunk.data(), in_len_, in_pos_};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t left =
        ZSTD_compressStream2(cctx, &o, &in, inner_done_ ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return std::unexpected(zstd_error(left));
    in_pos_ = in.pos;
    if (inner_done_ && left == 0) frame_done_ = true;
    if (o.pos > 0) return o.pos;
  }
  return 0;
}

namespace {
constexpr std::string_view kNoDecompressionContext =
    "zstd could not set up a decompression context";

// Decompression contexts not in use, kept for the next decoder. A restore decodes one small file
// after another; making a context for each (ZSTD_createDCtx allocates and zeroes over 100 KiB,
// and its window buffer is allocated again on the first frame) cost more than decoding them. The
// pool holds at most as many contexts as were ever in use at once, which is the number of threads
// decoding.
class DecompressorPool {
 public:
  ZSTD_DCtx* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        ZSTD_DCtx* d = idle_.back();
        idle_.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }

  void give_back(ZSTD_DCtx* d) {
    if (!d) return;
    // A context left inside a frame (a failed or cut stream) starts afresh: the session reset
    // drops the frame in progress and keeps the buffers. One that cannot be reset is not kept.
    if (ZSTD_isError(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters))) {
      ZSTD_freeDCtx(d);
      return;
    }
    std::lock_guard lock(mutex_);
    idle_.push_back(d);
  }

  void release_idle() {
    std::vector<ZSTD_DCtx*> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
    for (ZSTD_DCtx* d : idle) ZSTD_freeDCtx(d);
  }

 private:
  std::mutex mutex_;
  std::vector<ZSTD_DCtx*> idle_;
};

// Never destroyed, as the compressor pool.
DecompressorPool& decompressor_pool() {
  static DecompressorPool* pool = new DecompressorPool;
  return *pool;
}
}  // namespace

void release_idle_zstd_contexts() {
  compressor_pool().release_idle();
  decompressor_pool().release_idle();
}

std::expected<ZstdDecompressWriter, util::Error> ZstdDecompressWriter::start(
    std::unique_ptr<Writer> inner, std::size_t output_size) {
  ZstdDecompressWriter decoder(std::move(inner), output_size);
  if (!decoder.dctx_)
    return std::unexpected(
        util::make_error(util::ErrorCode::io, std::string(kNoDecompressionContext)));
  return decoder;
}

ZstdDecompressWriter::ZstdDecompressWriter(std::unique_ptr<Writer> inner, std::size_t output_size)
    : inner_(std::move(inner)), dctx_(decompressor_pool().take()), out_(output_size) {}

ZstdDecompressWriter::ZstdDecompressWriter(ZstdDecompressWriter&& other) noexcept
    : inner_(std::move(other.inner_)),
      dctx_(std::exchange(other.dctx_, nullptr)),
      out_(std::move(other.out_)),
      pending_(other.pending_) {}

ZstdDecompressWriter::~ZstdDecompressWriter() { decompressor_pool().give_back(dctx_); }

std::expected<void, util::Error> ZstdDecompressWriter::pump(ZSTD_inBuffer& in) {
  if (!dctx_)
    return std::unexpected(
        util::make_error(util::ErrorCode::io, std::string(kNoDecompressionContext)));
  // Runs until the input is used up and zstd has no more output ready for it.
  for (;;) {
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    const std::size_t before = in.pos;
    const std::size_t ret = ZSTD_decompressStream(dctx_, &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(zstd_error(ret));
    // A call that neither took input nor gave output only reports zstd waiting for the next
    // frame; it says nothing about the frame that just ended.
    if (o.pos > 0 || in.pos != before) pending_ = ret;
    if (o.pos > 0) {
      if (auto ok = inner_->write({out_.data(), o.pos}); !ok) return ok;
    }
    if (in.pos == in.size && o.pos < o.size) return {};
  }
}

std::expected<void, util::Error> ZstdDecompressWriter::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  return pump(in);
}

std::expected<void, util::Error> ZstdDecompressWriter::flush() {
  if (pending_ != 0)
    return std::unexpected(util::make_error(util::ErrorCode::corrupt,
                                            "the compressed stream ends inside a zstd frame"));
  return inner_->flush();
}

}  // namespace tuckvault::crypto
