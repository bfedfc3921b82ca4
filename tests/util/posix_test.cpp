#include "util/posix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
