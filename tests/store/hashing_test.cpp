#include "store/hashing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/fixtures.hpp"

namespace tuckvault::store {
namespace {

using testing::write_file;

class HashFileTest : public testing::TempDirTest {};

TEST_F(HashFileTest, GivesTheHashOrSaysWhetherOpeningOrReadingFailed) {
  write_file(dir() / "empty", "");
  EXPECT_EQ(hash_file_blake3(dir() / "empty"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string sentence;
  } cases[] = {
      {(dir() / "missing").string(),
       "Failed to open file " + (dir() / "missing").string() + ": No such file or directory"},
      {dir().string(), "Failed to open file " + dir().string() + ": Is a directory"},
      // Refused at the open, which would otherwise wait for a writer.
      {(dir() / "pipe").string(),
       "Failed to open file " + (dir() / "pipe").string() + ": Not a regular file"},
      // A regular file of this process that opens and then fails its first read.
      {"/proc/self/mem", "Failed to read file /proc/self/mem: Input/output error"},
  };
  for (const Case& c : cases) {
    auto hashed = hash_file_blake3(c.path);
    ASSERT_FALSE(hashed) << c.path;
    EXPECT_EQ(hashed.error().text(), c.sentence);
  }
}

}  // namespace
}  // namespace tuckvault::store
