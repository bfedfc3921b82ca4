#include "restore/copy_out.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "restore/backup_folder.hpp"
#include "util/random.hpp"

namespace tuckvault::restore {
namespace {

namespace fs = std::filesystem;
using state::testing::names_in;
using testing::BackupFolder;
using testing::read_file;
using testing::write_bytes;

// Two and a half blocks of the encrypted-file format, half of it compressible.
std::string sample_content() {
  std::vector<std::uint8_t> noise(1'300'000);
  util::random_bytes(noise);
  return std::string(noise.begin(), noise.end()) + std::string(1'321'440, 'z');
}

std::string zstd_of(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 5));
  return out;
}

// Writes the stored copy of `content` in the given form and answers its path.
fs::path stored_copy(const fs::path& dir, std::string_view content, StoredForm form,
                     const crypto::Key32& key, std::string_view binding) {
  const std::string body = form.compressed ? zstd_of(content) : std::string(content);
  const fs::path plain = dir / "plain-body";
  write_bytes(plain, body);
  if (!form.encrypted) return plain;
  const fs::path sealed = dir / "sealed-body";
  EXPECT_TRUE(crypto::encrypt_file(plain, sealed, key, crypto::derive_key_id(key), binding));
  return sealed;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class CopyOut : public ::testing::Test {
 protected:
  state::testing::TempDir dir;
  const crypto::Key32 key = crypto::Key32::random();
  const std::string content = sample_content();
};

TEST_F(CopyOut, EveryStoredFormComesBackWholeAndKeptToItsOwnerWhenAsked) {
  for (StoredForm form : {StoredForm{false, false}, StoredForm{false, true},
                          StoredForm{true, false}, StoredForm{true, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "encrypted " << form.encrypted << " compressed " << form.compressed);
    const fs::path copy = stored_copy(dir.path(), content, form, key, "docs/a.txt");
    for (FileAccess access : {FileAccess::usual, FileAccess::owner_only}) {
      const fs::path dest = dir / "out" / "nested" / "a.txt";
      auto done = form.encrypted || form.compressed
                      ? restore_stored_file(copy, dest, &key, "docs/a.txt", form.encrypted,
                                            form.compressed, access)
                      : copy_plain_file(copy, dest, access);
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(read_file(dest) == content);
      if (access == FileAccess::owner_only) {
        EXPECT_EQ(mode_of(dest), 0600u);
      }
      EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"a.txt"});
      fs::remove_all(dir / "out");
    }
  }
}

TEST_F(CopyOut, AFailedCopyOutLeavesTheDestinationAsItWasAndNoStagedFile) {
  const fs::path dest = dir / "out" / "a.txt";
  write_bytes(dest, "what was there");
  const fs::path sealed = stored_copy(dir.path(), content, {true, true}, key, "a.txt");
  const std::string sealed_bytes = read_file(sealed);
  const fs::path cut = dir / "cut";
  write_bytes(cut, sealed_bytes.substr(0, sealed_bytes.size() - 10));
  const fs::path not_zstd = dir / "not-zstd";
  write_bytes(not_zstd, "plain text, not a zstd frame");
  const fs::path cut_zstd = dir / "cut-zstd";
  write_bytes(cut_zstd, zstd_of(content).substr(0, 5000));
  const crypto::Key32 other = crypto::Key32::random();

  const struct {
    fs::path source;
    const crypto::Key32* key;
    std::string binding;
    bool encrypted, compressed;
    std::string opening;
  } cases[] = {
      {sealed, nullptr, "a.txt", true, true,
       "This file is encrypted and TuckVault is not holding the key for this backup, so it was "
       "not restored and nothing was written in its place. Unlock this backup's encryption key "
       "and start the restore again."},
      {cut, &key, "a.txt", true, true, "Could not restore " + cut.string() + ": "},
      {sealed, &key, "b.txt", true, true, "Could not restore " + sealed.string() + ": "},
      {sealed, &other, "a.txt", true, true, "Could not restore " + sealed.string() + ": "},
      {not_zstd, nullptr, "a.txt", false, true, "Decompression failed: "},
      {cut_zstd, nullptr, "a.txt", false, true, "Decompression failed: "},
      {dir / "absent", nullptr, "a.txt", false, true, "Failed to read compressed file: "},
  };
  for (const auto& c : cases) {
    auto done = restore_stored_file(c.source, dest, c.key, c.binding, c.encrypted, c.compressed);
    ASSERT_FALSE(done) << c.source;
    EXPECT_TRUE(done.error().starts_with(c.opening)) << done.error();
    EXPECT_EQ(read_file(dest), "what was there");
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"a.txt"});
  }
  EXPECT_TRUE(restore_stored_file(sealed, dest, &key, "a.txt", true, true));
  EXPECT_TRUE(read_file(dest) == content);
}

TEST(StoredForm, ReadsEncryptionAndCompressionFromTheNames) {
  const std::string hidden = "ab/" + std::string(64, 'c');
  const struct {
    std::string path;
    std::optional<std::string> stored;
    bool enc;
    StoredForm form;
  } cases[] = {
      {"a.txt", std::nullopt, false, {false, false}},  {"a.txt", "a.txt.zst", false, {false, true}},
      {"a.txt", "a.txt.zst.enc", false, {true, true}}, {"a.txt", "a.txt.enc", false, {true, false}},
      {"a.txt", "a.txt", true, {true, false}},         {"a.txt", hidden, true, {true, false}},
      {"a.zst", "a.zst", false, {false, false}},  // the path's own ending says nothing
      {"a.txt", "b.txt.zst", false, {false, false}},
  };
  for (const auto& c : cases) {
    store::ManifestEntry e;
    e.stored = c.stored;
    if (c.enc) e.enc = std::string(32, 'a');
    EXPECT_EQ(stored_form_of(c.path, e), c.form) << c.path << " " << c.stored.value_or("-");
  }
}

class LatestFile : public ::testing::Test {
 protected:
  std::expected<SingleFileRestore, std::string> copy_out(const std::string& path) {
    return copy_out_latest_file(b.folder, path, b.root / "out" / "x", &key);
  }

  BackupFolder b;
  const crypto::Key32 key = crypto::Key32::random();
};

TEST_F(LatestFile, FollowsTheRecordToTheCopyAndItsBinding) {
  const std::string content = "hello, stored under a hashed name";
  const std::string hidden = "0f/" + std::string(64, 'e');
  const fs::path body = b.root / "body";
  write_bytes(body, content);
  fs::create_directories((b.folder / hidden).parent_path());
  ASSERT_TRUE(
      crypto::encrypt_file(body, b.folder / hidden, key, crypto::derive_key_id(key), hidden));
  auto& e = b.entries["docs/x.txt"];
  e.size = content.size();
  e.stored = hidden;
  e.enc = crypto::encode_hex(crypto::derive_key_id(key));
  e.bound_to_stored = true;
  b.add("plain.txt", "just a copy").size = 99;
  b.write_record();

  auto done = copy_out("docs/x.txt");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), content);
  EXPECT_EQ(done->bytes, content.size());
  EXPECT_TRUE(done->was_encrypted);
  EXPECT_FALSE(done->was_compressed);
  EXPECT_EQ(done->matches_recorded_size, true);

  done = copy_out("plain.txt");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), "just a copy");
  EXPECT_FALSE(done->was_encrypted);
  EXPECT_EQ(done->matches_recorded_size, false);  // a size that disagrees is said, not refused
}

TEST_F(LatestFile, TakesANameTheRecordDoesNotKnowAsTheNameOnTheDrive) {
  const fs::path body = b.root / "body.zst";
  write_bytes(body, zstd_of("typed by hand"));
  ASSERT_TRUE(crypto::encrypt_file(body, b.folder / "notes.txt.zst.enc", key,
                                   crypto::derive_key_id(key), "notes.txt"));
  auto done = copy_out("notes.txt.zst.enc");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(b.root / "out" / "x"), "typed by hand");
  EXPECT_TRUE(done->was_encrypted && done->was_compressed);
  EXPECT_EQ(done->matches_recorded_size, std::nullopt);
}

TEST_F(LatestFile, RefusesWithNothingWritten) {
  b.add("escape", "x", "../outside");
  write_bytes(b.root / "outside", "not the backup's");
  b.entries["gone.txt"] = store::ManifestEntry{};
  b.write_record();
  const struct {
    std::string path;
    std::string sentence;
  } cases[] = {
      {"escape",
       "TuckVault will not follow \"../outside\" as a name inside this backup, so it cannot "
       "restore that file. Nothing was written."},
      {".backup-manifest.json",
       "That file is one of TuckVault's own record files rather than one of yours, so there is "
       "nothing to restore from it. Nothing was written."},
      {"gone.txt",
       "This backup does not hold a copy of that file any more. TuckVault looked for "
       "it at " +
           (b.folder / "gone.txt").string() + ". Nothing was written."},
  };
  for (const auto& c : cases) {
    auto done = copy_out(c.path);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error(), c.sentence);
  }
  EXPECT_FALSE(fs::exists(b.root / "out"));
  auto done = copy_out_latest_file(b.root / "no-such-folder", "a", b.root / "out" / "x", nullptr);
  EXPECT_EQ(done.error(), "Backup folder not found: " + (b.root / "no-such-folder").string() +
                              "\n\nMake sure the backup drive is connected.");
}

}  // namespace
}  // namespace tuckvault::restore
