/*
 * Tests the encrypted container end to end: a 37-byte header, then blocks that are each sealed
 * with their own tag. Most tests seal a known byte pattern with the fixture's key and open it
 * again, whole, damaged, cut or through readers and writers that fail, and check both the error
 * and how much plaintext got out. The same paths are then run on files, with compression between
 * the file and the cipher, and with a hash in place of the output. The last tests leave encryption
 * aside and check that the compressing reader gives clean, repeatable zstd frames when its
 * compressors are reused or given several workers.
 */
#include "crypto/filecrypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "crypto/hex.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "fakes/faulty_storage.hpp"
#include "util/random.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The i / 251 term keeps the bytes from repeating every 256, and so keeps equal-sized blocks
// different. With blocks of 1,048,576 bytes, a byte and the one a block later differ by 81 or 82
// modulo 256, so swapped or dropped blocks can't go unnoticed in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// A file that can't be opened gives an empty buffer, the same as an empty file.
Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::uint64_t container_len(std::uint64_t p) {
  // Rounds up to whole blocks, but never below one, because an empty file still carries one empty
  // block with its tag. One byte past a full block gives two blocks: 37 + 1,048,577 + 2 * 16 =
  // 1,048,646.
  const std::uint64_t blocks = std::max<std::uint64_t>(1, (p + BLOCK_SIZE - 1) / BLOCK_SIZE);
  return ENCRYPTED_HEADER_LEN + p + TAG_LEN * blocks;
}

class FileCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps tests that run at the same time out of each other's folders, which
    // matters because TearDown deletes the whole tree.
    dir_ = fs::temp_directory_path() / ("tkv-filecrypt-" + util::random_hex(12));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default binding matches that of open(), so a test names a binding only when it is the
  // thing under test. The check is an EXPECT because the fatal ASSERT form can't be used in a
  // function that returns a value.
  Bytes seal(std::span<const std::uint8_t> plain, std::string_view binding = "a/b.txt") {
    Bytes out;
    auto n = encrypt_bytes(plain, out, key_, id_, binding);
    EXPECT_TRUE(n);
    return out;
  }

  // Opens into a buffer that starts empty; gives the error and what reached the buffer.
  std::pair<std::expected<std::uint64_t, CryptError>, Bytes> open(
      std::span<const std::uint8_t> container, std::string_view binding = "a/b.txt",
      const Key32* key = nullptr) {
    Bytes out;
    // A null key stands for the fixture's own. The buffer is returned on failure too, since the
    // damage test has to know how many bytes were handed on before the error.
    auto r = decrypt_bytes(BLOCK_SIZE, container, out, key ? *key : key_, binding);
    return {std::move(r), std::move(out)};
  }

  fs::path dir_;
  // Must stay above id_: members are initialised in the order of declaration, and the id is
  // derived from this key.
  Key32 key_ = Key32::random();
  KeyId id_ = derive_key_id(key_);
};

TEST_F(FileCrypt, ContainersHaveTheLengthAndHeaderOfTheFormatAndOpenAgain) {
  // Zero, one, and the sizes on both sides of a block boundary are where the block count and the
  // "last block" decision can go wrong. Exact multiples must not gain an empty block at the end.
  for (std::size_t p : {std::size_t{0}, std::size_t{1}, BLOCK_SIZE - 1, BLOCK_SIZE, BLOCK_SIZE + 1,
                        2 * BLOCK_SIZE, 3 * BLOCK_SIZE + 7}) {
    const Bytes plain = pattern(p);
    const Bytes c = seal(plain);
    ASSERT_EQ(c.size(), container_len(p)) << p;
    EXPECT_TRUE(std::equal(MAGIC.begin(), MAGIC.end(), c.begin()));
    // Byte 4 is the format version. The key id fills bytes 5 to 20 and the salt bytes 21 to 36,
    // which makes up the 37 bytes of the header with the four of MAGIC.
    EXPECT_EQ(c[4], 1);
    EXPECT_TRUE(std::equal(id_.begin(), id_.end(), c.begin() + 5));
    auto [r, out] = open(c);
    ASSERT_TRUE(r) << p << ": " << r.error().text();
    EXPECT_EQ(*r, p);
    EXPECT_EQ(out, plain) << p;
  }
  // The lengths that the format fixes for the edges.
  EXPECT_EQ(container_len(0), 53u);
  EXPECT_EQ(container_len(BLOCK_SIZE), 1'048'629u);
  EXPECT_EQ(container_len(BLOCK_SIZE + 1), 1'048'646u);
}

// Block buffers are shared between threads and let go while others work: every operation still
// gets a buffer of its own, of the size it asked for.
TEST_F(FileCrypt, OperationsOnManyThreadsWhileSpareBuffersAreLetGo) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The key
    // and id are shared, but only read.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // The sizes run from 0 to 47 * 40,001 = 1,880,047 bytes, so the threads mix one-block and
        // two-block containers, and no two iterations use the same size.
        const Bytes plain = pattern(static_cast<std::size_t>((t * 12 + i) * 40'001 % 2'500'000));
        Bytes sealed;
        Bytes back;
        if (!encrypt_bytes(plain, sealed, key_, id_, "a/b.txt") ||
            !decrypt_bytes(BLOCK_SIZE, sealed, back, key_, "a/b.txt") || back != plain)
          ++failures;
      }
    });
  }
  std::thread releaser([&] {
    while (!done) release_spare_block_buffers();
  });
  // The workers are joined before done is set, so buffers are being released for as long as any of
  // them is still working.
  for (auto& w : workers) w.join();
  done = true;
  releaser.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(FileCrypt, SamePlaintextTwiceGivesDifferentContainers) {
  const Bytes plain = pattern(100);
  const Bytes a = seal(plain), b = seal(plain);
  EXPECT_FALSE(std::equal(a.begin() + 21, a.begin() + 37, b.begin() + 21));  // salts
  // The file key is derived from the salt, so a new salt changes the ciphertext and tag as well as
  // the header.
  EXPECT_NE(Bytes(a.begin() + 37, a.end()), Bytes(b.begin() + 37, b.end()));
}

TEST_F(FileCrypt, BindingEncoding) {
  Header h{};
  const auto slashes = build_block_aad(h, "dir/sub/file.txt");
  EXPECT_EQ(slashes, build_block_aad(h, "dir\\sub\\file.txt"));
  // After the 37 header bytes comes 0x01 for "has a binding", then its length as four bytes,
  // highest first: "dir/sub/file.txt" has 16. Both spellings of the path give the same bytes
  // because backslashes are turned into slashes first.
  const Bytes tail(slashes.begin() + 37, slashes.begin() + 42);
  EXPECT_EQ(tail, (Bytes{0x01, 0x00, 0x00, 0x00, 16}));
  // An empty binding and no binding must stay distinct. The first is 0x01 with a length of zero,
  // the second a single 0x00.
  Bytes empty(h.begin(), h.end());
  empty.insert(empty.end(), {0x01, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(build_block_aad(h, ""), empty);
  Bytes none(h.begin(), h.end());
  none.push_back(0x00);
  EXPECT_EQ(build_block_aad(h, std::nullopt), none);

  // A container sealed under a Windows-style path opens under the same path with slashes.
  const Bytes c = seal(pattern(10), "dir\\file.txt");
  EXPECT_TRUE(open(c, "dir/file.txt").first);
}

// Every way a container can be refused, with the sentence it gives and how much plaintext the
// reader had handed on by then (nothing, for anything decided by the header or block 0).
TEST_F(FileCrypt, DamageIsReportedWithItsSentence) {
  const Bytes small = seal(pattern(100));
  const Bytes big = seal(pattern(2 * BLOCK_SIZE + 100));  // blocks 0, 1 full; block 2 short
  // With the sizes of this format, block 1 starts at 37 + 1,048,576 + 16 = 1,048,629 and block 2
  // at 2,097,221.
  const std::size_t b1 = ENCRYPTED_HEADER_LEN + STORED_BLOCK_LEN;  // where block 1 starts
  const std::size_t b2 = b1 + STORED_BLOCK_LEN;
  const Key32 other = Key32::random();

  // Takes the container by value, so each case changes its own copy and small and big stay intact
  // for the others.
  auto edit = [](Bytes c, auto&& f) {
    f(c);
    return c;
  };
  auto cut = [](const Bytes& c, std::size_t n) { return Bytes(c.begin(), c.begin() + n); };
  Bytes tkvt = small;
  tkvt[3] = 'T';

  // Written out in full to pin the wording. The integrity lambda below takes its text from the
  // code under test, so the cases that use it check the block number rather than the words.
  const std::string integrity0 =
      "This encrypted file failed its integrity check at block 0. It is damaged, incomplete, or "
      "was written with a different key. Nothing from it can be trusted.";
  auto integrity = [](int k) { return CryptError::integrity(k).text(); };
  const std::string too_short = "This encrypted file is too short to be complete.";

  struct Case {
    const char* what;
    Bytes container;
    std::string binding;
    const Key32* key;
    std::string sentence;
    // Plaintext bytes that reached the output before the error. A block is passed on only after
    // its own tag has been checked, so a failure in block k leaves exactly k full blocks.
    std::size_t handed_on;
  };
  // The cases show the order of the checks: a 37-byte file with another key is refused for the
  // key, not for being short. Position and "last" are sealed into each block, so a cut at a
  // boundary fails at block 0, which was not sealed as the last one, and dropping block 1 makes
  // block 2 fail in its place. A remainder of 15 bytes can't hold a 16-byte tag and counts as too
  // short, while 1000 bytes form a block whose tag doesn't match.
  const Case cases[] = {
      {"empty file", {}, "a/b.txt", nullptr, too_short, 0},
      {"36 bytes", cut(small, 36), "a/b.txt", nullptr, too_short, 0},
      {"header alone", cut(small, 37), "a/b.txt", nullptr, too_short, 0},
      {"header alone, other key", cut(small, 37), "a/b.txt", &other,
       CryptError::other_key(encode_hex(id_), encode_hex(derive_key_id(other))).text(), 0},
      {"plain bytes", pattern(100), "a/b.txt", nullptr, "This is not a TuckVault encrypted file.",
       0},
      {"removed format", tkvt, "a/b.txt", nullptr,
       "This file was written by an encryption format that was removed because files written with "
       "it could not be reliably restored. TuckVault cannot read it.",
       0},
      {"version 2", edit(small, [](Bytes& c) { c[4] = 2; }), "a/b.txt", nullptr,
       "This encrypted file is version 2; this build of TuckVault writes and reads version 1.", 0},
      {"other key", small, "a/b.txt", &other,
       "This file belongs to a different encrypted backup (it names key " + encode_hex(id_) +
           ", and the key held is " + encode_hex(derive_key_id(other)) + ").",
       0},
      {"key id changed", edit(small, [](Bytes& c) { c[9] ^= 1; }), "a/b.txt", nullptr, "", 0},
      {"salt changed", edit(small, [](Bytes& c) { c[30] ^= 1; }), "a/b.txt", nullptr, integrity0,
       0},
      {"other binding", small, "a/c.txt", nullptr, integrity0, 0},
      {"bit flipped in block 1", edit(big, [&](Bytes& c) { c[b1 + 5] ^= 0x10; }), "a/b.txt",
       nullptr, integrity(1), BLOCK_SIZE},
      {"last block damaged", edit(big, [&](Bytes& c) { c.back() ^= 1; }), "a/b.txt", nullptr,
       integrity(2), 2 * BLOCK_SIZE},
      {"cut inside block 1", cut(big, b1 + 1000), "a/b.txt", nullptr, integrity(1), BLOCK_SIZE},
      {"cut leaving 15 bytes of block 2", cut(big, b2 + 15), "a/b.txt", nullptr, too_short,
       2 * BLOCK_SIZE},
      {"cut at a block boundary", cut(big, b1), "a/b.txt", nullptr, integrity0, 0},
      {"byte appended", edit(big, [](Bytes& c) { c.push_back(0); }), "a/b.txt", nullptr,
       integrity(2), 2 * BLOCK_SIZE},
      {"byte appended to a one-block file", edit(small, [](Bytes& c) { c.push_back(0); }),
       "a/b.txt", nullptr, integrity0, 0},
      {"blocks 0 and 1 swapped",
       edit(big,
            [&](Bytes& c) { std::swap_ranges(c.begin() + 37, c.begin() + b1, c.begin() + b1); }),
       "a/b.txt", nullptr, integrity0, 0},
      {"block 1 dropped", edit(big, [&](Bytes& c) { c.erase(c.begin() + b1, c.begin() + b2); }),
       "a/b.txt", nullptr, integrity(1), BLOCK_SIZE},
  };
  for (const Case& c : cases) {
    auto [r, out] = open(c.container, c.binding, c.key);
    ASSERT_FALSE(r) << c.what;
    // The sentence for this case would name the altered id found in the file, so only the kind of
    // error is compared.
    if (std::string_view(c.what) == "key id changed") {
      EXPECT_EQ(r.error().kind, CryptError::Kind::OtherKey) << c.what;
    } else {
      EXPECT_EQ(r.error().text(), c.sentence) << c.what;
    }
    EXPECT_EQ(out.size(), c.handed_on) << c.what;
  }
}

// A block can only be forged with the key, so this container is made by hand: a full block 0
// that is not the last, then an authentic empty last block, which no writer produces.
TEST_F(FileCrypt, AuthenticEmptyBlockAfterAFullOneIsRefused) {
  Bytes c = seal({});
  // Sealing nothing supplies a genuine header with a key id and salt. Its one empty block is cut
  // off so that the handmade blocks can follow.
  c.resize(ENCRYPTED_HEADER_LEN);
  Key32 file_key;
  // Repeats the writer's derivation of the file key from the main key, the 16 salt bytes at offset
  // 21 and the label. Any difference here would make block 0 fail its tag, and the empty-block
  // check would never be reached.
  hkdf_sha256(key_.bytes(), std::span(c).subspan(21, 16), labels::FILE_KEY,
              file_key.mutable_bytes());
  const Header header = [&] {
    Header h;
    std::copy_n(c.begin(), 37, h.begin());
    return h;
  }();
  // One value serves both blocks: it covers the header and the binding, while the block's position
  // goes into the nonce.
  const Bytes aad = build_block_aad(header, std::string_view("a/b.txt"));
  auto seal_block = [&](std::uint64_t index, bool last, Bytes plain) {
    std::uint8_t nonce[12] = {};
    // Byte 11 of the nonce is the last-block flag and the index stands before it. Filling only
    // byte 10 is enough here because the indexes are 0 and 1.
    nonce[10] = static_cast<std::uint8_t>(index);
    nonce[11] = last;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, file_key.bytes().data(), nonce);
    // A null output with input marks these bytes as authenticated but not encrypted. They must be
    // given before any plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    Bytes out(plain.size() + 16);
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &n);
    // GCM has the tag ready only after the final call. It goes right behind the ciphertext, which
    // is as long as the plaintext, so an empty block is stored as 16 bytes of tag alone.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    c.insert(c.end(), out.begin(), out.end());
  };
  seal_block(0, false, pattern(BLOCK_SIZE));
  seal_block(1, true, {});
  auto [r, out] = open(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "This encrypted file has an empty block at 1, which a file TuckVault wrote never has.");
}

// A source that answers in small pieces and reports an interrupted read now and then.
class ChoppyReader final : public Reader {
 public:
  explicit ChoppyReader(std::span<const std::uint8_t> b) : inner_(b) {}
  std::expected<std::size_t, util::Error> read(std::span<std::uint8_t> out) override {
    // Returns before the inner reader is touched, so an interrupted call loses no bytes and a
    // plain retry goes on where the last one stopped.
    if (++calls_ % 3 == 0) return std::unexpected(util::Error::from_errno(EINTR));
    // With at most 4093 bytes a call, a full block of 1,048,576 takes at least 257 successful
    // reads. A short read therefore must not be taken for the end of the input.
    return inner_.read(out.first(std::min<std::size_t>(out.size(), 4093)));
  }

 private:
  MemoryReader inner_;
  int calls_ = 0;
};

TEST_F(FileCrypt, InterruptedAndShortReadsChangeNothing) {
  // Two full blocks and one of 3 bytes, so interruptions fall inside blocks and around the
  // decision which block is the last.
  const Bytes plain = pattern(2 * BLOCK_SIZE + 3);
  ChoppyReader source(plain);
  Bytes c;
  VectorWriter sink(c);
  auto n = encrypt_stream(source, sink, key_, id_, "x");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, container_len(plain.size()));
  EXPECT_EQ(c.size(), *n);

  ChoppyReader back(c);
  Bytes out;
  VectorWriter out_sink(out);
  ASSERT_TRUE(decrypt_stream(BLOCK_SIZE, back, out_sink, key_, "x"));
  EXPECT_EQ(out, plain);
}

TEST_F(FileCrypt, IoErrorsCarryTheSystemsText) {
  auto missing = encrypt_file(dir_ / "nope", dir_ / "out", key_, id_, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CryptError::Kind::Io);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  EXPECT_FALSE(missing.error().writing);  // the source's failure
  // The source is opened first, so a missing one leaves no empty destination behind.
  EXPECT_FALSE(fs::exists(dir_ / "out"));

  struct Broken final : Writer {
    std::expected<void, util::Error> write(std::span<const std::uint8_t>) override {
      return std::unexpected(util::Error::from_errno(ENOSPC));
    }
    // Flushing succeeds, so the error can only have come from a write. The source is empty, but
    // the header and one tag still have to be written.
    std::expected<void, util::Error> flush() override { return {}; }
  } broken;
  MemoryReader src(std::span<const std::uint8_t>{});
  auto r = encrypt_stream(src, broken, key_, id_, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), crypt_error_writing(util::Error::from_errno(ENOSPC)));
  EXPECT_EQ(r.error().text(), "No space left on device");
}

// A file whose close fails may not hold what was written to it (network and FUSE filesystems
// report a write they could not make only there): every writer of a file says so.
TEST_F(FileCrypt, AFailedCloseOfTheWrittenFileIsAnError) {
  const fs::path src = dir_ / "src", enc = dir_ / "enc", out = dir_ / "out";
  const Bytes plain = pattern(3000);
  write_file(src, plain);
  // Made before any fault is set, because the decrypting writer below needs an intact container to
  // read.
  ASSERT_TRUE(encrypt_file(src, enc, key_, id_, "src"));
  const std::function<std::expected<std::uint64_t, CryptError>()> writers[] = {
      [&] { return encrypt_file(src, out, key_, id_, "src"); },
      [&] {
        return encrypt_bytes_to_file(plain, std::move(*FileWriter::create(out)), key_, id_, "src");
      },
      [&] {
        return encrypt_compressed_file(ZstdCompressReader(std::make_unique<MemoryReader>(plain), 3),
                                       std::move(*FileWriter::create(out)), key_, id_, "src");
      },
      [&] {
        return decrypt_file(BLOCK_SIZE, std::move(*FileReader::open(enc)),
                            std::move(*FileWriter::create(out)), key_, "src");
      },
  };
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    // Lives for one pass of the loop, so each writer meets a close fault of its own.
    tuckvault::testing::FaultyStorage storage;
    storage.fail(util::StorageFaults::Op::close, EIO);
    auto r = writers[i]();
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().text(), "Input/output error") << i;
    // Marks the destination's side as the one that failed. The decrypting writer also has a source
    // file, so the error text alone would not tell the two apart.
    EXPECT_TRUE(r.error().writing) << i;
  }
}

TEST_F(FileCrypt, FilesRoundTripAndDestinationsAreReplaced) {
  const fs::path src = dir_ / "src", enc = dir_ / "enc", dec = dir_ / "dec";
  write_file(src, {});
  write_file(enc, pattern(5000));  // an older, longer file in the destination's place
  auto n = encrypt_file(src, enc, key_, id_, "src");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 53u);
  // The older 5000 bytes must be gone: leftovers behind the new container would make it fail as if
  // data had been appended.
  EXPECT_EQ(fs::file_size(enc), 53u);
  auto header = read_encrypted_header(enc);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, id_);

  auto decrypt_into = [&](const fs::path& from, const fs::path& to) {
    auto in = FileReader::open(from);
    auto out = FileWriter::create(to);
    return decrypt_file(BLOCK_SIZE, std::move(*in), std::move(*out), key_, "src");
  };
  auto m = decrypt_into(enc, dec);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0u);
  EXPECT_EQ(fs::file_size(dec), 0u);

  // An exact multiple of the block size: the second block is full and also the last, with no empty
  // block after it.
  const Bytes plain = pattern(BLOCK_SIZE * 2);
  write_file(src, plain);
  ASSERT_TRUE(encrypt_file(src, enc, key_, id_, "src"));
  EXPECT_EQ(fs::file_size(enc), container_len(plain.size()));
  ASSERT_TRUE(decrypt_into(enc, dec));
  EXPECT_EQ(read_file(dec), plain);

  // A wrong key is refused before the destination receives a byte.
  write_file(dec, {});
  Key32 other = Key32::random();
  auto in = FileReader::open(enc);
  auto out = FileWriter::create(dec);
  auto refused = decrypt_file(BLOCK_SIZE, std::move(*in), std::move(*out), other, "src");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CryptError::Kind::OtherKey);
  EXPECT_EQ(fs::file_size(dec), 0u);
}

TEST_F(FileCrypt, ReadEncryptedHeaderClassifiesFromTheFirst37Bytes) {
  // One byte short of a header. These bytes don't start with MAGIC either, so the result shows
  // that the length is checked first.
  write_file(dir_ / "short", pattern(36));
  write_file(dir_ / "plain", pattern(100));
  Bytes c = seal(pattern(10));
  c[4] = 2;
  write_file(dir_ / "v2", c);
  // The version is put back so that the changed magic is the only thing wrong with the next file.
  c[4] = 1;
  c[3] = 'T';
  write_file(dir_ / "tkvt", c);
  EXPECT_EQ(read_encrypted_header(dir_ / "short").error(), CryptError::too_short());
  EXPECT_EQ(read_encrypted_header(dir_ / "plain").error(), CryptError::not_encrypted());
  EXPECT_EQ(read_encrypted_header(dir_ / "v2").error(), CryptError::version(2));
  EXPECT_EQ(read_encrypted_header(dir_ / "tkvt").error(), CryptError::removed_format());
  EXPECT_EQ(read_encrypted_header(dir_ / "missing").error().kind, CryptError::Kind::Io);
}

TEST_F(FileCrypt, EncryptBytesAppendsAndCountsOnlyWhatItAppended) {
  Bytes buf = {1, 2, 3};
  auto n = encrypt_bytes(pattern(10), buf, key_, id_, "x");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, container_len(10));
  EXPECT_EQ(buf.size(), 3 + *n);
  Bytes out = {9};
  // The container starts after the three bytes that were already in the buffer. Decrypting appends
  // as well: the one byte in out stays in front of the 10 new ones.
  ASSERT_TRUE(decrypt_bytes(BLOCK_SIZE, std::span(buf).subspan(3), out, key_, "x"));
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(out[0], 9);
}

TEST_F(FileCrypt, CompressedFilesAndHashesOfCopies) {
  Bytes plain(3 * BLOCK_SIZE);  // compressible, so the compressed length differs
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 97);
  const fs::path src = dir_ / "src", enc = dir_ / "enc", dec = dir_ / "dec";
  write_file(src, plain);

  auto in = FileReader::open(src);
  auto out = FileWriter::create(enc);
  // The reader takes over the opened file and compresses while it is read, so encryption sees only
  // compressed bytes and the blocks are cut from those.
  ZstdCompressReader compress(std::make_unique<FileReader>(std::move(*in)), 5);
  auto written = encrypt_compressed_file(std::move(compress), std::move(*out), key_, id_, "src");
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::file_size(enc), *written);

  auto cin = FileReader::open(enc);
  auto cout = FileWriter::create(dec);
  auto fed = decrypt_compressed_file(
      BLOCK_SIZE, std::move(*cin),
      ZstdDecompressWriter(std::make_unique<FileWriter>(std::move(*cout))), key_, "src");
  ASSERT_TRUE(fed) << fed.error().text();
  EXPECT_EQ(read_file(dec), plain);
  // Holds because 3 MiB with a period of 97 bytes compress to less than one block, leaving one
  // header and one tag on top. The returned count is what was fed to the decompressor, not the
  // length of the restored file.
  EXPECT_EQ(*fed + ENCRYPTED_HEADER_LEN + TAG_LEN, *written);  // the compressed length
  EXPECT_LT(*fed, plain.size());

  auto digest = [](blake3_hasher& h) {
    std::array<std::uint8_t, 32> d;
    // Finalizing leaves the hasher's state as it was, so the expected digest can be taken once for
    // each comparison.
    blake3_hasher_finalize(&h, d.data(), d.size());
    return d;
  };
  blake3_hasher expected;
  blake3_hasher_init(&expected);
  blake3_hasher_update(&expected, plain.data(), plain.size());

  blake3_hasher h;
  blake3_hasher_init(&h);
  auto hin = FileReader::open(enc);
  // The decompressed bytes end in the hasher instead of a file, so a stored copy can be compared
  // with its original without writing it out. The count is again the compressed length.
  auto hashed = hash_encrypted_compressed_file(
      BLOCK_SIZE, std::move(*hin), ZstdDecompressWriter(std::make_unique<Blake3Writer>(h)), key_,
      "src");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, *fed);
  EXPECT_EQ(digest(h), digest(expected));

  ASSERT_TRUE(encrypt_file(src, enc, key_, id_, "src"));
  // The hasher still holds the state of the first run and has to start afresh. This container is
  // uncompressed, so the count is now the plaintext length.
  blake3_hasher_init(&h);
  auto pin = FileReader::open(enc);
  auto plain_hashed = hash_encrypted_file(BLOCK_SIZE, std::move(*pin), h, key_, "src");
  ASSERT_TRUE(plain_hashed);
  EXPECT_EQ(*plain_hashed, plain.size());
  EXPECT_EQ(digest(h), digest(expected));
}

// A compressed stream that stops inside its frame must not pass for a shorter file.
TEST_F(FileCrypt, CutCompressedStreamIsAnError) {
  const Bytes plain = pattern(100000);
  Bytes z(ZSTD_compressBound(plain.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  // Cut before sealing, so every block passes its tag and the container itself is complete. Only
  // the decompressor can tell that its frame has no end.
  z.resize(z.size() / 2);
  const Bytes c = seal(z);
  Bytes out;
  MemoryReader in(c);
  ZstdDecompressWriter sink(std::make_unique<VectorWriter>(out));
  auto r = decrypt_stream(BLOCK_SIZE, in, sink, key_, "a/b.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptError::io("the compressed stream ends inside a zstd frame"));
}

// Compressors are reused from reader to reader: one given up halfway through a pledged frame
// must leave nothing behind, neither its level, its pledge nor its half-read input.
TEST(ZstdCompressReaderReuse, EachReaderStartsAFreshFrame) {
  auto read_all = [](ZstdCompressReader& r) {
    Bytes out, chunk(4096);
    for (;;) {
      auto n = r.read(chunk);
      EXPECT_TRUE(n);
      // A read of 0 bytes is the end of the frame. A failed read also stops the loop, after the
      // EXPECT has recorded it.
      if (!n || *n == 0) return out;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const Bytes small = pattern(5000);
  for (int round = 0; round < 3; ++round) {
    {
      // Level 19, a pledged size and 0, 1 or 2 workers by round, then dropped after a single read
      // of up to 100 bytes. Each of these settings differs from what the two readers below ask for
      // or expect.
      ZstdCompressReader abandoned(std::make_unique<MemoryReader>(big), 19, big.size(), round);
      Bytes chunk(100);
      ASSERT_TRUE(abandoned.read(chunk));
    }
    ZstdCompressReader unpledged(std::make_unique<MemoryReader>(small), 1);
    const Bytes frame = read_all(unpledged);
    // Without a pledge the frame header can't state a size, so a known size here would be left
    // over from the abandoned reader.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    Bytes back(small.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size()), small.size());
    EXPECT_EQ(back, small);

    ZstdCompressReader pledged(std::make_unique<MemoryReader>(small), 5, small.size());
    // The reference frame comes from a new context with level 5 and the checksum on, the settings
    // the reader is expected to use. Comparing byte for byte also catches a leftover level, which
    // would still decompress correctly.
    Bytes one_shot(ZSTD_compressBound(small.size()));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 5);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    one_shot.resize(
        ZSTD_compress2(cctx, one_shot.data(), one_shot.size(), small.data(), small.size()));
    ZSTD_freeCCtx(cctx);
    EXPECT_EQ(read_all(pledged), one_shot);
  }
}

TEST(ZstdCompressReaderWorkers, OneFrameOfThePledgedSizeWhateverTheWorkers) {
  Bytes input(9 << 20);
  // Repeats every 39 bytes (13 values, three times each), so 9 MiB compress quickly while still
  // leaving enough input to share among workers.
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<std::uint8_t>((i / 3) * 31 % 13);
  std::optional<Bytes> first;
  for (int workers : {1, 3}) {
    ZstdCompressReader r(std::make_unique<MemoryReader>(input), 5, input.size(), workers);
    Bytes frame, chunk(1 << 16);
    for (;;) {
      auto n = r.read(chunk);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      frame.insert(frame.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The first frame's length equals the whole output, so the workers' parts were joined into one
    // frame with nothing behind it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), input.size());
    Bytes back(input.size());
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size()), input.size());
    EXPECT_EQ(back, input);
    // The second pass compares its frame with the first, so one and three workers must give
    // identical bytes. How the work is split may affect the speed but not the output.
    if (first) {
      EXPECT_EQ(frame, *first);
    }
    first = frame;
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
