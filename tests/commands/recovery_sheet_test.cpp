/*
 * Fixes the exact text of the recovery key sheet, the limits on its input, the rule about where it
 * may be saved, and the two commands built on these. The RecoverySheet tests call the plain
 * functions directly. The SheetCommands tests save jobs in the configuration, call the commands by
 * name and then look at the files on disk. The refusal sentences are shared constants, so both
 * levels are held to the same wording.
 */
#include "commands/recovery_sheet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "commands/fixture.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

namespace fs = std::filesystem;
using nlohmann::json;
using state::testing::read_file;
using state::testing::write_file;
using testing::Answer;

// The sentences are spelled out here and not taken from the code under test, so a change of
// wording there shows up as a failure.
const std::string kTooLong =
    "That recovery key is longer than any TuckVault issues, so it was not written to a file. "
    "Nothing was saved.";
const std::string kNoWords = "There is no recovery key to save. Nothing was saved.";
const std::string kInBackup =
    "That folder is this backup's own folder, so the recovery key would sit beside the encrypted "
    "files it opens — anyone who picked up the drive would have both. Nothing was saved. Choose "
    "somewhere else, ideally not on this computer at all.";
const std::string kInSource =
    "That folder is the one this job backs up, so the recovery key would be copied into the "
    "backup on the next run and end up beside the encrypted files it opens. Nothing was saved. "
    "Choose somewhere else, ideally not on this computer at all.";

// Gives "word1 word2 word3" for a count of 3. The separator goes before every word but the first,
// so the text has no white space at either end unless a test adds it.
std::string numbered_words(int count, const std::string& sep = " ",
                           const std::string& word = "word") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? sep : "") + word + std::to_string(i);
  return text;
}

// The job name, folder, id and time in this text are the values that sheet() passes in. Change
// them in both places together, or the comparison of the whole page fails.
const std::string kFixedPart =
    "TuckVault recovery key\n"
    "======================\n"
    "\n"
    "Backup job:    Photos\n"
    "Backup folder: /mnt/drive/photos\n"
    "Encryption id: 1a2b3c4d\n"
    "Written:       2025-03-04 05:06\n"
    "\n"
    "KEEP THIS. IT CANNOT BE SHOWN AGAIN.\n"
    "\n"
    "These words are one of the two ways into this backup, the other being the passphrase\n"
    "chosen when it was set up. TuckVault does not keep a copy of them and cannot produce\n"
    "them a second time. There is no reset, no escrow and no back door: if the passphrase\n"
    "is forgotten and this sheet is lost, every encrypted file in that folder stays closed\n"
    "forever.\n"
    "\n"
    "Anyone holding these words and a copy of that folder can read the files in it, so\n"
    "store this somewhere you would keep a spare house key -- not in the backup folder,\n"
    "and not in the folder being backed up.\n"
    "\n"
    "What the encryption protects: the CONTENTS of your files, on the backup drive.\n"
    "What it does not protect: their names, the folder structure, their sizes and their\n"
    "timestamps, all of which are recorded in the open beside them. If TuckVault was set\n"
    "up to keep this backup unlocked on a computer, anyone signed in to that computer's\n"
    "account can read the backup without these words.\n"
    "\n"
    "Recovery key\n"
    "------------\n";

// Turns both outcomes into one string, so that a test can compare a page or a refusal with a
// single check. The page is copied out of its view because made is gone once the function returns.
std::string sheet(std::string_view words, std::string_view id = "1a2b3c4d") {
  auto made = recovery_sheet(words, id, "Photos", "/mnt/drive/photos", "2025-03-04 05:06");
  return made ? std::string(made->view()) : "refused: " + made.error();
}

TEST(RecoverySheet, HoldsItsFixedLinesThenOneNumberedLinePerWord) {
  std::string expected = kFixedPart;
  // Numbers below 10 get a leading blank so that the dots line up: " 9. word9" stands above "10.
  // word10".
  for (int i = 1; i <= 24; ++i)
    expected += (i < 10 ? " " : "") + std::to_string(i) + ". word" + std::to_string(i) + "\n";
  EXPECT_EQ(sheet(numbered_words(24)), expected);
  // Any run of white space parts the words, Unicode's own spaces included.
  EXPECT_EQ(sheet("\n\t " + numbered_words(24, " \t\r\n\u00a0\u3000") + " \n"), expected);
  // Words are taken as they are: not lower-cased, not checked, not counted.
  EXPECT_THAT(sheet("Zebra  ÄPFEL"), ::testing::EndsWith("------------\n 1. Zebra\n 2. ÄPFEL\n"));
  const std::string hundred = sheet(numbered_words(100, " ", "w"));
  EXPECT_THAT(hundred, ::testing::HasSubstr("\n99. w99\n100. w100\n"));

  // An empty id keeps its line, with nothing after the label, and does not remove it from the
  // page.
  const std::string no_id = sheet("one", "");
  EXPECT_THAT(no_id, ::testing::HasSubstr("\nEncryption id: \nWritten:"));
}

// Length is judged before content, and on the text as given, before any trimming.
TEST(RecoverySheet, RefusesTooLongBeforeEmpty) {
  // One word of 512 letters is still accepted. The first eight characters are enough to tell a
  // page, "TuckVaul", from "refused:".
  EXPECT_EQ(sheet(std::string(512, 'a')).substr(0, 8), kFixedPart.substr(0, 8));
  EXPECT_EQ(sheet(std::string(513, 'a')), "refused: " + kTooLong);
  // 513 blanks hold no word at all but are reported as too long. With one blank fewer the text
  // passes the length check and is refused as empty.
  EXPECT_EQ(sheet(std::string(513, ' ')), "refused: " + kTooLong);
  EXPECT_EQ(sheet(std::string(512, ' ')), "refused: " + kNoWords);
  EXPECT_EQ(sheet(""), "refused: " + kNoWords);
  // Characters, not bytes: 512 two-byte letters pass, 513 do not.
  std::string accents;
  // Builds 1024 bytes of UTF-8 from 512 letters, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 512; ++i) accents += "é";
  EXPECT_NE(sheet(accents).substr(0, 8), "refused:");
  EXPECT_EQ(sheet(accents + "é"), "refused: " + kTooLong);
  // The id has a limit of its own: 64 characters pass and 65 do not. It shares the sentence about
  // length, and it too is checked before empty words.
  EXPECT_NE(sheet("one", std::string(64, 'f')).substr(0, 8), "refused:");
  EXPECT_EQ(sheet("one", std::string(65, 'f')), "refused: " + kTooLong);
  EXPECT_EQ(sheet("", std::string(65, 'f')), "refused: " + kTooLong);
}

TEST(RecoverySheet, InsideAFolderMeansBelowItAtASlash) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // The folder itself counts as inside. Blanks around the folder and a slash at its end are
  // ignored, backslashes count as slashes, and capitals matter. "/a/src2" must not match "/a/src",
  // which a plain comparison of prefixes would get wrong. A blank folder contains nothing, while
  // "/" contains every absolute path.
  for (const Case& c : std::initializer_list<Case>{
           {"/a/src", "/a/src", true},
           {"/a/src/key.txt", "/a/src", true},
           {"/a/src/deep/key.txt", " /a/src/ ", true},
           {"/a/src2/key.txt", "/a/src", false},
           {"/a/src2", "/a/src", false},
           {"/a/SRC/key.txt", "/a/src", false},
           {"C:\\a\\src\\key.txt", "C:/a/src", true},
           {"/a/key.txt", "/a/src", false},
           {"/a/key.txt", "   ", false},
           {"/a/key.txt", "/", true},
       })
    EXPECT_EQ(is_inside_folder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

  // With one folder as both source and backup, the refusal about the backup is given, so that
  // folder is tested first.
  EXPECT_EQ(recovery_sheet_location_refusal("/d/src/k.txt", "/d/src", "/d/src"), kInBackup);
  EXPECT_EQ(recovery_sheet_location_refusal("/d/src", "/d/src", "/d/dst"), kInSource);
  // A job without a backup folder has just its source to check against.
  EXPECT_EQ(recovery_sheet_location_refusal("/d/dst/k.txt", "/d/src", std::nullopt), std::nullopt);
  EXPECT_EQ(recovery_sheet_location_refusal("/d/src2/k.txt", "/d/src", "/d/dst"), std::nullopt);
}

class SheetCommands : public testing::CommandTest {
 protected:
  // Saves one job with a backup folder and one without. The source and backup folders are paths
  // only and are not created here, which lets a test prove that a refused save made no folder.
  void SetUp() override {
    auto with = settings::BackupJob::make("Photos", source().string(), backup().string());
    with.id = "with";
    auto cloud_only = settings::BackupJob::make("Cloud only", source().string(), std::nullopt);
    cloud_only.id = "cloud";
    ASSERT_TRUE(state::update_config([&](settings::AppConfig& c) { c.jobs = {with, cloud_only}; }));
  }
  fs::path source() const { return dir / "src"; }
  fs::path backup() const { return dir / "dst"; }

  // The id is the same in every call made through here, so tests vary only the job, the target and
  // the words.
  json args(const std::string& job, const std::string& to, const std::string& words) {
    return {{"jobId", job}, {"saveTo", to}, {"recoveryWords", words}, {"keyIdShort", "1a2b3c4d"}};
  }
};

TEST_F(SheetCommands, TheTextIsTheSheetOfTheJobAtThisMinute) {
  const json text = ok("recovery_sheet_text",
                       {{"jobId", "with"}, {"recoveryWords", "a b"}, {"keyIdShort", "1a2b3c4d"}});
  const std::string page = text.get<std::string>();
  // The minute comes from the clock, so it is read from the page and fed back into recovery_sheet.
  // Comparing with a time taken in the test could fail when the minute changes in between.
  std::smatch written;
  ASSERT_TRUE(std::regex_search(
      page, written, std::regex("\nWritten:       (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)\n")));
  EXPECT_EQ(
      page,
      recovery_sheet("a b", "1a2b3c4d", "Photos", backup().string(), written[1].str())->view());

  // The job has no backup folder, and the page says "(none)" in its place. Text can still be made
  // for such a job.
  const std::string none =
      ok("recovery_sheet_text", {{"jobId", "cloud"}, {"recoveryWords", "a"}, {"keyIdShort", ""}});
  EXPECT_THAT(none, ::testing::HasSubstr("\nBackup folder: (none)\nEncryption id: \n"));

  EXPECT_EQ(refused("recovery_sheet_text",
                    {{"jobId", "nope"}, {"recoveryWords", "a"}, {"keyIdShort", ""}}),
            "Job not found");
  // White space alone counts as no words, line breaks included.
  EXPECT_EQ(refused("recovery_sheet_text",
                    {{"jobId", "with"}, {"recoveryWords", " \n "}, {"keyIdShort", ""}}),
            kNoWords);
}

TEST_F(SheetCommands, SavingRefusesBeforeItWritesAnything) {
  const std::string words = numbered_words(24);
  // The target is blank as well, so this shows that the job is looked up before the file name is
  // examined.
  EXPECT_EQ(refused("save_recovery_sheet", args("nope", "   ", words)), "Job not found");
  EXPECT_EQ(refused("save_recovery_sheet", args("with", " \t ", words)),
            "No file name was chosen, so the recovery key was not saved.");
  // Inside both (the backup folder lies in the source here): the backup folder is named.
  auto nested = settings::BackupJob::make("Nested", source().string(), (source() / "b").string());
  nested.id = "nested";
  ASSERT_TRUE(state::update_config([&](settings::AppConfig& c) { c.jobs.push_back(nested); }));
  EXPECT_EQ(
      refused("save_recovery_sheet", args("nested", (source() / "b" / "k.txt").string(), words)),
      kInBackup);
  // Blanks around the target are trimmed before the location is checked. Without that, " /x/src "
  // would not be recognised as the source folder.
  EXPECT_EQ(refused("save_recovery_sheet", args("with", " " + source().string() + " ", words)),
            kInSource);
  // Neither the source nor "new" exists, so the location has to be judged from the path alone,
  // before a folder is created.
  EXPECT_EQ(
      refused("save_recovery_sheet", args("with", (source() / "new" / "k.txt").string(), words)),
      kInSource);
  // The location is allowed here, so the words are what is refused. The check after these calls
  // shows that "elsewhere" was not created first.
  EXPECT_EQ(refused("save_recovery_sheet",
                    args("with", (dir / "elsewhere" / "k.txt").string(), std::string(513, 'w'))),
            kTooLong);
  EXPECT_EQ(
      refused("save_recovery_sheet", args("with", (dir / "elsewhere" / "k.txt").string(), "")),
      kNoWords);
  // One look at the disk covers the refusals above, since none of them may create a folder on its
  // way to failing.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(source()));
}

TEST_F(SheetCommands, SavingWritesTheSheetForItsOwnerOnly) {
  const std::string words = numbered_words(24);
  // A sibling of the source whose name only begins with the source's is elsewhere.
  const fs::path to = dir / "src2" / "new" / "tuckvault-recovery-1a2b3c4d.txt";
  // The blanks and the line break around the target are dropped, and the reply is the trimmed
  // path, which tells the caller where the sheet really went. The missing folders above it are
  // created.
  const Answer saved = call("save_recovery_sheet", args("with", "  " + to.string() + "\n", words));
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(json::parse(saved.text), to.string());
  const std::string page = read_file(to);
  EXPECT_THAT(page, ::testing::StartsWith("TuckVault recovery key\n"));
  EXPECT_THAT(page, ::testing::EndsWith("\n24. word24\n"));
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so nothing beyond read and write for the owner may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The sheet is the one name in its folder, so no temporary with the words in it stays behind.
  EXPECT_EQ(state::testing::names_in(to.parent_path()),
            std::vector<std::string>{to.filename().string()});

  // An existing file is replaced whole, and only its owner may read the new one.
  write_file(to, std::string(10000, 'x'));
  ::chmod(to.c_str(), 0644);
  // The old file is far longer than the new page and readable by others. Writing over it in place
  // would leave a tail of x and could keep mode 0644. The two checks that follow catch one each.
  ASSERT_TRUE(call("save_recovery_sheet", args("with", to.string(), "just one")).ok);
  EXPECT_THAT(read_file(to), ::testing::EndsWith("------------\n 1. just\n 2. one\n"));
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SheetCommands, SavingSaysWhatTheSystemRefused) {
  write_file(dir / "a-file", "x");
  // A regular file stands where a folder would be needed, so creating the parent fails and the
  // system's reason becomes part of the refusal.
  const fs::path under_file = dir / "a-file" / "k.txt";
  EXPECT_EQ(refused("save_recovery_sheet", args("with", under_file.string(), "w")),
            "Could not create the folder to save the recovery key in: Not a directory. Nothing was "
            "saved.");
  // Here the parent exists but the target itself is a folder, so the failure comes later, at the
  // write, and the refusal names the path.
  fs::create_directories(dir / "a-folder");
  const fs::path folder_in_place = dir / "a-folder";
  EXPECT_EQ(refused("save_recovery_sheet", args("with", folder_in_place.string(), "w")),
            "Could not save the recovery key to " + folder_in_place.string() + ": Is a directory");
  // No temporary holding the words is left beside it.
  EXPECT_EQ(state::testing::names_in(dir.path()),
            (std::vector<std::string>{"TuckVault", "a-file", "a-folder"}));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
