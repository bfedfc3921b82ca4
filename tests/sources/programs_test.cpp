/*
 * Runs real shell commands and checks how their output, exit and failures are reported. One route
 * returns both streams as text, the other writes standard output to a new file. A non-zero exit is
 * still a result, with success false, while a stop request or a passed time limit gives an error
 * with its own code. Tests that end a program have it write its pid to a file first, then poll for
 * that file and check that the process is gone.
 */
#include "sources/programs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <thread>

#include "fixtures.hpp"

namespace tuckvault::sources {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::TempDir;
using testing::write_program;

// Takes C strings only. Arguments built from paths are written out as vectors where they are used.
std::vector<std::string> args(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

TEST(RunCaptured, KeepsStdoutWholeTrimsStderrAndReportsTheExit) {
  // Standard output keeps its newline because it is data; standard error is trimmed because it
  // ends up in sentences.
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
  // 8 × 1024 × 1024 bytes, far more than a pipe holds, and none of it may be cut off.
  EXPECT_EQ(run->stderr_text.size(), 8388608u);
  EXPECT_TRUE(run->stdout_text.empty());
}

TEST(RunCaptured, ArgumentsArriveUnchangedAndStdinIsEmpty) {
  // Each of these would be dropped, split or expanded if the command line passed through a shell
  // on its way.
  const auto odd = args({"", "two words", "tab\there", "quote\"d \\\"", "$(id)", "*"});
  // After -c and the script, the next argument becomes $0. The "sh" fills that place, so the empty
  // first item of odd arrives as $1. The closing cat copies standard input, which adds nothing and
  // ends at once only if that input is empty.
  std::vector<std::string> all{"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat", "sh"};
  all.insert(all.end(), odd.begin(), odd.end());
  auto run = ProgramRunner().run_captured("/bin/sh", all);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "[][two words][tab\there][quote\"d \\\"][$(id)][*]");
}

TEST(RunCaptured, NoDescriptorOfOursReachesTheChild) {
  // Left inheritable on purpose and open during the whole run, so it would show up in the child's
  // list if it were passed on.
  const int leaky = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // Shows that the open worked and that the number is not one of the three standard streams.
  ASSERT_GE(leaky, 3);
  auto run = ProgramRunner().run_captured("/bin/sh", args({"-c", "ls /proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(run);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  std::size_t lines = 0;
  // ls prints one entry to a line when writing to a pipe, so newlines count descriptors.
  for (char c : run->stdout_text) lines += c == '\n';
  EXPECT_EQ(lines, 4u) << run->stdout_text;
}

TEST(RunCaptured, OutputThatIsNotUtf8IsMadeText) {
  auto run =
      ProgramRunner().run_captured("/bin/sh", args({"-c", "printf 'a\\377b'; printf '\\300' >&2"}));
  ASSERT_TRUE(run);
  // The literal is split because a "b" straight after \xBD would be read as another hex digit.
  // Octal 377 is the byte 0xFF, which is never valid in UTF-8.
  EXPECT_EQ(run->stdout_text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(run->stderr_text, "\xEF\xBF\xBD");

  // A sequence cut short is one invalid sequence, so one replacement.
  run = ProgramRunner().run_captured("/bin/sh", args({"-c", "printf 'x\\342\\202c'"}));
  ASSERT_TRUE(run);
  // Octal 342 202 is E2 82, the first two bytes of a three-byte character, and the pair gives one
  // replacement rather than two.
  EXPECT_EQ(run->stdout_text,
            "x\xEF\xBF\xBD"
            "c");
}

// The pid a stand-in wrote into `file`, once it is there.
pid_t pid_written_to(const std::filesystem::path& file) {
  // Up to 1000 waits of 10 ms, so about ten seconds at most.
  for (int i = 0; i < 1000; ++i) {
    const std::string text = std::filesystem::exists(file) ? testing::read_file(file) : "";
    // The final newline shows that the whole number was written, so a half-written pid is never
    // taken for a full one.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no pid in " << file;
  // Signalling pid 0 addresses the caller's own group, so process_gone answers false for it and
  // the test fails instead of passing by accident.
  return 0;
}

// Signal 0 only asks whether the process exists. An exited child that was not waited for still
// exists, so true also means it was reaped. Checking ESRCH tells "gone" from "not permitted".
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(RunCaptured, TheStopTokenEndsTheProgram) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  std::stop_source stop;
  // Waits for the pid file before asking for the stop, so the request meets a running program
  // rather than one not yet started.
  std::jthread stopper([&] {
    pid_written_to(pid_file);
    stop.request_stop();
  });
  // exec replaces the shell and keeps its pid, so the pid in the file is that of the sleep itself.
  auto run = ProgramRunner(stop.get_token())
                 .run_captured("/bin/sh", std::vector<std::string>{
                                              "-c", "echo $$ > " + pid_file.string() +
                                                        "; echo started; exec sleep 600"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(),
            "/bin/sh was stopped because the backup was cancelled or TuckVault is closing.");
  EXPECT_EQ(run.error().code, util::ErrorCode::cancelled);
  EXPECT_TRUE(process_gone(pid_written_to(pid_file)));

  // Already stopped: nothing is started, and no file is made.
  auto file = ProgramRunner(stop.get_token()).run_to_file("/bin/true", {}, dir / "out");
  // The token stays stopped, so this call has to fail before it creates its output file.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, util::ErrorCode::cancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(RunCaptured, AShortQuestionGivesUpAndAStubbornProgramIsKilled) {
  TempDir dir;
  // One limited runner serves both calls below, each with its own 200 ms.
  const auto limited = ProgramRunner().answering_within(std::chrono::milliseconds(200));
  auto run = limited.run_captured("/bin/sh", args({"-c", "exec sleep 600"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "/bin/sh did not answer within 200 ms, so TuckVault stopped it.");
  EXPECT_EQ(run.error().code, util::ErrorCode::timed_out);

  // One that ignores SIGTERM is killed kEndGrace later.
  const auto pid_file = dir / "pid";
  const auto began = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so the sleep shrugs off SIGTERM as the shell
  // would. The time is taken before the launch, so it must cover the limit and the whole of
  // kEndGrace.
  auto file = limited.run_to_file(
      "/bin/sh",
      std::vector<std::string>{"-c",
                               "trap '' TERM; echo $$ > " + pid_file.string() + "; exec sleep 600"},
      dir / "out");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, util::ErrorCode::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - began, kEndGrace);
  EXPECT_TRUE(process_gone(pid_written_to(pid_file)));

  // A program that answers in time is not touched. Its limit leaves room for a loaded machine,
  // where starting a shell alone can take longer than 200 ms.
  run = ProgramRunner()
            .answering_within(std::chrono::seconds(20))
            .run_captured("/bin/sh", args({"-c", "echo quick"}));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stdout_text, "quick\n");
}

TEST(RunCaptured, ADescendantHoldingThePipesDoesNotHoldTheCaller) {
  // The shell ends at once; the sleep it left behind keeps both pipes open.
  const auto began = std::chrono::steady_clock::now();
  auto run = ProgramRunner().run_captured("/bin/sh", args({"-c", "sleep 30 & echo done"}));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_text, "done\n");
  // 20 seconds is well under the sleep's 30, so a runner that waited for the pipes to close would
  // fail this.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
}

TEST(LaunchFailure, MissingProgramAndOtherFailuresAreWorded) {
  auto missing = ProgramRunner().run_captured("tuckvault-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "tuckvault-no-such-program is not installed on this computer, or is not where "
            "TuckVault can find it.");
  // The system's error number is kept beside the sentence, so callers can tell a missing program
  // without reading text.
  EXPECT_EQ(missing.error().os_error, ENOENT);

  TempDir dir;
  testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  auto denied = ProgramRunner().run_captured((dir / "not-executable").string(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Could not run " + (dir / "not-executable").string() +
                                       ": Permission denied (os error 13)");
}

// The output file is created before the program starts, and only if nothing has that name. That
// order explains both later cases: an existing file stops the launch, and a missing program leaves
// an empty file behind.
TEST(RunToFile, WritesStdoutIntoANewFileOnly) {
  TempDir dir;
  const auto out = dir / "out.txt";
  auto run = ProgramRunner().run_to_file(
      "/bin/sh", args({"-c", "printf 'a\\377\\n'; echo ' warn ' >&2"}), out);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success);
  EXPECT_FALSE(run->not_installed);
  EXPECT_EQ(run->stderr_text, "warn");
  // Unlike captured output, the invalid byte is not replaced.
  EXPECT_EQ(testing::read_file(out), "a\377\n");  // byte for byte
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // a user's data, whatever the umask

  // An existing file is never overwritten, and the program does not run.
  auto again = ProgramRunner().run_to_file(
      "/bin/sh", std::vector<std::string>{"-c", "touch " + (dir / "ran").string()}, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "Could not create " + out.string() + ": File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

  auto missing = ProgramRunner().run_to_file("tuckvault-no-such-program", {}, dir / "m.txt");
  // A missing program is a result here, marked by not_installed, whereas run_captured returns an
  // error for it.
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
  // PATH holds this folder alone. The script still works because its interpreter is given by full
  // path and echo is built into the shell.
  testing::ScopedEnv path("PATH", dir.path().string());
  auto run = ProgramRunner().run_captured("tuckvault-hello", {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stdout_text, "hello\n");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::sources
