#include "backup/copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/fixtures.hpp"
#include "backup/outcome.hpp"
#include "crypto/filecrypt.hpp"
#include "crypto/keysessions.hpp"
#include "fakes/faulty_storage.hpp"
#include "store/blobs.hpp"
#include "store/hashing.hpp"
#include "store/names.hpp"
#include "store/store.hpp"
#include "util/posix.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

HeldKey test_key(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  HeldKey k{crypto::Key32(bytes), {}};
  k.id = crypto::derive_key_id(k.key);
  return k;
}

std::string decompress(const std::string& frame) {
  const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN) << "the frame records its size";
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  std::string out(size, '\0');
  const auto n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  EXPECT_FALSE(ZSTD_isError(n));
  return out;
}

std::string decrypt(const fs::path& path, const HeldKey& key, std::string_view binding) {
  const std::string sealed = read_file(path);
  std::vector<std::uint8_t> plain;
  auto ok = crypto::decrypt_bytes(
      crypto::BLOCK_SIZE,
      std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()), plain,
      key.key, binding);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
  return std::string(plain.begin(), plain.end());
}

// The length of a zstd frame header, from its descriptor byte.
std::size_t frame_header_size(const std::string& frame) {
  const auto fhd = static_cast<unsigned char>(frame.at(4));
  const bool single_segment = fhd & 0x20;
  const std::size_t dict_id[] = {0, 1, 2, 4};
  const std::size_t content_size[] = {single_segment ? 1u : 0u, 2, 4, 8};
  return 4 + 1 + (single_segment ? 0 : 1) + dict_id[fhd & 3] + content_size[fhd >> 6];
}

// Text that compresses, longer than one encryption block and one zstd input chunk.
std::string sample_text(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i)
    s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(bytes);
  return s;
}

class CopyTest : public testing::TempDirTest {
 protected:
  fs::path src() const { return dir() / "src"; }
  fs::path dst() const { return dir() / "dst"; }

  std::expected<CopiedFile, CopyFailure> copy(const std::string& rel, const CopySettings& s) {
    fs::create_directories((dst() / rel).parent_path());
    return copy_file_to_backup(src() / rel, dst() / rel, dst(), rel, s);
  }
  // Files beside a final name that a failed or finished copy left behind.
  std::vector<std::string> staged_leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir()))
      if (store::is_staged_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(CopyTest, EachStoredFormReadsBackAsTheSource) {
  const HeldKey key = test_key();
  const std::string content = sample_text(2'500'000);
  struct Case {
    std::string rel;
    bool compress, encrypt, hide;
    std::string stored;  // empty: the hidden name
  };
  const Case cases[] = {
      {"plain/a.txt", false, false, false, "plain/a.txt"},
      {"zst/README", true, false, false, "zst/README.zst"},
      {"zst/holiday.JPG", true, false, false, "zst/holiday.JPG"},
      {"enc/a.txt", false, true, false, "enc/a.txt.enc"},
      {"both/a.txt", true, true, false, "both/a.txt.zst.enc"},
      {"hidden/a.txt", false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    write_file(src() / c.rel, content);
    CopySettings s;
    s.compress = c.compress;
    s.encrypt = c.encrypt;
    if (c.encrypt) {
      s.key = &key;
      s.key_id = crypto::key_id_hex(key.id);
    }
    s.hide_names = c.hide;
    if (c.hide) s.name_key = store::derive_name_key(key.key);
    auto copied = copy(c.rel, s);
    ASSERT_TRUE(copied) << copied.error().message;

    const std::string stored = c.hide ? store::hashed_name_in_backup(s.name_key, c.rel) : c.stored;
    EXPECT_EQ(copied->stored, stored);
    EXPECT_EQ(copied->bytes_read, content.size());
    EXPECT_EQ(copied->enc, c.encrypt ? s.key_id : std::nullopt);
    EXPECT_EQ(copied->bound_to_stored, c.hide);
    const fs::path at = dst() / stored;
    EXPECT_EQ(copied->stored_size, fs::file_size(at));
    EXPECT_EQ(copied->blake3, *store::hash_file_blake3(at));

    std::string bytes = c.encrypt ? decrypt(at, key, c.hide ? stored : c.rel) : read_file(at);
    if (stored.find(".zst") != std::string::npos) bytes = decompress(bytes);
    EXPECT_EQ(bytes, content);
  }
  EXPECT_TRUE(staged_leftovers().empty());
}

// Streaming keeps memory flat; the pledged size makes the frame what one-shot compression makes
// of the same bytes: one frame, the same header, the content size recorded in it. The frame ends
// with its content checksum, so a decoder refuses a copy damaged anywhere.
TEST_F(CopyTest, StreamedCompressionMakesTheOneShotFrame) {
  const std::string content = sample_text(3'000'000);
  write_file(src() / "big.log", content);
  CopySettings s;
  s.compress = true;
  ASSERT_TRUE(copy("big.log", s));
  const std::string streamed = read_file(dst() / "big.log.zst");
  std::string one_shot(ZSTD_compressBound(content.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCopyCompressionLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  one_shot.resize(
      ZSTD_compress2(cctx, one_shot.data(), one_shot.size(), content.data(), content.size()));
  ZSTD_freeCCtx(cctx);
  const std::size_t header = frame_header_size(one_shot);
  EXPECT_EQ(streamed.substr(0, header), one_shot.substr(0, header));
  EXPECT_EQ(ZSTD_findFrameCompressedSize(streamed.data(), streamed.size()), streamed.size());
  EXPECT_EQ(decompress(streamed), content);

  EXPECT_TRUE(static_cast<unsigned char>(streamed.at(4)) & 0x04);  // the checksum flag
  std::string damaged = streamed;
  damaged[damaged.size() - 2] ^= 1;  // inside the checksum: the content itself decodes as before
  std::string out(content.size(), '\0');
  EXPECT_TRUE(
      ZSTD_isError(ZSTD_decompress(out.data(), out.size(), damaged.data(), damaged.size())));
}

TEST_F(CopyTest, VerificationByForm) {
  const HeldKey key = test_key();
  write_file(src() / "a.txt", "some content");
  struct Case {
    bool compress, encrypt;
    bool verified, unverifiable, source_hash;
  };
  const Case cases[] = {
      {false, false, true, false, true},  // plain: compared with the source
      {true, false, false, true, false},  // compressed only: never read back
      {false, true, true, false, true},   // encrypted: decrypted back and compared
      {true, true, true, false, true},    // both: decrypted and decompressed back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compress " << c.compress << " encrypt " << c.encrypt);
    CopySettings s;
    s.verify_after_backup = true;
    s.compress = c.compress;
    s.encrypt = c.encrypt;
    if (c.encrypt) s.key = &key;
    auto copied = copy("a.txt", s);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->verified, c.verified);
    EXPECT_EQ(copied->unverifiable, c.unverifiable);
    EXPECT_EQ(copied->source_blake3.has_value(), c.source_hash);
    if (c.source_hash) {
      EXPECT_EQ(*copied->source_blake3, *store::hash_file_blake3(src() / "a.txt"));
    }
  }
}

TEST_F(CopyTest, CheckComparesOnlyAnUnchangedSource) {
  write_file(src() / "a.txt", "abc");
  const auto facts = source_facts(src() / "a.txt");
  const std::string hash = *store::hash_file_blake3(src() / "a.txt");
  auto changed = *facts;
  changed.size += 1;
  struct Case {
    const char* what;
    std::optional<store::ManifestEntry> before;
    std::optional<std::string> copy_hash;
    bool check;
    CopyCheck::Kind kind;
    bool source_hash;
  };
  const Case cases[] = {
      {"check off", facts, hash, false, CopyCheck::Kind::NotChecked, false},
      {"equal", facts, hash, true, CopyCheck::Kind::Verified, true},
      {"one bit off", facts, std::string(63, '0') + "1", true, CopyCheck::Kind::Mismatch, true},
      {"source changed meanwhile", changed, hash, true, CopyCheck::Kind::NotChecked, false},
      {"no facts before", std::nullopt, hash, true, CopyCheck::Kind::NotChecked, false},
      {"copy not hashed", facts, std::nullopt, true, CopyCheck::Kind::NotChecked, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CopyCheck got = verify_copy_against_source(src() / "a.txt", c.before, c.copy_hash, c.check);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.source_hash.has_value(), c.source_hash);
  }
}

TEST_F(CopyTest, ReadBackOfADamagedCopyGivesTheCryptSentence) {
  const HeldKey key = test_key();
  write_file(src() / "a.txt", "secret words");
  CopySettings s;
  s.encrypt = true;
  s.key = &key;
  ASSERT_TRUE(copy("a.txt", s));
  std::string sealed = read_file(dst() / "a.txt.enc");
  sealed[40] ^= 1;
  write_file(dst() / "a.txt.enc", sealed);
  auto back = read_back_copy(dst() / "a.txt.enc", key, "a.txt", false);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), crypto::crypt_error_text(crypto::CryptError::integrity(0)));
  EXPECT_TRUE(
      read_back_copy(dst() / "a.txt.enc", test_key(8), "a.txt", false).error().find("key") !=
      std::string::npos);
}

// The disk gives back other bytes than it was given: the read-back that follows the writing
// finds it, and the damaged copy is neither put in place nor kept, nor is the copy it would
// have replaced stored as a version.
TEST_F(CopyTest, ACopyDamagedBetweenWriteAndReadBackIsNotPlaced) {
  const HeldKey key = test_key();
  const std::string content = sample_text(4096);
  struct Case {
    bool encrypt;
    std::string target, sentence;
  };
  const Case cases[] = {
      {false, "a.txt", "the copy did not match the original (4096 bytes read, checksums differ)"},
      {true, "a.txt.enc", "the encrypted copy was written and then could not be decrypted back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove_all(dir());
    write_file(src() / "a.txt", content);
    // Saved long before, so that its one read is not made again for being too fresh.
    testing::set_mtime(src() / "a.txt", 1'700'000'000, 500'000'000);
    write_file(dst() / c.target, "old copy");
    CopySettings s;
    s.verify_after_backup = true;
    s.keep_replaced = true;
    s.encrypt = c.encrypt;
    if (c.encrypt) s.key = &key;
    bool damaged = false;
    tuckvault::testing::FaultyStorage storage;
    // Between any two of the copy's calls into the file layer: one bit of the staged file
    // flipped once it has 100 bytes, before anything reads it back.
    storage.at_each_call = [&] {
      for (const auto& e : fs::directory_iterator(dst())) {
        if (damaged || !store::is_staged_name(e.path().filename().string()) ||
            fs::file_size(e.path()) < 100)
          continue;
        std::string bytes = read_file(e.path());
        bytes[64] ^= 1;
        write_file(e.path(), bytes);
        damaged = true;
      }
    };
    auto copied = copy("a.txt", s);
    ASSERT_TRUE(damaged);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().stage, CopyStage::Checking);
    EXPECT_TRUE(copied.error().message.starts_with(c.sentence)) << copied.error().message;
    EXPECT_EQ(read_file(dst() / c.target), "old copy");
    EXPECT_FALSE(fs::exists(dst() / ".tuckvault"));
    EXPECT_TRUE(staged_leftovers().empty());
  }
}

TEST_F(CopyTest, ReplacedCopyBecomesABlobFirst) {
  write_file(src() / "a.txt", "new content");
  write_file(dst() / "a.txt", "old content");
  const std::string old_hash = *store::hash_file_blake3(dst() / "a.txt");
  CopySettings s;
  s.keep_replaced = true;
  ASSERT_TRUE(copy("a.txt", s));
  EXPECT_EQ(read_file(dst() / "a.txt"), "new content");
  EXPECT_EQ(read_file(*store::blob_path(dst(), old_hash)), "old content");
}

// The replaced copy is taken into the store without its bytes being written again, so a drive
// that keeps the folders' entries in order (as a journaling filesystem does) but none of the
// data written since cannot leave that version empty: a power cut then leaves the old bytes at
// the blob's name. Also where the filesystem has no hard links and the copy is renamed instead.
TEST_F(CopyTest, AReplacedCopyOutlivesAPowerCutThatTakesEveryUnflushedWrite) {
  using Op = util::StorageFaults::Op;
  for (const int no_link : {0, EPERM}) {
    write_file(src() / "a.txt", "new content");
    write_file(dst() / "a.txt", "old content");
    const std::string old_hash = *store::hash_file_blake3(dst() / "a.txt");
    const fs::path blob = *store::blob_path(dst(), old_hash);
    CopySettings s;
    s.keep_replaced = true;
    tuckvault::testing::FaultyStorage storage;
    if (no_link) storage.fail(Op::link, no_link);
    ASSERT_TRUE(copy("a.txt", s)) << no_link;
    for (const fs::path& folder : {dst(), blob.parent_path()}) {
      util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(util::sync_fd(fd.get()), 0);
    }
    storage.power_cut();
    EXPECT_EQ(read_file(blob), "old content") << no_link;
    fs::remove_all(dst());
  }
}

// A copy renamed into the store goes back to its name when its replacement cannot be put there.
TEST_F(CopyTest, ACopyRenamedIntoTheStoreGoesBackWhenItsReplacementCannotBePlaced) {
  using Op = util::StorageFaults::Op;
  write_file(src() / "a.txt", "new content");
  write_file(dst() / "a.txt", "old content");
  const fs::path blob = *store::blob_path(dst(), *store::hash_file_blake3(dst() / "a.txt"));
  CopySettings s;
  s.keep_replaced = true;
  tuckvault::testing::FaultyStorage storage;
  storage.fail(Op::link, EPERM);
  // Every rename after the one that took the copy into the store fails.
  storage.at_each_call = [&] {
    if (fs::exists(blob)) storage.fail(Op::rename, EIO, 3);
  };
  auto copied = copy("a.txt", s);
  storage.at_each_call = nullptr;
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().stage, CopyStage::Placing);
  EXPECT_EQ(read_file(dst() / "a.txt"), "old content");
  EXPECT_TRUE(staged_leftovers().empty());
}

TEST_F(CopyTest, ACopyThatCannotBePreservedLeavesTheOldOneUntouched) {
  write_file(src() / "a.txt", "new content");
  write_file(dst() / "a.txt", "old content");
  write_file(dst() / ".tuckvault", "a file where the store folder should be");
  CopySettings s;
  s.keep_replaced = true;
  auto copied = copy("a.txt", s);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().stage, CopyStage::Preserving);
  EXPECT_TRUE(copied.error().message.starts_with(
      "the copy already on the destination could not be preserved, so it was left untouched "
      "rather than overwritten: "));
  EXPECT_EQ(read_file(dst() / "a.txt"), "old content");
  EXPECT_TRUE(staged_leftovers().empty());
}

TEST_F(CopyTest, AddOnlyCopiesGoIntoTheBlobStoreOnce) {
  write_file(src() / "a.txt", "kept forever");
  CopySettings s;
  s.add_only = true;
  auto first = copy("a.txt", s);
  ASSERT_TRUE(first) << first.error().message;
  const std::string hash = *store::hash_file_blake3(src() / "a.txt");
  EXPECT_EQ(first->stored, fs::path(*store::blob_path(dst(), hash)).lexically_relative(dst()));
  EXPECT_FALSE(fs::exists(dst() / "a.txt"));
  auto second = copy("a.txt", s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stored, first->stored);
  EXPECT_EQ(store::measure(dst()).blobs, 1u);
}

TEST_F(CopyTest, EncryptionWithoutAKeyWritesNothing) {
  write_file(src() / "a.txt", "secret");
  CopySettings s;
  s.encrypt = true;
  auto copied = copy("a.txt", s);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().stage, CopyStage::Writing);
  EXPECT_EQ(copied.error().message.size(), 247u);
  EXPECT_TRUE(fs::is_empty(dst()));
  RunTally tally;
  EXPECT_EQ(classify_copy_outcome(tally, copied, src() / "a.txt").kind, CopyOutcome::Kind::Failed);
  EXPECT_EQ(tally.errors, 1u);
}

// The words of a failure never decide: a source that can be read means the failure lay
// elsewhere (the backup folder, say), whatever it says, unless the failure is the source's own,
// as where it happened said. A file that could not be taken from the source is counted by the
// run, as not backed up, and is no error.
TEST_F(CopyTest, FailuresAreSortedIntoNotBackedUpAndFailed) {
  write_file(src() / "here.txt", "x");
  using K = CopyOutcome::Kind;
  struct Case {
    CopyStage stage;
    std::string message;
    std::string source;
    K kind;
    int source_error = 0;
    std::string words = {};
  };
  const Case cases[] = {
      {CopyStage::Writing, "Permission denied", "here.txt", K::Failed},
      {CopyStage::Writing, "Failed to read source file: permission denied", "here.txt", K::Failed},
      {CopyStage::Writing, "No such file or directory", "gone.txt", K::SkippedVanished},
      {CopyStage::Writing, "Disk full", "here.txt", K::Failed},
      {CopyStage::Writing, "Input/output error", "here.txt", K::Failed},
      {CopyStage::Checking, "Access is denied", "here.txt", K::Failed},
      {CopyStage::Placing, "could not move", "gone.txt", K::Failed},
      {CopyStage::Writing, "Input/output error", "here.txt", K::SkippedLocked, EIO,
       "Input/output error"},
      {CopyStage::Writing, "Failed to read source file: Input/output error", "here.txt",
       K::SkippedLocked, EIO, "Input/output error"},
      {CopyStage::Writing, "No such file or directory", "gone.txt", K::SkippedVanished, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunTally tally;
    std::optional<std::error_code> source_error;
    if (c.source_error) source_error = std::error_code(c.source_error, std::generic_category());
    std::expected<CopiedFile, CopyFailure> result =
        std::unexpected(CopyFailure{c.stage, c.message, source_error});
    CopyOutcome got = classify_copy_outcome(tally, result, src() / c.source);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == K::SkippedLocked) EXPECT_EQ(got.message, c.words);
    EXPECT_EQ(tally.files_skipped, 0u);
    EXPECT_EQ(tally.errors, c.kind == K::Failed ? 1u : 0u);
  }
}

// These tests run as root, whom no permission bits stop, so the error numbers are given here;
// test_backup.py meets a real unreadable file.
TEST(LockedFiles, AreTheSourcesThatRefuseReadingByPermission) {
  for (int err : {EACCES, EPERM}) EXPECT_TRUE(refuses_as_locked({err, std::system_category()}));
  for (int err : {ENOENT, EIO, EISDIR, ENXIO, EROFS})
    EXPECT_FALSE(refuses_as_locked({err, std::system_category()})) << err;
}

TEST_F(CopyTest, AVanishedSourceIsSkipped) {
  CopySettings s;
  auto copied = copy("gone.txt", s);
  ASSERT_FALSE(copied);
  RunTally tally;
  EXPECT_EQ(classify_copy_outcome(tally, copied, src() / "gone.txt").kind,
            CopyOutcome::Kind::SkippedVanished);
}

TEST(CompressedExtensions, AreRecognisedWhateverTheirCase) {
  for (const char* name : {"holiday.JPG", "backup.tar.gz", "a.flac", "x.Zst", "y.7z"})
    EXPECT_TRUE(is_already_compressed(name)) << name;
  for (const char* name : {"README", "a.txt", "archive.gz.txt", ".gz", "photo.jpgx"})
    EXPECT_FALSE(is_already_compressed(name)) << name;
}

TEST(RecordEntries, UnchangedAndRereadFilesKeepWhatStillHolds) {
  store::ManifestEntry previous{10, 100, "b3", "s3", "a.txt.zst", 7, "kid", false, std::nullopt};
  store::ManifestEntry facts;
  facts.size = 12;
  facts.mtime = 200;

  // A copy taken over is described by itself and the file as they are now: nothing of the
  // previous entry, which may be of another version, another name or another key.
  auto kept = entry_for_unchanged_file("a.txt", facts, store::FileHash{"h12", 12});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (store::ManifestEntry{12, 200, "h12", std::nullopt, "a.txt", 12, std::nullopt,
                                         false, std::nullopt}));
  auto unread = entry_for_unchanged_file("a.txt", facts, std::nullopt);
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->blake3);
  EXPECT_FALSE(unread->stored_size);
  EXPECT_FALSE(entry_for_unchanged_file("a.txt", std::nullopt, store::FileHash{"h", 1}));

  facts.size = 10;
  facts.mtime = 100;
  facts.unix_ = store::UnixMeta{0644, 1, 2};
  auto reread = entry_for_reread_file(&previous, facts, std::string("a.txt.zst"), "fresh");
  EXPECT_EQ(reread.blake3, "b3");
  EXPECT_EQ(reread.source_blake3, "fresh");
  EXPECT_EQ(reread.stored, "a.txt.zst");
  EXPECT_EQ(reread.unix_, facts.unix_);

  CopiedFile copied;
  copied.stored = "a.txt";
  copied.blake3 = "h";
  auto entry = entry_for_copied_file(std::nullopt, copied);
  EXPECT_EQ(entry.size, 0u);
  EXPECT_EQ(entry.stored, "a.txt");
  EXPECT_EQ(entry.blake3, "h");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
