/*
 * Checks that one stored backup copy is turned back into the user's file, whole or not at all. The
 * fixture makes a random key and content, a helper packs that content and then seals it, and a
 * record built from the finished bytes goes to the restore call together with a destination. The
 * tests then read back the destination's bytes, time and folder listing, because a leftover staged
 * file shows up only in the listing. A record has to be built before its copy is damaged, or its
 * hash would match the damage. The last test needs no files and works on names alone.
 */
#include "restore/copy_out.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "restore/backup_folder.hpp"
#include "store/staging.hpp"
#include "util/random.hpp"

namespace tuckvault::restore {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using state::testing::names_in;
using testing::blake3_of;
using testing::read_file;
using testing::write_bytes;

// Two and a half blocks of the encrypted-file format, half of it compressible.
std::string sample_content() {
  // The two parts add up to 1,300,000 + 1,321,440 = 2,621,440 bytes, which is 2.5 times 1,048,576.
  // Random bytes hardly shrink, so the zstd stream of this content still runs past one block, and
  // the compressed forms cross a block boundary too.
  std::vector<std::uint8_t> noise(1'300'000);
  util::random_bytes(noise);
  return std::string(noise.begin(), noise.end()) + std::string(1'321'440, 'z');
}

// Compresses in one call at level 5. ZSTD_compressBound gives the worst-case length, so the output
// cannot run out of room, and the second resize trims it to the length really written. The
// one-call form also puts the content's length in the frame header, which the blob test relies on.
std::string zstd_of(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 5));
  return out;
}

// Writes the stored copy of `content` in the given form and answers its path.
fs::path stored_copy(const fs::path& dir, std::string_view content, StoredForm form,
                     const crypto::Key32& key, std::string_view binding) {
  // Compression comes first because sealed bytes no longer compress, and a restore has to undo the
  // two steps in the opposite order. Both file names are fixed, so another call in the same folder
  // replaces the bytes behind a path answered earlier.
  const std::string body = form.compressed ? zstd_of(content) : std::string(content);
  const fs::path plain = dir / "plain-body";
  write_bytes(plain, body);
  if (!form.encrypted) return plain;
  const fs::path sealed = dir / "sealed-body";
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. The binding given here must be given again when the copy is opened: a copy sealed for
  // "a.txt" is refused as "b.txt" further down.
  EXPECT_TRUE(crypto::encrypt_file(plain, sealed, key, crypto::derive_key_id(key), binding));
  return sealed;
}

// The mask drops the file-type bits of st_mode, so that a regular file with owner-only access
// compares equal to 0600. The struct starts zeroed, so a failed stat answers 0 instead of garbage.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Whole seconds only. The nanoseconds are dropped, so a time that is off by less than a second can
// go unnoticed.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

// Sets access and modification time alike. A failed assertion here returns from this helper only,
// and the calling test carries on.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class CopyOut : public ::testing::Test {
 protected:
  // The stored copy at `path` with its recorded hash, as a record describes it.
  StoredCopy recorded(const fs::path& path, StoredForm form, std::string binding = "docs/a.txt") {
    // The hash covers the bytes as they lie in the store, after packing and sealing, while the
    // size is that of the original file. For a compressed copy the two therefore describe
    // different byte strings. The binding has to be the one the copy was sealed with.
    return {path, form, std::move(binding), blake3_of(read_file(path)), content.size()};
  }

  state::testing::TempDir dir;
  // Key and content are made anew for each test, so no test can depend on bytes left by another.
  const crypto::Key32 key = crypto::Key32::random();
  const std::string content = sample_content();
};

TEST_F(CopyOut, EveryStoredFormComesBackWholeWithItsTimeAndKeptToItsOwnerWhenAsked) {
  for (StoredForm form : {StoredForm{false, false}, StoredForm{false, true},
                          StoredForm{true, false}, StoredForm{true, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "encrypted " << form.encrypted << " compressed " << form.compressed);
    const fs::path copy = stored_copy(dir.path(), content, form, key, "docs/a.txt");
    // Set after the copy is written, because writing gives the file the current time. Without an
    // explicit time in the options this is what the restored file must show.
    set_mtime(copy, 1'600'000'000);
    for (FileAccess access : {FileAccess::usual, FileAccess::owner_only}) {
      const fs::path dest = dir / "out" / "nested" / "a.txt";
      CopyOutOptions options;
      options.access = access;
      // The recorded time of a point in time, or else the stored copy's own.
      if (access == FileAccess::owner_only) options.mtime = 1'700'000'000;
      // The key is handed over for the unencrypted forms as well and must not disturb them. The
      // value in the result says whether the copy was decompressed, not whether it was decrypted.
      auto done = restore_stored_file(recorded(copy, form), dest, &key, options);
      ASSERT_TRUE(done) << done.error().text;
      EXPECT_EQ(*done, form.compressed);
      // Compared inside EXPECT_TRUE so that a failure does not print two strings of 2.6 million
      // bytes.
      EXPECT_TRUE(read_file(dest) == content);
      EXPECT_EQ(mtime_of(dest), options.mtime ? 1'700'000'000 : 1'600'000'000);
      if (access == FileAccess::owner_only) {
        EXPECT_EQ(mode_of(dest), 0600u);
      }
      // A staged file left beside the destination would appear as a second name.
      EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"a.txt"});
      // The next round must again create both missing folders itself.
      fs::remove_all(dir / "out");
    }
  }
}

// The record's time is the time of the file the copy was made from: a decoded file of another
// length is not that file, and keeps the stored copy's own time.
TEST_F(CopyOut, TheRecordedTimeGoesOnlyToAFileOfTheRecordedLength) {
  // With a file of 2,621,440 bytes, a recorded 2,621,440 lets the recorded time through, while
  // 2,621,441 and 2,621,439 do not. An unknown size counts as no match.
  const struct {
    std::optional<std::uint64_t> recorded_size;
    bool recorded_time;
  } cases[] = {
      {content.size(), true},
      {content.size() + 1, false},
      {content.size() - 1, false},
      {std::nullopt, false},
  };
  for (StoredForm form :
       {StoredForm{false, true}, StoredForm{true, false}, StoredForm{true, true}}) {
    const fs::path copy = stored_copy(dir.path(), content, form, key, "docs/a.txt");
    set_mtime(copy, 1'600'000'000);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "encrypted " << form.encrypted << " compressed " << form.compressed
                   << " recorded size " << c.recorded_size.value_or(0));
      StoredCopy stored = recorded(copy, form);
      stored.size = c.recorded_size;
      CopyOutOptions options;
      options.mtime = 1'500'000'000;
      // Ties the time above to the length check. The content is still restored when the lengths
      // differ, so a wrong size costs the file its recorded time and nothing else.
      options.mtime_if_recorded_size = true;
      const fs::path dest = dir / "out" / "a.txt";
      auto done = restore_stored_file(stored, dest, &key, options);
      ASSERT_TRUE(done) << done.error().text;
      EXPECT_TRUE(read_file(dest) == content);
      EXPECT_EQ(mtime_of(dest), c.recorded_time ? 1'500'000'000 : 1'600'000'000);
      fs::remove_all(dir / "out");
    }
  }
}

// A blob of an add-only folder is named by its hash, which says nothing of its packing.
TEST_F(CopyOut, ABlobIsDecodedWhenItIsTheFilesZstdStreamAndOnlyThen) {
  const std::string users_zst = zstd_of("the user's own archive, which was never compressed again");
  // What decides is the recorded size against the length of the stored bytes. The user's own
  // archive is a valid zstd frame, but it is exactly as long as recorded, so it is already the
  // file. The sample's stream is shorter than the recorded 2,621,440 bytes, so it has to be
  // decoded. For a sealed blob the comparison must concern the decrypted bytes.
  const struct {
    std::string name;
    std::string stored;    // the blob's bytes (before any encryption)
    std::string restored;  // what must come back
    std::uint64_t size;    // the recorded size of the file
    bool encrypted, decoded;
  } cases[] = {
      {"compressed", zstd_of(content), content, content.size(), false, true},
      {"compressed and encrypted", zstd_of(content), content, content.size(), true, true},
      {"the user's own zstd file", users_zst, users_zst, users_zst.size(), false, false},
      {"the user's own, encrypted", users_zst, users_zst, users_zst.size(), true, false},
      {"plain", content, content, content.size(), false, false},
      // The file grew after it was measured: the frame declares its size then, the record the
      // size after, and the copy is as long as neither.
      {"compressed while it grew", zstd_of(content), content, content.size() + 10, false, true},
      {"empty", "", "", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blob = dir / "blob";
    write_bytes(blob, c.stored);
    fs::path copy = blob;
    if (c.encrypted) {
      copy = dir / "sealed-blob";
      ASSERT_TRUE(crypto::encrypt_file(blob, copy, key, crypto::derive_key_id(key), "a.txt"));
    }
    // The form says "not compressed" because a blob's name cannot tell, and the third flag marks
    // that as undecided. The answer checked below is thus what the restore found out from the
    // bytes.
    StoredCopy stored = recorded(copy, {c.encrypted, false, true}, "a.txt");
    stored.size = c.size;
    const fs::path dest = dir / "out" / "a.txt";
    auto done = restore_stored_file(stored, dest, &key);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(*done, c.decoded);
    EXPECT_TRUE(read_file(dest) == c.restored);
    fs::remove_all(dir / "out");
  }
}

TEST_F(CopyOut, AFailedCopyOutLeavesTheDestinationAsItWasAndNoStagedFile) {
  // Every refusal below aims at this one existing file, so a case that wrote to it would be caught
  // at once by the content check.
  const fs::path dest = dir / "out" / "a.txt";
  write_bytes(dest, "what was there");
  const fs::path sealed = stored_copy(dir.path(), content, {true, true}, key, "a.txt");
  const std::string sealed_bytes = read_file(sealed);
  const fs::path cut = dir / "cut";
  write_bytes(cut, sealed_bytes.substr(0, sealed_bytes.size() - 10));
  const fs::path not_zstd = dir / "not-zstd";
  write_bytes(not_zstd, "plain text, not a zstd frame");
  const fs::path cut_zstd = dir / "cut-zstd";
  // The first 5000 bytes hold a proper start of a frame but not its end, so decoding begins and
  // then runs out of input.
  write_bytes(cut_zstd, zstd_of(content).substr(0, 5000));
  const crypto::Key32 other = crypto::Key32::random();
  // Copies that read and decode, but are not the bytes the record has the hash of.
  const fs::path flipped = dir / "flipped";
  std::string plain = content;
  // One bit changes inside the noise and the length stays the same, which leaves the hash as the
  // sole sign of damage.
  plain[1'000'000] ^= 1;
  write_bytes(flipped, plain);
  const fs::path pipe = dir / "pipe";
  // Opening a pipe for reading normally waits for a writer. None ever comes here, so a restore
  // that opened it the plain way would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path link = dir / "link";
  // The target is a readable regular file, so the refusal has to come from the link itself.
  fs::create_symlink(flipped, link);
  const std::string damaged = "The copy at " + flipped.string() + " is not what was stored there";

  // Leaves hash and size empty unless told otherwise, so that the errors below come from reading,
  // opening or decoding and not from a hash mismatch.
  auto at = [](fs::path path, StoredForm form, std::string binding = "",
               std::optional<std::string> hash = std::nullopt) {
    return StoredCopy{std::move(path), form, std::move(binding), std::move(hash), std::nullopt};
  };
  // Messages are compared by their opening, as what follows can come from a library or the system.
  // The plain_copy flag is expected for the pipe and the link only when they are recorded as
  // neither encrypted nor compressed: the same pipe recorded as encrypted gives false.
  const struct {
    StoredCopy copy;
    const crypto::Key32* key;
    std::string opening;
    bool plain_copy = false;
  } cases[] = {
      {at(sealed, {true, true}, "a.txt"), nullptr,
       "This file is encrypted and TuckVault is not holding the key for this backup, so it was "
       "not restored and nothing was written in its place. Unlock this backup's encryption key "
       "and start the restore again."},
      {at(cut, {true, true}, "a.txt"), &key, "Could not restore " + cut.string() + ": "},
      {at(sealed, {true, true}, "b.txt"), &key, "Could not restore " + sealed.string() + ": "},
      {at(sealed, {true, true}, "a.txt"), &other, "Could not restore " + sealed.string() + ": "},
      {at(not_zstd, {false, true}), nullptr, "Decompression failed: "},
      {at(cut_zstd, {false, true}), nullptr, "Decompression failed: "},
      {at(dir / "absent", {false, true}), nullptr, "Failed to read compressed file: "},
      {at(flipped, {false, false}, "", blake3_of(content)), nullptr, damaged},
      {at(pipe, {false, false}), nullptr, "Not a regular file", true},
      {at(link, {false, false}), nullptr, "Not a regular file", true},
      {at(pipe, {true, false}), &key, "Failed to read " + pipe.string() + ": Not a regular file"},
  };
  for (const auto& c : cases) {
    auto done = restore_stored_file(c.copy, dest, c.key);
    ASSERT_FALSE(done) << c.copy.path;
    EXPECT_TRUE(done.error().text.starts_with(c.opening)) << done.error().text;
    EXPECT_EQ(done.error().plain_copy, c.plain_copy) << done.error().text;
    EXPECT_EQ(read_file(dest), "what was there");
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"a.txt"});
  }
  // A compressed copy with one byte changed may still decode; its recorded hash tells.
  std::string packed = zstd_of(content);
  packed[packed.size() / 2] ^= 0x40;
  write_bytes(flipped, packed);
  // No wording is checked, since either the decoder or the hash comparison may be the one to
  // refuse.
  auto done = restore_stored_file(at(flipped, {false, true}, "", blake3_of(zstd_of(content))), dest,
                                  nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(read_file(dest), "what was there");
  // The same destination accepts an undamaged copy, which shows that the refusals above were due
  // to the copies.
  EXPECT_TRUE(restore_stored_file(recorded(sealed, {true, true}, "a.txt"), dest, &key));
  EXPECT_TRUE(read_file(dest) == content);
}

// A sweep beside a copy-out that is still under way (another restore into the same folder) leaves
// its staged file alone, and removes one whose writer has gone.
TEST_F(CopyOut, ASweepRemovesOnlyTheStagedCopiesNoCopyOutHolds) {
  const fs::path out = dir / "out";
  // The name has to follow the staging pattern, or the sweep would have no reason to consider the
  // file.
  const fs::path abandoned = out / store::staged_name_of(0xab);
  write_bytes(abandoned, "left by a killed restore");
  const fs::path packed = stored_copy(dir.path(), content, {false, true}, key, "a.txt");
  // Preparing decodes into a staged file next to the destination but does not yet create "a.txt".
  // The two names counted next are therefore the abandoned file and this staged one. The result
  // must stay alive through the sweep, as it is what holds the staged file.
  auto prepared = prepare_stored_file(recorded(packed, {false, true}), out / "a.txt", nullptr);
  ASSERT_TRUE(prepared) << prepared.error().text;
  EXPECT_EQ(names_in(out).size(), 2u);
  EXPECT_EQ(sweep_abandoned_staged_copies(out, store::Clock::now()), 1u);
  EXPECT_FALSE(fs::exists(abandoned));
  // Committing takes over the prepared copy and puts it under its final name, which leaves one
  // name in the folder.
  ASSERT_TRUE(commit_prepared_copy(std::move(*prepared)));
  EXPECT_TRUE(read_file(out / "a.txt") == content);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"a.txt"});
}

// A copy read, decoded and written by three threads at once (as a large one is) comes back whole
// in every form, and a damaged or cut one is still refused with nothing put in place.
TEST_F(CopyOut, AnOverlappedCopyComesBackWholeAndADamagedOneIsStillRefused) {
  CopyOutOptions options;
  // A threshold of zero sends even this small sample through the threaded path.
  options.overlapped_from = 0;
  for (StoredForm form : {StoredForm{false, false}, StoredForm{false, true},
                          StoredForm{true, false}, StoredForm{true, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "encrypted " << form.encrypted << " compressed " << form.compressed);
    const fs::path copy = stored_copy(dir.path(), content, form, key, "docs/a.txt");
    const fs::path dest = dir / "out" / "a.txt";
    // Recorded before the damage below, so its hash still describes the good bytes.
    const StoredCopy at = recorded(copy, form);
    auto done = restore_stored_file(at, dest, &key, options);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_TRUE(read_file(dest) == content);

    std::string stored = read_file(copy);
    // In the plain form this lands among the trailing 'z' bytes, where nothing but the hash can
    // notice it.
    stored[stored.size() - 100] ^= 1;
    write_bytes(copy, stored);
    write_bytes(dest, "what was there");
    EXPECT_FALSE(restore_stored_file(at, dest, &key, options));
    // Half of the already changed bytes. For the plain form that is 1,310,720 of 2,621,440.
    write_bytes(copy, stored.substr(0, stored.size() / 2));
    EXPECT_FALSE(restore_stored_file(at, dest, &key, options));
    EXPECT_EQ(read_file(dest), "what was there");
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"a.txt"});
    fs::remove_all(dir / "out");
  }
}

TEST(StoredForm, ReadsEncryptionAndCompressionFromTheNames) {
  const std::string hidden = "ab/" + std::string(64, 'c');
  // The path is taken off the front of the stored name and the remaining ending is read:
  // "a.txt.zst.enc" leaves ".zst.enc", so both flags are set. "b.txt.zst" does not start with
  // "a.txt" and says nothing. An entry with an enc value counts as encrypted whatever its name,
  // which is how a hashed name is recognised.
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

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::restore
