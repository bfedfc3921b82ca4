/*
 * Writes and reads encrypted containers by running everything through two streaming loops,
 * encrypt_stream and decrypt_stream; the functions at the end only choose the source and
 * destination. Each loop handles the 37-byte header first, because the file key comes from its
 * salt and the associated data of the blocks from all of it. It then takes one block at a time
 * from fill_block, passes it through BlockCipher in place and writes the result. Block buffers are
 * borrowed from a process-wide list behind a mutex. Failures come back as CryptError values, which
 * crypt_error_text turns into sentences.
 */
#include "crypto/filecrypt.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/hex.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "util/random.hpp"

namespace tuckvault::crypto {

// Block numbers in these sentences count from 0, so damage in the first mebibyte reads "at block
// 0". The version is a std::uint8_t, which fmt prints as a number rather than as a character.
std::string crypt_error_text(const CryptError& e) {
  using K = CryptError::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a Kind is added. The empty string after the switch is reached only by a value outside the
  // enumeration.
  switch (e.kind) {
    case K::NotEncrypted:
      return "This is not a TuckVault encrypted file.";
    case K::RemovedFormat:
      return "This file was written by an encryption format that was removed because files "
             "written with it could not be reliably restored. TuckVault cannot read it.";
    case K::Version:
      return fmt::format(
          "This encrypted file is version {}; this build of TuckVault writes and reads version "
          "{}.",
          e.version_found, FORMAT_VERSION);
    case K::TooShort:
      return "This encrypted file is too short to be complete.";
    case K::OtherKey:
      return fmt::format(
          "This file belongs to a different encrypted backup (it names key {}, and the key held "
          "is {}).",
          e.header_key_id, e.offered_key_id);
    case K::Integrity:
      return fmt::format(
          "This encrypted file failed its integrity check at block {}. It is damaged, "
          "incomplete, or was written with a different key. Nothing from it can be trusted.",
          e.block);
    case K::EmptyBlock:
      return fmt::format(
          "This encrypted file has an empty block at {}, which a file TuckVault wrote never has.",
          e.block);
    case K::TooLarge:
      return "This file is too large for this encryption format.";
    case K::Io:
      return e.io_text;
  }
  return {};
}

std::string CryptError::text() const { return crypt_error_text(*this); }

CryptError crypt_error_from_io(const util::Error& error) { return CryptError::io(error.message); }

// Builds on CryptError::io and then sets the flag, so the sentence is the same as for a read
// failure and only `writing` lets a caller tell which side failed.
CryptError crypt_error_writing(const util::Error& error) {
  CryptError e = CryptError::io(error.message);
  e.writing = true;
  return e;
}

// Without a salt the result depends on the repository key alone, so decrypt_stream can derive it
// again and compare it with the header. A salt or another label here would make existing
// containers look as if they belonged to another key.
KeyId derive_key_id(const Key32& repository_key) {
  KeyId id;
  hkdf_sha256(repository_key.bytes(), {}, labels::KEY_ID, id);
  return id;
}

// Writer and reader must build the same bytes, or no tag verifies. For the binding "a\b" the
// result is the 37 header bytes, 01, 00 00 00 03, then "a/b": 45 bytes in all.
std::vector<std::uint8_t> build_block_aad(
    std::span<const std::uint8_t, ENCRYPTED_HEADER_LEN> header,
    std::optional<std::string_view> binding) {
  std::vector<std::uint8_t> aad(header.begin(), header.end());
  // No binding and an empty binding stay distinct: the first adds the single byte 00, the second
  // adds 01 00 00 00 00.
  if (!binding) {
    aad.push_back(0x00);
    return aad;
  }
  const auto len = static_cast<std::uint32_t>(binding->size());
  aad.push_back(0x01);
  // Most significant byte first, whatever the machine's own order: a length of 300 becomes 00 00
  // 01 2C.
  for (int shift : {24, 16, 8, 0}) aad.push_back(static_cast<std::uint8_t>(len >> shift));
  // The replacement is byte for byte, so the length written before it still holds. It lets a path
  // spelled with either separator open the same container.
  for (char c : *binding) aad.push_back(c == '\\' ? '/' : static_cast<std::uint8_t>(c));
  return aad;
}

namespace {

// The block buffer of one container operation, reused by later ones: a backup seals many small
// files, and zeroing a fresh megabyte for each cost more than sealing it. The buffers not in use
// wait in one process-wide list (at most as many as operations ever ran at once), not per thread,
// so that release_spare_block_buffers can let them go when the work is done; the copy workers'
// threads outlive every run. A buffer is never zeroed: an operation reads only what it filled.
class BlockBuffer {
 public:
  // The buffer taken may be larger than asked for; size_ keeps the requested length, and bytes()
  // shows no more than that.
  explicit BlockBuffer(std::size_t size) : held_(take(size)), size_(size) {}
  ~BlockBuffer() {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    // When the list is full, the buffer is not moved out, and it is freed with this object after
    // the lock is released.
    if (s.idle.size() < kMostSpares) s.idle.push_back(std::move(held_));
  }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  std::span<std::uint8_t> bytes() { return {held_.bytes.get(), size_}; }

  static void release_spares() {
    // Declared before the lock, so it is destroyed after it: the swap is all that happens under
    // the mutex, and the memory is freed once other operations can take the lock again.
    std::vector<Spare> idle;
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    idle.swap(s.idle);
  }

 private:
  // More than any run has operations at once; a bound only against callers of many block sizes.
  static constexpr std::size_t kMostSpares = 64;
  struct Spare {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  struct Spares {
    std::mutex mutex;
    std::vector<Spare> idle;
  };
  // Never destroyed: an operation may still be handing its buffer back while the process exits.
  static Spares& spares() {
    // The pointer is static but the object is never deleted, so no destructor at exit can pull the
    // mutex away from a thread that still uses it.
    static auto* s = new Spares;
    return *s;
  }
  static Spare take(std::size_t size) {
    {
      Spares& s = spares();
      std::lock_guard lock(s.mutex);
      // Searches from the back, where the destructor puts buffers, so the one returned last is
      // tried first. Any capacity that is large enough will do; it need not match.
      auto fits = std::find_if(s.idle.rbegin(), s.idle.rend(),
                               [&](const Spare& spare) { return spare.capacity >= size; });
      if (fits != s.idle.rend()) {
        Spare spare = std::move(*fits);
        // erase needs a forward iterator, and base() of a reverse iterator points one element
        // further on; stepping once before the conversion lands on the element just moved from.
        s.idle.erase(std::next(fits).base());
        return spare;
      }
    }
    // Allocated outside the lock and left uninitialised, so a large allocation does not hold up
    // other operations.
    return Spare{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  }

  Spare held_;
  std::size_t size_;
};

// Magic and version of a header; the key id it names when both are ours.
std::expected<KeyId, CryptError> classify_header(const Header& header) {
  // The magic is compared before the version, since byte 4 is a version only in a container of
  // this format. The older format gets its own answer instead of being called not encrypted.
  if (!std::equal(MAGIC.begin(), MAGIC.end(), header.begin())) {
    if (std::equal(REMOVED_MAGIC.begin(), REMOVED_MAGIC.end(), header.begin()))
      return std::unexpected(CryptError::removed_format());
    return std::unexpected(CryptError::not_encrypted());
  }
  if (header[4] != FORMAT_VERSION) return std::unexpected(CryptError::version(header[4]));
  KeyId id;
  // The key id fills bytes 5 to 20, after four bytes of magic and one of version; the salt follows
  // in bytes 21 to 36.
  std::copy_n(header.begin() + 5, KEY_ID_LEN, id.begin());
  return id;
}

// Block indexes start at 0 in each container, so nonces repeat from one container to the next. GCM
// must not see a nonce twice under one key, and the salt, mixed in here, is what gives each
// container a key of its own.
Key32 derive_file_key(const Key32& repository_key, std::span<const std::uint8_t> salt) {
  Key32 file_key;
  hkdf_sha256(repository_key.bytes(), salt, labels::FILE_KEY, file_key.mutable_bytes());
  return file_key;
}

const EVP_CIPHER* aes_256_gcm() {
  // Fetched once, under the thread-safe initialisation of a local static, and kept for the life of
  // the process. A failed fetch stays null, which BlockCipher checks before use.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// AES-256-GCM under one container's file key. The key schedule lives in the OpenSSL context,
// which wipes it when freed; each block only sets its own nonce.
class BlockCipher {
 public:
  BlockCipher(const Key32& file_key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
    // Sets the key without a nonce. A failure in any part is kept in ok_, because a constructor
    // has no result to return, and then makes run answer false.
    ok_ = ctx_ && aes_256_gcm() &&
          EVP_CipherInit_ex(ctx_, aes_256_gcm(), nullptr, file_key.bytes().data(), nullptr,
                            encrypt ? 1 : 0) == 1;
  }
  ~BlockCipher() { EVP_CIPHER_CTX_free(ctx_); }
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  // Encrypts or decrypts `data` in place. Encrypting writes the tag into `tag`; decrypting
  // checks it and answers false when it does not verify.
  bool run(std::uint64_t index, bool last, std::span<const std::uint8_t> aad,
           std::span<std::uint8_t> data, std::span<std::uint8_t, TAG_LEN> tag) {
    if (!ok_) return false;
    std::uint8_t nonce[12] = {};
    // Bytes 0 to 2 stay zero, 3 to 10 hold the index with the highest byte first, and 11 holds the
    // last-block flag. Index 1 as the last block gives ten 00 bytes, then 01 01. A moved block, or
    // a container cut at a block boundary, therefore meets the wrong nonce and fails its tag.
    for (int i = 0; i < 8; ++i) nonce[3 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    nonce[11] = last ? 0x01 : 0x00;
    int n = 0;
    // Passing null for the cipher and the key keeps the key schedule from the constructor and
    // restarts the context with this nonce.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, encrypt_ ? 1 : 0) != 1)
      return false;
    // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
    // not encrypted. They have to go in before the block's own bytes.
    if (EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    // OpenSSL counts in int: feed very large blocks in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    // Empty data skips the loop, and the tag then covers the associated data alone; this is how an
    // empty source is sealed.
    for (std::size_t off = 0; off < data.size(); off += kPiece) {
      const std::size_t len = std::min(kPiece, data.size() - off);
      if (EVP_CipherUpdate(ctx_, data.data() + off, &n, data.data() + off, static_cast<int>(len)) !=
          1)
        return false;
    }
    // The expected tag must be set before the final call, which does the comparison. By then
    // `data` already holds the decrypted bytes, so a caller must not use them when the answer is
    // false.
    if (!encrypt_ && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) != 1)
      return false;
    if (EVP_CipherFinal_ex(ctx_, nullptr, &n) != 1) return false;
    return !encrypt_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag.data()) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool encrypt_;
  bool ok_ = false;
};

// Fills `block` (after a byte carried over from the previous block, if any) and decides with a
// one-byte look-ahead whether this block is the last; the look-ahead byte is carried on.
struct Filled {
  std::size_t len;
  bool last;
};
// The result tells whether a full block is also the last one, which its nonce needs before
// sealing. A source of exactly 1,048,576 bytes gives one last block; one byte more gives a full
// block that is not last and a second of length 1. An empty source gives length 0 and last.
// `carried` must be the same variable through all calls for one source.
std::expected<Filled, CryptError> fill_block(Reader& source, std::span<std::uint8_t> block,
                                             std::optional<std::uint8_t>& carried) {
  std::size_t len = 0;
  if (carried) {
    block[0] = *carried;
    carried.reset();
    len = 1;
  }
  auto n = read_full(source, block.subspan(len));
  if (!n) return std::unexpected(crypt_error_from_io(n.error()));
  len += *n;
  // A short count means the source has ended, so no look-ahead is needed.
  if (len < block.size()) return Filled{len, true};
  std::uint8_t next;
  auto more = read_full(source, {&next, 1});
  if (!more) return std::unexpected(crypt_error_from_io(more.error()));
  if (*more == 0) return Filled{len, true};
  carried = next;
  return Filled{len, false};
}

}  // namespace

void release_spare_block_buffers() { BlockBuffer::release_spares(); }

// Length is judged before the magic, so any file under 37 bytes is reported as too short, even one
// that was never a container.
std::expected<KeyId, CryptError> read_encrypted_header(const std::filesystem::path& path) {
  auto file = FileReader::open(path, ENCRYPTED_HEADER_LEN);
  if (!file) return std::unexpected(crypt_error_from_io(file.error()));
  Header header;
  auto n = read_full(*file, header);
  if (!n) return std::unexpected(crypt_error_from_io(n.error()));
  if (*n < ENCRYPTED_HEADER_LEN) return std::unexpected(CryptError::too_short());
  return classify_header(header);
}

// An empty source still yields one sealed empty block, 37 + 16 = 53 bytes. A source of 1,048,577
// bytes gives 37 + 1,048,592 + 17 = 1,048,646. The key id is not checked against the key: a pair
// that does not match writes a container that decrypt_stream refuses for that key.
std::expected<std::uint64_t, CryptError> encrypt_stream(Reader& source, Writer& destination,
                                                        const Key32& key, const KeyId& key_id,
                                                        std::string_view binding) {
  Header header{};
  std::copy(MAGIC.begin(), MAGIC.end(), header.begin());
  header[4] = FORMAT_VERSION;
  std::copy(key_id.begin(), key_id.end(), header.begin() + 5);
  const std::span<std::uint8_t> salt(header.data() + 5 + KEY_ID_LEN, SALT_LEN);
  // The salt must be in place before the header is written, authenticated and used for the file
  // key; changing the header after this point would make the blocks unreadable.
  util::random_bytes(salt);

  if (auto ok = destination.write(header); !ok)
    return std::unexpected(crypt_error_writing(ok.error()));
  // The binding arrives as a string_view, so it always counts as present here, even when empty.
  // decrypt_stream does the same, which keeps both sides in step.
  const std::vector<std::uint8_t> aad = build_block_aad(header, binding);
  BlockCipher cipher(derive_file_key(key, salt), /*encrypt=*/true);

  // One buffer for the plaintext block with room for its tag behind it, sealed in place.
  BlockBuffer buffer(BLOCK_SIZE + TAG_LEN);
  const std::span<std::uint8_t> block = buffer.bytes();
  std::optional<std::uint8_t> carried;
  std::uint64_t count = ENCRYPTED_HEADER_LEN;
  for (std::uint64_t index = 0;; ++index) {
    auto filled = fill_block(source, block.first(BLOCK_SIZE), carried);
    if (!filled) return std::unexpected(std::move(filled.error()));
    const std::size_t len = filled->len;
    // Sealing a block of at most 1 MiB cannot fail; should the cipher refuse one anyway, the
    // block is reported rather than written unsealed.
    if (!cipher.run(index, filled->last, aad, block.first(len),
                    block.subspan(len).first<TAG_LEN>()))
      return std::unexpected(CryptError::integrity(index));
    if (auto ok = destination.write(block.first(len + TAG_LEN)); !ok)
      return std::unexpected(crypt_error_writing(ok.error()));
    count += len + TAG_LEN;
    if (filled->last) break;
    // Going on would wrap the index to 0 and use the first nonce again under the same key.
    if (index == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(CryptError::too_large());
  }
  if (auto ok = destination.flush(); !ok) return std::unexpected(crypt_error_writing(ok.error()));
  return count;
}

// The block size must be the one used for sealing. With another, the boundaries shift and a
// container of several blocks fails at block 0.
std::expected<std::uint64_t, CryptError> decrypt_stream(std::size_t block_size, Reader& source,
                                                        Writer& destination, const Key32& key,
                                                        std::string_view binding) {
  Header header;
  auto got = read_full(source, header);
  if (!got) return std::unexpected(crypt_error_from_io(got.error()));
  if (*got < ENCRYPTED_HEADER_LEN) return std::unexpected(CryptError::too_short());
  auto named = classify_header(header);
  if (!named) return std::unexpected(std::move(named.error()));
  // The key is checked before any block is read, so a container of another backup is refused
  // without touching the destination.
  const KeyId offered = derive_key_id(key);
  if (*named != offered)
    return std::unexpected(CryptError::other_key(encode_hex(*named), encode_hex(offered)));

  const std::vector<std::uint8_t> aad = build_block_aad(header, binding);
  BlockCipher cipher(derive_file_key(key, std::span(header).subspan(5 + KEY_ID_LEN, SALT_LEN)),
                     /*encrypt=*/false);

  BlockBuffer buffer(block_size + TAG_LEN);
  const std::span<std::uint8_t> block = buffer.bytes();
  std::optional<std::uint8_t> carried;
  std::uint64_t count = 0;
  for (std::uint64_t index = 0;; ++index) {
    // The whole buffer is filled, tag included, since a stored block is up to block_size + 16
    // bytes long. The look-ahead thus recognises the last block just as it did when writing.
    auto filled = fill_block(source, block, carried);
    if (!filled) return std::unexpected(std::move(filled.error()));
    // Fewer than 16 bytes cannot hold even a tag. This also catches a file that ends right after
    // its header, and it keeps the subtraction below from wrapping.
    if (filled->len < TAG_LEN) return std::unexpected(CryptError::too_short());
    const std::size_t len = filled->len - TAG_LEN;
    // The tag is checked before the write below, so bytes of a block that fails never reach the
    // destination.
    if (!cipher.run(index, filled->last, aad, block.first(len),
                    block.subspan(len).first<TAG_LEN>()))
      return std::unexpected(CryptError::integrity(index));
    // An empty block is valid only as block 0, for an empty source. The writer's look-ahead starts
    // a further block only when it already holds a byte for it.
    if (len == 0 && index != 0) return std::unexpected(CryptError::empty_block(index));
    if (len > 0) {
      if (auto ok = destination.write(block.first(len)); !ok)
        return std::unexpected(crypt_error_from_io(ok.error()));
    }
    count += len;
    if (filled->last) break;
    if (index == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(CryptError::too_large());
  }
  if (auto ok = destination.flush(); !ok) return std::unexpected(crypt_error_from_io(ok.error()));
  return count;
}

// ---- operations

namespace {

// The stream's answer, unless the file it wrote then failed to close: a copy whose close failed
// may not hold what was written.
std::expected<std::uint64_t, CryptError> then_closed(std::expected<std::uint64_t, CryptError> done,
                                                     FileWriter& written) {
  // The stream's own error comes first; close is then not called here, and the writer is left to
  // its destructor.
  if (!done) return done;
  if (auto closed = written.close(); !closed)
    return std::unexpected(crypt_error_writing(closed.error()));
  return done;
}

}  // namespace

std::expected<std::uint64_t, CryptError> encrypt_file(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination,
                                                      const Key32& key, const KeyId& key_id,
                                                      std::string_view binding) {
  // The source is opened before the destination is created, so a source that cannot be opened
  // leaves an existing destination as it was.
  auto in = FileReader::open(source);
  if (!in) return std::unexpected(crypt_error_from_io(in.error()));
  auto out = FileWriter::create(destination);
  if (!out) return std::unexpected(crypt_error_writing(out.error()));
  return encrypt_to_file(*in, std::move(*out), key, key_id, binding);
}

std::expected<std::uint64_t, CryptError> encrypt_to_file(Reader& source, FileWriter destination,
                                                         const Key32& key, const KeyId& key_id,
                                                         std::string_view binding) {
  // The stream has run to its end, flush included, before then_closed starts, because arguments
  // are evaluated before the call.
  return then_closed(encrypt_stream(source, destination, key, key_id, binding), destination);
}

std::expected<std::uint64_t, CryptError> encrypt_compressed_file(ZstdCompressReader source,
                                                                 FileWriter destination,
                                                                 const Key32& key,
                                                                 const KeyId& key_id,
                                                                 std::string_view binding) {
  return encrypt_to_file(source, std::move(destination), key, key_id, binding);
}

std::expected<std::uint64_t, CryptError> encrypt_bytes(std::span<const std::uint8_t> source,
                                                       std::vector<std::uint8_t>& destination,
                                                       const Key32& key, const KeyId& key_id,
                                                       std::string_view binding) {
  MemoryReader in(source);
  VectorWriter out(destination);
  return encrypt_stream(in, out, key, key_id, binding);
}

std::expected<std::uint64_t, CryptError> encrypt_bytes_to_file(std::span<const std::uint8_t> source,
                                                               FileWriter destination,
                                                               const Key32& key,
                                                               const KeyId& key_id,
                                                               std::string_view binding) {
  MemoryReader in(source);
  return then_closed(encrypt_stream(in, destination, key, key_id, binding), destination);
}

std::expected<std::uint64_t, CryptError> decrypt_file(std::size_t block_size, FileReader source,
                                                      FileWriter destination, const Key32& key,
                                                      std::string_view binding) {
  return then_closed(decrypt_stream(block_size, source, destination, key, binding), destination);
}

std::expected<std::uint64_t, CryptError> decrypt_compressed_file(std::size_t block_size,
                                                                 FileReader source,
                                                                 ZstdDecompressWriter destination,
                                                                 const Key32& key,
                                                                 std::string_view binding) {
  return decrypt_stream(block_size, source, destination, key, binding);
}

// Blocks are appended as they verify, so a failure leaves the earlier ones behind: a bad block 2
// means 2,097,152 bytes were already added at the usual block size.
std::expected<std::uint64_t, CryptError> decrypt_file_to_bytes(
    std::size_t block_size, FileReader source, std::vector<std::uint8_t>& destination,
    const Key32& key, std::string_view binding) {
  VectorWriter out(destination);
  return decrypt_stream(block_size, source, out, key, binding);
}

std::expected<std::uint64_t, CryptError> decrypt_bytes(std::size_t block_size,
                                                       std::span<const std::uint8_t> source,
                                                       std::vector<std::uint8_t>& destination,
                                                       const Key32& key, std::string_view binding) {
  MemoryReader in(source);
  VectorWriter out(destination);
  return decrypt_stream(block_size, in, out, key, binding);
}

// After a failure the hasher has already absorbed the blocks before the bad one, so its state is
// not the hash of anything complete and has to be discarded.
std::expected<std::uint64_t, CryptError> hash_encrypted_file(std::size_t block_size,
                                                             FileReader source,
                                                             blake3_hasher& hasher,
                                                             const Key32& key,
                                                             std::string_view binding) {
  Blake3Writer out(hasher);
  return decrypt_stream(block_size, source, out, key, binding);
}

// The count returned is of the compressed bytes, while the hash covers what they decompress to.
std::expected<std::uint64_t, CryptError> hash_encrypted_compressed_file(
    std::size_t block_size, FileReader source, ZstdDecompressWriter destination, const Key32& key,
    std::string_view binding) {
  return decrypt_stream(block_size, source, destination, key, binding);
}

}  // namespace tuckvault::crypto
