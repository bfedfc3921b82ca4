#include "sources/programs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.hpp"

namespace tuckvault::sources {
namespace {

using testing::TempDir;
using testing::write_program;

std::vector<std::string> args(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(RunCaptured, KeepsStdoutWholeTrimsStderrAndReportsTheExit) {
  auto run = ProgramRunner().run_captured(
      "/bin/sh", args({"-c", "printf 'word\\n'; printf '  oops \\n' >&2; exit 3"}));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stdout_text, "word\n");
  EXPECT_EQ(run->stderr_text, "oops");
  EXPECT_FALSE(run->success);
}

TEST(RunCaptured, DrainsBothPipesSoALargeErrorStreamCannotStall) {
  // 8 MiB on standard error and nothing on standard output: a runner that read one pipe to its
  // end before the other would wait here for ever.
  auto run = ProgramRunner().run_captured(
      "/bin/sh", args({"-c", "head -c 8388608 /dev/zero | tr '\\0' x >&2"}));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stderr_text.size(), 8388608u);
  EXPECT_TRUE(run->stdout_text.empty());
}

TEST(RunCaptured, ArgumentsArriveUnchangedAndStdinIsEmpty) {
  const auto odd = args({"", "two words", "tab\there", "quote\"d \\\"", "$(id)", "*"});
  std::vector<std::string> all{"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat", "sh"};
  all.insert(all.end(), odd.begin(), odd.end());
  auto run = ProgramRunner().run_captured("/bin/sh", all);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "[][two words][tab\there][quote\"d \\\"][$(id)][*]");
}

TEST(RunCaptured, NoDescriptorOfOursReachesTheChild) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaky, 3);
  auto run = ProgramRunner().run_captured("/bin/sh", args({"-c", "ls /proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(run);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  std::size_t lines = 0;
  for (char c : run->stdout_text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << run->stdout_text;
}

TEST(RunCaptured, OutputThatIsNotUtf8IsMadeText) {
  auto run =
      ProgramRunner().run_captured("/bin/sh", args({"-c", "printf 'a\\377b'; printf '\\300' >&2"}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(run->stderr_text, "\xEF\xBF\xBD");
}

TEST(LaunchFailure, MissingProgramAndOtherFailuresAreWorded) {
  auto missing = ProgramRunner().run_captured("tuckvault-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "tuckvault-no-such-program is not installed on this computer, or is not where "
            "TuckVault can find it.");
  EXPECT_EQ(missing.error().os_error, ENOENT);

  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  auto denied = ProgramRunner().run_captured((dir / "not-executable").string(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Could not run " + (dir / "not-executable").string() +
                                       ": Permission denied (os error 13)");
}

TEST(RunToFile, WritesStdoutIntoANewFileOnly) {
  TempDir dir;
  const auto out = dir / "out.txt";
  auto run = ProgramRunner().run_to_file(
      "/bin/sh", args({"-c", "printf 'a\\377\\n'; echo ' warn ' >&2"}), out);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success);
  EXPECT_FALSE(run->not_installed);
  EXPECT_EQ(run->stderr_text, "warn");
  EXPECT_EQ(testing::read_file(out), "a\377\n");  // byte for byte

  // An existing file is never overwritten, and the program does not run.
  auto again = ProgramRunner().run_to_file(
      "/bin/sh", std::vector<std::string>{"-c", "touch " + (dir / "ran").string()}, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "Could not create " + out.string() + ": File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  auto missing = ProgramRunner().run_to_file("tuckvault-no-such-program", {}, dir / "m.txt");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->not_installed);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->stderr_text,
            "tuckvault-no-such-program is not installed on this computer, or is not where "
            "TuckVault can find it.");
  EXPECT_EQ(std::filesystem::file_size(dir / "m.txt"), 0u);
}

TEST(RunCaptured, FindsBareNamesOnPath) {
  TempDir dir;
  write_program(dir.path(), "tuckvault-hello", "echo hello");
  testing::ScopedEnv path("PATH", dir.path().string());
  auto run = ProgramRunner().run_captured("tuckvault-hello", {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stdout_text, "hello\n");
}

}  // namespace
}  // namespace tuckvault::sources
