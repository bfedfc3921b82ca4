#include "util/posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "state/temp_dir.hpp"

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

using state::testing::TempDir;
using state::testing::write_file;

// A pipe, a folder or a link where a file is expected must be refused at once: opening a pipe
// for reading would otherwise wait for a writer that never comes.
TEST(OpenRegularForReading, RefusesEverythingButARegularFileWithoutBlocking) {
  TempDir dir;
  write_file(dir / "file", "bytes");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "file", dir / "link");

  struct stat st {};
  auto file = open_regular_for_reading(dir / "file", {.stat_out = &st});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  char buf[8];
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 5);
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 0);

  auto pipe = open_regular_for_reading(dir / "pipe");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), not_regular_file_error());
  EXPECT_EQ(pipe.error().message(), "Not a regular file");

  auto folder = open_regular_for_reading(dir / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().value(), EISDIR);

  EXPECT_TRUE(open_regular_for_reading(dir / "link").has_value());
  auto refused = open_regular_for_reading(dir / "link", {.no_follow = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), not_regular_file_error());

  auto missing = open_regular_for_reading(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().value(), ENOENT);
}

// A path through a held descriptor is taken relative to it; anything else, including the
// descriptor's own path and names that only look like one, is left as it is.
TEST(AtPath, TakesPathsBelowAHeldDescriptorRelativeToIt) {
  struct Case {
    const char* path;
    int dir;
    const char* name;
  };
  const Case cases[] = {
      {"/proc/self/fd/7/a/b", 7, "a/b"},
      {"/proc/self/fd/12/x", 12, "x"},
      {"/proc/self/fd/7", AT_FDCWD, "/proc/self/fd/7"},
      {"/proc/self/fd/7/", AT_FDCWD, "/proc/self/fd/7/"},
      {"/proc/self/fd/x/a", AT_FDCWD, "/proc/self/fd/x/a"},
      {"/proc/self/fd//a", AT_FDCWD, "/proc/self/fd//a"},
      {"/proc/self/fdx/1/a", AT_FDCWD, "/proc/self/fdx/1/a"},
      {"/home/me/file", AT_FDCWD, "/home/me/file"},
      {"relative/file", AT_FDCWD, "relative/file"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path(c.path);
    const AtPath at = at_path(path);
    EXPECT_EQ(at.dir, c.dir) << c.path;
    EXPECT_STREQ(at.name, c.name) << c.path;
  }
}

// The writes, renames and links of a held folder's paths reach the folder held, even once its
// own path leads elsewhere, as the kernel's walk through /proc would.
TEST(AtPath, HeldFolderPathsReachTheHeldFolderAfterItsPathMoves) {
  TempDir dir;
  std::filesystem::create_directories(dir / "held" / "sub");
  UniqueFd held(::open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  std::filesystem::rename(dir / "held", dir / "moved");
  std::filesystem::create_directories(dir / "held" / "sub");
  const std::filesystem::path root = "/proc/self/fd/" + std::to_string(held.get());

  const int fd = open_for_writing(root / "sub" / "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write_fd(fd, "bytes", 5), 5);
  ::close(fd);
  ASSERT_EQ(rename_path(root / "sub" / "new", root / "sub" / "named"), 0);
  ASSERT_EQ(link_path(root / "sub" / "named", root / "second"), 0);

  EXPECT_TRUE(std::filesystem::exists(dir / "moved" / "sub" / "named"));
  EXPECT_TRUE(std::filesystem::exists(dir / "moved" / "second"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "held" / "sub"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "moved" / "second").c_str(), &st), 0);
  EXPECT_TRUE(leads_to(root / "sub" / "named", st));
  EXPECT_TRUE(open_regular_for_reading(root / "second").has_value());
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
