#include "store/file_io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/fixtures.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

using testing::TempDirTest;
using testing::write_file;

using ReadWholeFile = TempDirTest;

TEST_F(ReadWholeFile, GivesEveryByteWhateverTheLength) {
  // Empty, short, and long enough (3 MiB and a bit) for the buffer that is sized once.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, (std::size_t{3} << 20) + 7}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
    write_file(dir() / "f", content);
    auto text = read_whole_file(dir() / "f");
    ASSERT_TRUE(text) << size;
    EXPECT_EQ(*text, content) << size;
  }
}

TEST_F(ReadWholeFile, ReadsPastTheLengthTheFileStates) {
  // A file of /proc states no length and still has content, like a file that grew.
  auto text = read_whole_file("/proc/self/status");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Name:"), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
}

TEST_F(ReadWholeFile, ReportsTheSystemsError) {
  EXPECT_EQ(read_whole_file(dir() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(dir()).error(), std::errc::is_a_directory);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
