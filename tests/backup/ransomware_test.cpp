/*
 * Exercises the signs of ransomware one at a time, then the scan that joins them into reasons, a
 * risk level and the JSON payload of the warning. Tests that touch files work in a temporary
 * folder of their own, with named pipes, links and directories placed where a plain file would be
 * expected. Order matters within a test: the first canary check or scan creates the canary file,
 * and later calls judge what they find there.
 */
#include "backup/ransomware.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "../state/temp_dir.hpp"
#include "util/random.hpp"

namespace tuckvault::backup {
namespace {
namespace TUCKVAULT_THIS_FILE {

using state::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  // Lets a test name a nested path such as deep/er/b.WNCRY without building its folders first.
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next check reads it. An existing file is replaced, not appended to.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string random_text(std::size_t n) {
  std::string s(n, '\0');
  util::random_bytes({reinterpret_cast<std::uint8_t*>(s.data()), n});
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RansomwareVelocity, ThresholdsAndReasonText) {
  // Both limits are strict. 100 of 100 is a ratio of 1 but a count of only 100, and 101 of 202 is
  // exactly one half, so neither fires. 101 of 201 is 0.5025, printed as 50.2%. A total of zero
  // gives no reason instead of a division by zero.
  struct Case {
    std::uint64_t to_copy, total;
    bool applies;
    std::optional<std::string> reason;
  } cases[] = {
      {150, 200, true, "High change velocity: 150 of 200 files (75.0%) need copying"},
      {100, 100, true, std::nullopt},  // the count must exceed 100
      {101, 202, true, std::nullopt},  // the ratio must exceed one half
      {101, 201, true, "High change velocity: 101 of 201 files (50.2%) need copying"},
      {150, 200, false, std::nullopt},
      {150, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_change_velocity(c.to_copy, c.total, c.applies), c.reason)
        << c.to_copy << "/" << c.total;
  }
}

TEST(RansomwareNames, ExtensionsAreCaseSensitiveTextLikeAreNot) {
  EXPECT_TRUE(has_known_ransomware_extension("report.locky"));
  EXPECT_TRUE(has_known_ransomware_extension("notes.WNCRY"));
  EXPECT_FALSE(has_known_ransomware_extension("notes.wncry"));
  EXPECT_FALSE(has_known_ransomware_extension("photo.jpg"));
  EXPECT_TRUE(is_text_like_name("README.MD"));
  EXPECT_TRUE(is_text_like_name("main.c"));
  EXPECT_FALSE(is_text_like_name("image.png"));
}

// Only the name's end counts: an extension must be the whole part after the last dot.
TEST(RansomwareNames, MatchOnlyTheWholeLastExtension) {
  // A leading dot is enough to start an extension, so ".locked" matches while "locked" has none.
  // Mixed case matches the ransomware list only when spelled exactly as listed, but "data.Json"
  // still counts as text.
  const struct {
    std::string_view name;
    bool ransomware;
    bool text_like;
  } cases[] = {
      {"archive.tar.locked", true, false},
      {".locked", true, false},
      {"locked", false, false},
      {"x.zzzzz", true, false},
      {"x.zzzz", false, false},
      {"x.lockedx", false, false},
      {"story.breaking_bad", true, false},
      {"mail.EnCiPhErEd", true, false},
      {"mail.enciphered", false, false},
      {"data.Json", false, true},
      {"notes.txt.bak", false, false},
      {"a.h", false, true},
      {"a.hh", false, false},
      {"a.", false, false},
      {"data.ToMl", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_known_ransomware_extension(c.name), c.ransomware) << c.name;
    EXPECT_EQ(is_text_like_name(c.name), c.text_like) << c.name;
  }
}

TEST(RansomwareEntropy, MeasuresBitsPerByte) {
  EXPECT_DOUBLE_EQ(byte_entropy(""), 0.0);
  EXPECT_DOUBLE_EQ(byte_entropy("aaaa"), 0.0);
  // Two byte values, each half of the input, give 1 bit per byte. All 256 values once each give
  // log2(256), the maximum of 8.
  EXPECT_DOUBLE_EQ(byte_entropy("abab"), 1.0);
  std::string all;
  // Where char is signed, values from 128 up are negative, so this also covers the counting of
  // bytes in the upper half.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_DOUBLE_EQ(byte_entropy(all), 8.0);
}

TEST(RansomwareCanary, CreatedOnceThenCheckedAndTamperingReported) {
  TempDir dir;
  const fs::path canary = dir.path() / ".tuckvault_canary";
  // The first check finds no canary, writes one and reports nothing. A missing canary is therefore
  // not taken as a sign of tampering.
  EXPECT_EQ(check_canary_file(dir.path()), std::nullopt);
  const std::string content = read_all(canary);
  ASSERT_TRUE(content.starts_with("TuckVault canary file - DO NOT DELETE\nCreated: "));
  // The first ": " is the one after "Created", and the 2 skips it. The time runs to the end of the
  // file, so a trailing newline would be parsed as part of it.
  EXPECT_TRUE(util::parse_rfc3339(content.substr(content.find(": ") + 2)).has_value());
  EXPECT_TRUE(content.ends_with("+00:00"));
  EXPECT_EQ(check_canary_file(dir.path()), std::nullopt);
  // Equal bytes, time included, show that the second check did not write the file again.
  EXPECT_EQ(read_all(canary), content);

  const std::string corrupted =
      "Canary file exists but contents are corrupted — possible tampering";
  write(canary, "TuckVault c");  // shorter than the mark
  EXPECT_EQ(check_canary_file(dir.path()), corrupted);
  write(canary, "Encrypted by someone else");
  EXPECT_EQ(check_canary_file(dir.path()), corrupted);
}

TEST(RansomwareCanary, NonFilesAtTheNameAreUnreadableAndNeverBlock) {
  TempDir dir;
  const fs::path canary = dir.path() / ".tuckvault_canary";
  fs::create_directory(canary);
  EXPECT_EQ(check_canary_file(dir.path()),
            "Canary file exists but could not be read: Is a directory");
  // Only one entry can hold the canary's name, so each stage clears the one before it.
  fs::remove(canary);
  ASSERT_EQ(::mkfifo(canary.c_str(), 0600), 0);  // opening it blocking would hang the run
  EXPECT_EQ(check_canary_file(dir.path()),
            "Canary file exists but could not be read: not a regular file");
  fs::remove(canary);
  fs::create_symlink(dir.path() / "elsewhere", canary);  // dangling: never written through
  EXPECT_TRUE(
      check_canary_file(dir.path())->starts_with("Canary file exists but could not be read: "));
  // Creating a file through the dangling link would have made its target, so the target's absence
  // shows that nothing was written through it.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(RansomwareEntropy, NeedsFiveRandomSamplesAndSkipsEmptyAndFifos) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back((dir.path() / ("f" + std::to_string(i) + ".txt")).string());
    write(paths.back(), random_text(8192));
  }
  // An empty file and a pipe bring the list to six paths but add no sample, so the count stays at
  // four.
  paths.push_back((dir.path() / "empty.txt").string());
  write(paths.back(), "");
  paths.push_back((dir.path() / "pipe.txt").string());
  ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
  EXPECT_EQ(check_entropy(paths), std::nullopt);  // four samples are too few

  paths.push_back((dir.path() / "f4.txt").string());
  write(paths.back(), random_text(20000));  // only the first 8,192 bytes are sampled
  auto reason = check_entropy(paths);
  ASSERT_TRUE(reason.has_value());
  // Seven paths are listed, yet the reason speaks of five files. Had the empty file and the pipe
  // counted as zero, the average would be near 5.7. Random samples of 8,192 bytes come out just
  // under 8, hence the 7.9.
  EXPECT_TRUE(reason->starts_with("High average file entropy (7.9"));
  EXPECT_TRUE(reason->ends_with("/8.0 across 5 files) suggests encryption"));
}

TEST(RansomwareScan, ReasonsInStepOrderGiveTheLevel) {
  TempDir dir;
  write(dir.path() / "a/report.locky", "x");
  // Neither this lower-case name nor the symbolic link below is counted, which leaves two of the
  // four matching-looking names.
  write(dir.path() / "notes.wncry", "x");
  write(dir.path() / "deep/er/b.WNCRY", "x");
  fs::create_symlink(dir.path() / "a/report.locky", dir.path() / "link.locky");
  // With velocity switched off, the names are the only reason, and one reason gives "medium". This
  // scan also creates the canary that is overwritten further down.
  auto first = scan_source_for_ransomware(dir.path(), 0, 0, false);
  EXPECT_EQ(first.risk_level, "medium");
  EXPECT_TRUE(first.is_suspicious);
  EXPECT_EQ(first.reasons,
            std::vector<std::string>{"Found 2 files with known ransomware extensions"});
  std::vector<std::string> files = first.suspicious_files;
  // The order in which a folder is walked is not fixed, so the paths are sorted before they are
  // compared.
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{(dir.path() / "a/report.locky").string(),
                                             (dir.path() / "deep/er/b.WNCRY").string()}));

  write(dir.path() / ".tuckvault_canary", "gone");
  // 150 of 200 adds velocity and the overwritten canary adds tampering. The three reasons together
  // raise the level to "high".
  auto second = scan_source_for_ransomware(dir.path(), 150, 200, true);
  EXPECT_EQ(second.risk_level, "high");
  ASSERT_EQ(second.reasons.size(), 3u);
  EXPECT_TRUE(second.reasons[0].starts_with("High change velocity"));
  EXPECT_TRUE(second.reasons[1].starts_with("Found 2"));
  EXPECT_TRUE(second.reasons[2].starts_with("Canary file exists but contents"));
}

TEST(RansomwareScan, CleanFolderIsLowAndPayloadKeepsItsKeys) {
  TempDir dir;
  write(dir.path() / "letter.txt", "Dear friend, all is well here.");
  // One of one file is a ratio of 100%, but the count is far below the limit, so a tiny folder
  // that changed completely stays "low".
  auto result = scan_source_for_ransomware(dir.path(), 1, 1, true);
  EXPECT_EQ(result.risk_level, "low");
  EXPECT_FALSE(result.is_suspicious);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".tuckvault_canary"));

  // The fields are filled in by hand to fix the exact text. The level stays "low" beside a reason
  // because the payload reports the result as given and does not work it out again.
  result.reasons = {"r"};
  result.suspicious_files = {"/s/x.locky"};
  EXPECT_EQ(
      ransomware_warning_payload("job-1", result, true),
      R"({"jobId":"job-1","riskLevel":"low","reasons":["r"],"suspiciousFiles":["/s/x.locky"],"awaitingAnswer":true})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::backup
