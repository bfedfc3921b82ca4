/*
 * Tests how state documents are written, loaded and tidied up after a stopped write. The writing
 * tests check that the target holds a whole document, old or new, while a storage fake fails
 * chosen calls or imitates a power cut. The loading tests put small text documents in a file and
 * its ".bak" copy, then check both the outcome and what is left on disk. The settling tests stop a
 * write part way through a hook and let settle_write_temporaries decide what to take, remove or
 * leave. The last tests cover two functions that work on names and paths alone.
 */
#include "state/persist.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>

#include "fakes/faulty_storage.hpp"
#include "state/logging.hpp"
#include "state/temp_dir.hpp"
#include "util/posix.hpp"

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A document reader for the tests: a document is "doc:" followed by its text.
std::expected<std::string, std::string> read_doc(std::string_view bytes) {
  // The four characters of the marker are cut off, so "doc:new" gives "new". A file cut short to
  // "do" fails this check, which is how the tests make a truncated document; "doc:" alone is a
  // valid document with no text.
  if (!bytes.starts_with("doc:")) return std::unexpected(std::string("not a document"));
  return std::string(bytes.substr(4));
}

void make_sparse_file(const std::filesystem::path& p, std::uintmax_t size) {
  write_file(p, "");
  // Growing the file this way writes none of its bytes, so where the filesystem supports holes a
  // file above the size cap costs hardly any space. It reads back as zeros.
  std::filesystem::resize_file(p, size);
}

// Gives bare names without the folder, so callers join them to dir before opening them.
std::vector<std::string> names_starting(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& name : names_in(dir))
    if (name.starts_with(prefix)) found.push_back(name);
  return found;
}

// ---- write_file_atomically ------------------------------------------------------------------

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNothingBeside) {
  TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("first")));
  ASSERT_TRUE(write_file_atomically(target, std::string_view("second, longer")));
  EXPECT_EQ(read_file(target), "second, longer");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));

  // The length is given because the text holds a zero byte; built from the literal alone, the
  // string would end after "a". The 4 bytes are a, zero, b and 0xff.
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomically(target, binary));
  EXPECT_EQ(read_file(target), binary);
}

TEST(WriteFileAtomically, IgnoresALeftoverTemporary) {
  TempDir dir;
  // Named as a temporary of config.json would be: a dot, the target's name, a dot and six
  // characters. A write has to use another name and leave this one alone; clearing leftovers
  // belongs to settle_write_temporaries.
  write_file(dir / ".config.json.AbC123", "half a doc");
  ASSERT_TRUE(write_file_atomically(dir / "config.json", std::string_view("doc:whole")));
  EXPECT_EQ(read_file(dir / "config.json"), "doc:whole");
  EXPECT_EQ(read_file(dir / ".config.json.AbC123"), "half a doc");
}

TEST(WriteFileAtomically, RefusesAPathWithoutAFileName) {
  TempDir dir;
  // A trailing slash, a final ".." and the root all name a folder. The refusal must come before
  // any temporary is created, as the empty folder at the end shows.
  for (const auto& target : {dir.path() / "", dir.path() / "..", std::filesystem::path("/")}) {
    auto r = write_file_atomically(target, std::string_view("x"));
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().code, util::ErrorCode::invalid);
    EXPECT_EQ(r.error().text(), "path is a directory");
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(WriteFileAtomically, DoesNotCreateAMissingFolder) {
  TempDir dir;
  auto r = write_file_atomically(dir / "absent" / "state.json", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, util::ErrorCode::not_found);
  // The missing folder was not made, and no temporary was put in the folder above it instead.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A folder in the target's place makes the rename fail: the folder is untouched, and the new
// content, reported as not written, is nowhere a later settling could take it from.
TEST(WriteFileAtomically, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state.json");
  write_file(dir / "state.json" / "inside", "kept");
  const std::string pieces[] = {"new ", "content"};
  // The one-text form and the form taking a list of pieces must both remove their temporary when
  // the rename fails.
  for (bool in_pieces : {false, true}) {
    auto r = in_pieces ? write_file_atomically(dir / "state.json", std::span(pieces))
                       : write_file_atomically(dir / "state.json", std::string_view("new content"));
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(dir / "state.json" / "inside"), "kept");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json")) << in_pieces;
  }
}

// A write, flush or rename that the drive refuses is reported with the drive's own reason, and
// the old document stays whole, also after a power cut.
TEST(WriteFileAtomicallyUnderFaults, AFailedWriteFlushOrRenameIsReportedAndKeepsTheOldFile) {
  using Op = util::StorageFaults::Op;
  // Each pair is the call that fails and its error: no space on the write, an I/O error on the
  // flush, and a rename across filesystems.
  for (auto [op, err] : {std::pair{Op::write, ENOSPC}, {Op::sync, EIO}, {Op::rename, EXDEV}}) {
    TempDir dir;
    const auto target = dir / "state.json";
    // The old document is in place before the fault is set, so only the write under test meets it.
    write_file(target, "doc:old");
    tuckvault::testing::FaultyStorage storage;
    storage.fail(op, err);
    auto r = write_file_atomically(target, std::string_view("doc:new"));
    ASSERT_FALSE(r) << err;
    EXPECT_THAT(r.error().text(), HasSubstr(util::os_error_text(err)));
    // Checked before the power cut, so the temporary was removed by the failing write itself.
    EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json")) << err;
    storage.power_cut();
    EXPECT_EQ(read_file(target), "doc:old") << err;
  }
}

// A network or FUSE filesystem may carry a rename out and still answer EIO. Whatever the writer
// then makes of it, the target holds a whole document, old or new, and no temporary is left.
TEST(WriteFileAtomicallyUnderFaults, ARenameCarriedOutButReportedFailedNeverEmptiesTheTarget) {
  using Write = std::function<util::Result<void>(const std::filesystem::path&)>;
  const std::string pieces[] = {"doc:", "new"};
  // Every way of writing has to keep the same rule. The "copy" writer takes its bytes from the
  // file "from", which is made in each round so that the folder listing is the same for all four.
  const std::pair<const char*, Write> writers[] = {
      {"bytes",
       [](const auto& to) { return write_file_atomically(to, std::string_view("doc:new")); }},
      {"private", [](const auto& to) { return write_private_file_atomically(to, "doc:new"); }},
      {"pieces", [&](const auto& to) { return write_file_atomically(to, std::span(pieces)); }},
      {"copy", [](const auto& to) { return copy_file_atomically(to.parent_path() / "from", to); }},
  };
  for (const auto& [name, write] : writers) {
    TempDir dir;
    const auto target = dir / "state.json";
    write_file(target, "doc:old");
    write_file(dir / "from", "doc:new");
    {
      // The inner block ends the fault before the results are read. The write's own answer is
      // dropped, because success and failure are both allowed here.
      tuckvault::testing::FaultyStorage storage;
      storage.fail_after_making(util::StorageFaults::Op::rename, EIO);
      (void)write(target);
    }
    EXPECT_THAT(read_file(target), ::testing::AnyOf("doc:old", "doc:new")) << name;
    EXPECT_THAT(names_in(dir.path()), ElementsAre("from", "state.json")) << name;
  }
}

// A power cut at any call of the write leaves the old or the new document, whole; once the write
// has returned, the new one.
TEST(WriteFileAtomicallyUnderFaults, APowerCutLeavesTheOldOrTheNewDocumentAndTheNewOnceReturned) {
  const std::string pieces[] = {"doc:new ", "in pieces"};
  for (bool in_pieces : {false, true}) {
    TempDir dir;
    const auto target = dir / "state.json";
    write_file(target, "doc:old");
    const std::string wanted = in_pieces ? "doc:new in pieces" : "doc:new and longer";
    tuckvault::testing::FaultyStorage storage;
    std::set<std::string> left;
    // Notes at each storage call what a power cut at that moment would leave in the target. A
    // missing file is entered as "<no file>", so a moment without any document would show as an
    // extra member of the set.
    storage.at_each_call = [&] { left.insert(storage.lasting(target).value_or("<no file>")); };
    ASSERT_TRUE(in_pieces ? write_file_atomically(target, std::span(pieces))
                          : write_file_atomically(target, std::string_view(wanted)));
    // Equality asks for both members: the old document had to be the lasting one at some call and
    // the new one at a later one, with nothing half written in between.
    EXPECT_EQ(left, (std::set<std::string>{"doc:old", wanted}));
    storage.power_cut();
    EXPECT_EQ(read_file(target), wanted);
    EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));
  }
}

TEST(CopyFileAtomically, CopiesTheBytes) {
  TempDir dir;
  // Large enough that a copy through a small buffer needs several rounds, so a lost or repeated
  // part would show in the comparison.
  const std::string big(300'000, 'z');
  write_file(dir / "from", big);
  ASSERT_TRUE(copy_file_atomically(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), big);
  EXPECT_THAT(names_in(dir.path()), ElementsAre("from", "to"));
  EXPECT_EQ(copy_file_atomically(dir / "absent", dir / "to2").error().code,
            util::ErrorCode::not_found);
  // The failed copy has left neither an empty "to2" nor a temporary.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("from", "to"));
}

// ---- the capped reader ----------------------------------------------------------------------

TEST(ReadStateFile, MissingIsNotFoundAtOnceWithoutWarning) {
  TempDir dir;
  log::Capture capture;
  // A file absent from an existing folder and a path whose folder is absent get the same answer.
  // The empty log shows that neither went through the retries, which warn at each attempt.
  for (const auto& p : {dir / "checks.json", dir / "absent" / "checks.json"}) {
    auto r = read_state_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, util::ErrorCode::not_found);
  }
  EXPECT_TRUE(capture.events().empty());
}

TEST(ReadStateFile, UnreadableFileIsTriedThreeTimes40msApart) {
  TempDir dir;
  // A folder in the file's place fails the same way at each attempt, so all the tries are used up.
  std::filesystem::create_directory(dir / "queue.json");
  log::Capture capture;
  // The steady clock is not moved by changes to the system time, which could otherwise make the
  // measured pause too short.
  const auto start = std::chrono::steady_clock::now();
  auto r = read_state_file(dir / "queue.json");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, util::ErrorCode::invalid);
  EXPECT_EQ(r.error().text(), "Is a directory");
  auto warnings = capture.with_message("state file could not be read; retrying");
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i].level, log::Level::warn);
    EXPECT_EQ(warnings[i].target, "tuckvault_lib::persist");
    EXPECT_EQ(warnings[i].field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warnings[i].field("path"), (dir / "queue.json").string());
    EXPECT_EQ(warnings[i].field("error"), "Is a directory");
  }
  // Three tries have two pauses between them, 2 x 40 = 80 ms. Only the lower bound is checked,
  // since a busy machine may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(80));  // two pauses, none after the last try
}

TEST(ReadStateFile, SizeCapIsInclusive) {
  TempDir dir;
  // The cap is 67108864 bytes, which is 64 MiB. A file of exactly that size is read in full; one
  // of 67108865 is refused.
  make_sparse_file(dir / "at-cap", kStateFileSizeCap);
  make_sparse_file(dir / "over-cap", kStateFileSizeCap + 1);

  log::Capture capture;
  auto at_cap = read_state_file(dir / "at-cap");
  ASSERT_TRUE(at_cap) << at_cap.error().text();
  EXPECT_EQ(at_cap->size(), kStateFileSizeCap);
  // Still empty after the read at the cap, so the single event counted further down belongs to the
  // refusal alone.
  EXPECT_TRUE(capture.events().empty());

  auto over = read_state_file(dir / "over-cap");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, util::ErrorCode::corrupt);
  EXPECT_EQ(over.error().text(),
            (dir / "over-cap").string() +
                " is 67108865 bytes, which is larger than TuckVault reads for a file of this kind "
                "(67108864 bytes). It has not been changed.");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);  // the refusal, and no read was tried
  EXPECT_EQ(events[0].message,
            "state file is far larger than this kind of document can be; refusing to read it");
  EXPECT_EQ(events[0].field("bytes"), "67108865");
  EXPECT_EQ(events[0].field("limit"), "67108864");
  EXPECT_EQ(std::filesystem::file_size(dir / "over-cap"), kStateFileSizeCap + 1);
}

// ---- the loaders ----------------------------------------------------------------------------

std::string outcome_name(const StateLoad<std::string>& load) {
  // Indexed by the position of the variant's alternative, so these names must stay in the order in
  // which StateLoad lists its types. A new or moved alternative needs the same change here.
  static constexpr const char* kNames[] = {"loaded", "missing", "recovered", "damaged",
                                           "unreadable"};
  return kNames[load.index()];
}

// One state of the disk before a load and what the load must give. The file and the copy are
// described by their contents.
struct LoadCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::optional<std::string> file;  // none: absent
  // Puts a folder at the path itself, so such a case has to leave file empty.
  bool file_is_folder;
  std::optional<std::string> bak;
  const char* outcome;
  // Left as "" for the other outcomes, where it is not compared.
  const char* document;  // of Loaded and Recovered
};

class LoadStateFile : public ::testing::TestWithParam<LoadCase> {};

// Every outcome, and what each leaves on disk: the file itself is never changed; ".bak" is
// rewritten only by a good load; a ".corrupt-" copy only when the file did not parse.
TEST_P(LoadStateFile, GivesTheOutcomeAndKeepsTheUsersFiles) {
  const LoadCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "history.json";
  if (c.file) write_file(path, *c.file);
  if (c.file_is_folder) std::filesystem::create_directory(path);
  if (c.bak) write_file(bak_path(path), *c.bak);

  // One load for each case. The checks of the document and of the error text apply only to the
  // alternative it gave, and the checks of the disk follow for every outcome.
  auto load = load_state_file(path, read_doc);
  EXPECT_EQ(outcome_name(load), c.outcome);
  if (auto* loaded = std::get_if<Loaded<std::string>>(&load)) {
    EXPECT_EQ(loaded->document, c.document);
  }
  if (auto* rec = std::get_if<Recovered<std::string>>(&load)) {
    EXPECT_EQ(rec->document, c.document);
  }
  if (auto* unreadable = std::get_if<Unreadable>(&load)) {
    EXPECT_EQ(unreadable->error, "Is a directory");
  }

  if (c.file) {
    EXPECT_EQ(read_file(path), *c.file);
  }
  // Uses the same reader as the load, so what is expected of ".bak" and of the ".corrupt-" copy
  // follows from the case's contents. An absent file counts as not parsed here.
  const bool parsed = c.file && read_doc(*c.file).has_value();
  if (parsed) {
    EXPECT_EQ(read_file(bak_path(path)), *c.file);
  } else if (c.bak) {
    EXPECT_EQ(read_file(bak_path(path)), *c.bak);
  } else {
    EXPECT_FALSE(std::filesystem::exists(bak_path(path)));
  }

  auto corrupt = names_starting(dir.path(), "history.json.corrupt-");
  if (c.file && !parsed) {
    ASSERT_EQ(corrupt.size(), 1u);
    // The suffix is a time such as 20250131T094512Z: eight digits, a T, six digits and a Z.
    EXPECT_TRUE(std::regex_match(corrupt[0], std::regex(R"(history\.json\.corrupt-\d{8}T\d{6}Z)")));
    // The damaged bytes are copied and not moved: they were found unchanged in the file itself
    // above and must be here too.
    EXPECT_EQ(read_file(dir / corrupt[0]), *c.file);
  } else {
    EXPECT_TRUE(corrupt.empty());
  }
}

// In "absent" and "folder_in_its_place" a good copy exists and is still not used: recovery is for
// a file that can be read but does not parse. "garbage_with_bad_bak" shows that the copy must
// parse as well, or the outcome is damaged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadStateFile,
    ::testing::Values(
        LoadCase{"good", "doc:new", false, "doc:old", "loaded", "new"},
        LoadCase{"good_without_bak", "doc:new", false, std::nullopt, "loaded", "new"},
        LoadCase{"absent", std::nullopt, false, "doc:old", "missing", ""},
        LoadCase{"garbage_with_good_bak", "\x01garbage", false, "doc:old", "recovered", "old"},
        LoadCase{"truncated_with_good_bak", "do", false, "doc:old", "recovered", "old"},
        LoadCase{"garbage_without_bak", "garbage", false, std::nullopt, "damaged", ""},
        LoadCase{"garbage_with_bad_bak", "garbage", false, "also garbage", "damaged", ""},
        LoadCase{"folder_in_its_place", std::nullopt, true, "doc:old", "unreadable", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A ".bak" copy that already holds the file's bytes is left as it is; one that differs, or is no
// plain file, is replaced.
TEST(LoadStateFileCopy, IsWrittenOnlyWhenItWouldChange) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "doc:same");
  // The first load creates the copy, whose inode number is then compared with the one after a
  // second load of the same bytes.
  ASSERT_TRUE(std::holds_alternative<Loaded<std::string>>(load_state_file(path, read_doc)));
  struct stat first {};
  ASSERT_EQ(::stat(bak_path(path).c_str(), &first), 0);
  ASSERT_TRUE(std::holds_alternative<Loaded<std::string>>(load_state_file(path, read_doc)));
  struct stat again {};
  ASSERT_EQ(::stat(bak_path(path).c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);  // a rewrite renames a new file into place

  // Both texts are 8 bytes long, so a comparison of sizes alone would miss the change.
  write_file(path, "doc:some");  // as long as the copy, not the same
  (void)load_state_file(path, read_doc);
  EXPECT_EQ(read_file(bak_path(path)), "doc:some");
  // Removed first because a link cannot be created under a name that is taken.
  std::filesystem::remove(bak_path(path));
  // The copy now leads back to the file, so its bytes read as equal. Judged by content alone it
  // would stay, and there would be no second copy to recover from. The load has to put a plain
  // file in its place.
  std::filesystem::create_symlink(path, bak_path(path));
  (void)load_state_file(path, read_doc);
  EXPECT_FALSE(std::filesystem::is_symlink(bak_path(path)));
  EXPECT_EQ(read_file(bak_path(path)), "doc:some");
}

// A pipe opened for reading waits for a writer: every reader here must refuse it instead.
TEST(LoadStateFileOnAPipe, IsRefusedAtOnceWhereverThePipeStands) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Nothing opens the writing end, so a reader that waited for one would hang this test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto load = load_state_file(path, read_doc);
  ASSERT_TRUE(std::holds_alternative<Unreadable>(load));
  // The pipe gives Unreadable and not Damaged: no bytes were read from it, so there is nothing to
  // keep a copy of.
  EXPECT_EQ(std::get<Unreadable>(load).error, "Not a regular file");
  EXPECT_FALSE(read_bak_copy(path, read_doc));

  // A damaged file whose ".bak" is a pipe: no usable copy, and the damaged bytes are kept.
  std::filesystem::remove(path);
  write_file(path, "garbage");
  ASSERT_EQ(::mkfifo(bak_path(path).c_str(), 0600), 0);
  EXPECT_TRUE(std::holds_alternative<Damaged>(load_state_file(path, read_doc)));
  auto corrupt = names_starting(dir.path(), "config.json.corrupt-");
  ASSERT_EQ(corrupt.size(), 1u);
  EXPECT_EQ(read_file(dir / corrupt[0]), "garbage");

  // Copying opens its source too, so it must refuse the pipe in the same way and leave no target
  // behind.
  auto copied = copy_file_atomically(bak_path(path), dir / "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "Not a regular file");
  EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

TEST(LoadStateFileOversize, IsUnreadableWithTheRefusalAndTouchesNothing) {
  TempDir dir;
  const auto path = dir / "releases.json";
  make_sparse_file(path, kStateFileSizeCap + 1);
  auto load = load_state_file(path, read_doc);
  ASSERT_TRUE(std::holds_alternative<Unreadable>(load));
  EXPECT_THAT(std::get<Unreadable>(load).error,
              HasSubstr(" is 67108865 bytes, which is larger than TuckVault reads"));
  // Refusing by size is not the same as failing to parse: no ".corrupt-" copy of the large file is
  // made and no ".bak" appears.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("releases.json"));
}

TEST(LoadStateFileDamaged, MakesOneCorruptCopyPerRun) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "garbage");
  write_file(bak_path(path), "doc:old");
  ASSERT_TRUE(std::holds_alternative<Recovered<std::string>>(load_state_file(path, read_doc)));
  auto corrupt = names_starting(dir.path(), "config.json.corrupt-");
  ASSERT_EQ(corrupt.size(), 1u);
  // Were a second copy made, it would show up again after this.
  std::filesystem::remove(dir / corrupt[0]);
  // The document is recovered again but no new copy is made. The earlier copy is gone from the
  // disk by now, so the knowledge that it was made has to be held in the running process.
  ASSERT_TRUE(std::holds_alternative<Recovered<std::string>>(load_state_file(path, read_doc)));
  EXPECT_TRUE(names_starting(dir.path(), "config.json.corrupt-").empty());
  EXPECT_EQ(read_file(bak_path(path)), "doc:old");
}

TEST(LoadStateFileBak, OversizedBakIsNotUsable) {
  TempDir dir;
  const auto path = dir / "checks.json";
  write_file(path, "garbage");
  // The size cap holds for the copy as well. A load, a peek and the direct reader all treat this
  // one as absent, so the garbage in the file leaves nothing to return.
  make_sparse_file(bak_path(path), kStateFileSizeCap + 1);
  EXPECT_TRUE(std::holds_alternative<Damaged>(load_state_file(path, read_doc)));
  EXPECT_TRUE(std::holds_alternative<Damaged>(peek_state_file(path, read_doc)));
  EXPECT_EQ(read_bak_copy(path, read_doc), std::nullopt);
}

TEST(PeekStateFile, ChangesNothingOnDisk) {
  TempDir dir;
  const auto good = dir / "good.json";
  write_file(good, "doc:new");
  write_file(bak_path(good), "doc:old");
  const auto bad = dir / "bad.json";
  write_file(bad, "garbage");
  write_file(bak_path(bad), "doc:old");
  const auto before = names_in(dir.path());

  auto g = peek_state_file(good, read_doc);
  ASSERT_TRUE(std::holds_alternative<Loaded<std::string>>(g));
  EXPECT_EQ(std::get<Loaded<std::string>>(g).document, "new");
  auto b = peek_state_file(bad, read_doc);
  ASSERT_TRUE(std::holds_alternative<Recovered<std::string>>(b));
  EXPECT_EQ(std::get<Recovered<std::string>>(b).document, "old");

  // A load of these files would have added a ".corrupt-" copy beside bad.json. The check below
  // covers the other change a load makes, bringing good.json's ".bak" up to date.
  EXPECT_EQ(names_in(dir.path()), before);
  EXPECT_EQ(read_file(bak_path(good)), "doc:old");
}

TEST(ReadBakCopy, GivesTheLastKnownGoodDocumentOrNone) {
  TempDir dir;
  // The files a.json and b.json themselves are not created: read_bak_copy looks at the copy alone.
  // For c.json there is no copy either, which gives the same empty answer as one that does not
  // parse.
  write_file(bak_path(dir / "a.json"), "doc:kept");
  write_file(bak_path(dir / "b.json"), "garbage");
  EXPECT_EQ(read_bak_copy(dir / "a.json", read_doc), "kept");
  EXPECT_EQ(read_bak_copy(dir / "b.json", read_doc), std::nullopt);
  EXPECT_EQ(read_bak_copy(dir / "c.json", read_doc), std::nullopt);
}

// Readers of the other subsystems return their own error types; any std::expected will do.
TEST(LoadStateFileReaders, TakeAnyExpectedResult) {
  TempDir dir;
  write_file(dir / "n.json", "42");
  // Holds just a number and has no text form, so this test stops compiling if the loader starts to
  // need a string from the reader's error.
  struct ParseError {
    int code;
  };
  auto read_int = [](std::string_view b) -> std::expected<int, ParseError> {
    if (b != "42") return std::unexpected(ParseError{1});
    return 42;
  };
  auto load = load_state_file(dir / "n.json", read_int);
  ASSERT_TRUE(std::holds_alternative<Loaded<int>>(load));
  EXPECT_EQ(std::get<Loaded<int>>(load).document, 42);
}

// ---- temporaries left behind ----------------------------------------------------------------

// Documents "doc:" + text are ours, "other:" + text another owner's; anything else is not whole.
TemporaryContent judge_doc(std::string_view bytes) {
  // Judged by the first characters alone, so a document cut short counts as not whole only when
  // the cut falls inside the marker. Empty content is not whole, which the live write test relies
  // on.
  if (bytes.starts_with("doc:")) return TemporaryContent::ours;
  if (bytes.starts_with("other:")) return TemporaryContent::foreign;
  return TemporaryContent::not_whole;
}

// Accepts state.json and also state.json.bak, which the live write test needs. It leaves out
// unrelated.json, whose temporary must therefore survive every settling.
bool targets_state(std::string_view target) { return target.starts_with("state.json"); }

// A write of `bytes` over `target` stopped at `step`, the way a killed process stops: its
// temporary stays, with what it held then. Gives the temporary's path.
std::filesystem::path left_by_a_write_stopped_at(const std::filesystem::path& target,
                                                 std::string_view bytes, WriteStep step) {
  struct Stopped {};
  // The hook lambda captures nothing, so the step to stop at reaches it through this static
  // variable. For the same reason the helper must not run on two threads at once.
  static WriteStep stop_at;
  stop_at = step;
  const std::string prefix = "." + target.filename().string() + ".";
  // Several temporaries of one target may lie side by side, so the new one is found by comparing
  // the names from before and after the write.
  const auto before = names_starting(target.parent_path(), prefix);
  set_write_step_hook([](WriteStep reached) {
    // The exception leaves write_file_atomically at this step, so the rename that would use up the
    // temporary is not reached.
    if (reached == stop_at) throw Stopped{};
  });
  try {
    (void)write_file_atomically(target, bytes);
  } catch (const Stopped&) {
  }
  // Taken off before anything else is written, or a later write would be stopped at the same step.
  set_write_step_hook(nullptr);
  // A temporary is the prefix plus six characters. The length matters because
  // ".state.json.bak.AbC123", a temporary of state.json.bak, starts with ".state.json." too: it
  // has 10 characters after that prefix, not 6.
  for (const auto& name : names_starting(target.parent_path(), prefix))
    if (std::find(before.begin(), before.end(), name) == before.end() &&
        name.size() == prefix.size() + 6)
      return target.parent_path() / name;
  // Reached when the write ended without leaving a new temporary, for example because the step was
  // not met. The failure is not a fatal one, since those cannot be used in a function that returns
  // a value.
  ADD_FAILURE() << "no temporary left for " << target;
  return {};
}

TEST(SettleWriteTemporaries, KeepsWhatMayBeTheOnlyCopyAndClearsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> target;  // none: no target file
    std::string written;
    WriteStep stopped_at;
    std::string target_after;  // "" when there is still no target
    bool temporary_stays;
  };
  const WriteStep half = WriteStep::half_written, whole = WriteStep::written;
  // A temporary is taken only when it is whole and ours and the target is absent or damaged. So
  // "doc:new" replaces "garbage", but beside "doc:old" or "other:x" it is removed and the target
  // stays. Content of another owner is neither taken nor removed.
  const Case cases[] = {
      {"cut short, no target", std::nullopt, "doc:new", half, "", false},
      {"whole, no target: taken", std::nullopt, "doc:new", whole, "doc:new", false},
      {"whole, damaged target: taken", "garbage", "doc:new", whole, "doc:new", false},
      {"whole, whole target: the target stands", "doc:old", "doc:new", whole, "doc:old", false},
      {"another owner's: kept", std::nullopt, "other:x", whole, "", true},
      {"whole beside another owner's target", "other:x", "doc:new", whole, "other:x", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.target) write_file(dir / "state.json", *c.target);
    const auto left = left_by_a_write_stopped_at(dir / "state.json", c.written, c.stopped_at);
    const auto unrelated = left_by_a_write_stopped_at(dir / "unrelated.json", "x", whole);
    // A person's own copies in the temporaries' shape, one whole and one not: never the program's
    // to take or remove.
    write_file(dir / ".state.json.backup", "doc:mine");
    // "backup" and "before" have six letters, as many as the random part of a temporary's name, so
    // a check of shape and length alone would take both files.
    write_file(dir / ".state.json.before", "do");
    settle_write_temporaries(dir.path(), targets_state, judge_doc);
    EXPECT_EQ(std::filesystem::exists(left), c.temporary_stays) << c.name;
    // An absent target is read as "", which lets one comparison cover the cases with and without a
    // target.
    EXPECT_EQ(std::filesystem::exists(dir / "state.json") ? read_file(dir / "state.json") : "",
              c.target_after)
        << c.name;
    EXPECT_TRUE(std::filesystem::exists(unrelated)) << c.name;
    EXPECT_EQ(read_file(dir / ".state.json.backup"), "doc:mine") << c.name;
    EXPECT_EQ(read_file(dir / ".state.json.before"), "do") << c.name;
    // The garbage is replaced by the whole temporary, so its bytes must have been set aside first.
    // A case without a target does not compare equal to the text.
    if (c.target == "garbage")
      EXPECT_EQ(names_starting(dir.path(), "state.json.corrupt-").size(), 1u) << c.name;
  }
}

// Taking the newest whole temporary as its file by a rename that is carried out and still
// answered with an error takes it all the same: an older temporary never replaces it.
TEST(SettleWriteTemporaries, ARenameCarriedOutButReportedFailedStillTakesTheNewest) {
  TempDir dir;
  const auto older =
      left_by_a_write_stopped_at(dir / "state.json", "doc:older", WriteStep::written);
  // The two temporaries are made within moments of each other. Setting this one back an hour makes
  // the order of their modification times certain.
  std::filesystem::last_write_time(older,
                                   std::filesystem::last_write_time(older) - std::chrono::hours(1));
  left_by_a_write_stopped_at(dir / "state.json", "doc:newer", WriteStep::written);
  tuckvault::testing::FaultyStorage storage;
  storage.fail_after_making(util::StorageFaults::Op::rename, EIO);
  settle_write_temporaries(dir.path(), targets_state, judge_doc);
  EXPECT_EQ(read_file(dir / "state.json"), "doc:newer");
  // Both temporaries are gone: the newer one became the target, and the older one was cleared
  // beside it.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("state.json"));
}

TEST(SettleWriteTemporaries, LeavesALiveWriteAndATargetThatCannotBeRead) {
  TempDir dir;
  // A write in progress holds its temporary; a folder in the target's place cannot be read.
  const auto live = left_by_a_write_stopped_at(dir / "state.json", "", WriteStep::created);
  // An exclusive lock on the temporary is what marks its write as still running. flock works on a
  // descriptor opened for reading, so the test can hold the lock in the writer's place.
  util::UniqueFd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // With a folder here it cannot be told whether the target is whole, so "doc:copy" might be the
  // only copy. Settling must neither take it nor remove it.
  std::filesystem::create_directory(dir / "state.json.bak");
  const auto taken =
      left_by_a_write_stopped_at(dir / "state.json.bak", "doc:copy", WriteStep::written);
  settle_write_temporaries(dir.path(), targets_state, judge_doc);
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json.bak"));
  EXPECT_TRUE(std::filesystem::exists(taken));
  // Assigning an empty descriptor closes the held one, which releases the lock. The same
  // temporary, empty and so not whole, is cleared by the next settling.
  held = util::UniqueFd();
  settle_write_temporaries(dir.path(), targets_state, judge_doc);
  EXPECT_FALSE(std::filesystem::exists(live));
}

// ---- names ----------------------------------------------------------------------------------

TEST(IsKeyFileName, RecognisesTheKeyFileAndItsCompanions) {
  const std::string key = ".tuckvault-key.json";
  // ".bak" has to end the name, while ".corrupt-" may be followed by something or by nothing. A
  // temporary needs at least one character after its last dot: the key's name has 19 characters,
  // so 21 is too short and 22, as with ".x", is enough. Upper and lower case are told apart.
  const std::pair<std::string, bool> cases[] = {
      {key, true},
      {key + ".bak", true},
      {key + ".corrupt-", true},
      {key + ".corrupt-20250131T094512Z", true},
      {"." + key + ".x", true},
      {"." + key + ".AbC123", true},
      {"." + key + ".", false},  // 21 characters: no random part
      {key + ".bak2", false},
      {".TuckVault-Key.json", false},
      {"tuckvault-key.json", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_key_file_name(name), expected) << name;
}

TEST(ToForwardSlashes, NormalisesSeparatorsAndTrailingSlashes) {
  // The literals double each backslash, so the fourth input is a\b followed by two backslashes and
  // gives a/b. Text made of separators alone keeps them all, as "/" and "//" show, while a drive's
  // root loses its only one and becomes "C:". The double slash at the start of a server path
  // stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"\\\\", "//"},
      {"a\\b\\\\", "a/b"},
      {"D:\\Backups\\Photos\\", "D:/Backups/Photos"},
      {"C:\\", "C:"},
      {"/mnt/backup//", "/mnt/backup"},
      {"\\\\server\\share", "//server/share"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_forward_slashes(in), out) << in;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
