#include "store/hashing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "store/fixtures.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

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

// Bytes that differ from one 1 KiB chunk to the next, so a piece joined at the wrong place or
// under the wrong chunk counter gives another hash.
std::vector<std::byte> counting_bytes(std::size_t n) {
  std::vector<std::byte> bytes(n);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::byte>(x >> 24);
  }
  return bytes;
}

std::string plain_hash(std::span<const std::byte> bytes) {
  Blake3 h;
  h.update(bytes);
  return h.hex();
}

TEST(HashInPiecesTest, JoinsPiecesIntoThePlainHashAtEveryBoundary) {
  boost::asio::thread_pool pool(4);
  const auto bytes = counting_bytes((std::size_t{64} << 10) * 9 + 3);
  for (std::uint64_t piece :
       {std::uint64_t{1} << 10, std::uint64_t{4} << 10, std::uint64_t{64} << 10}) {
    // Around the ends of one, two, three and eight pieces: a tail of one byte, of a whole
    // piece, of a piece and a bit, and stacks that merge or wait.
    std::vector<std::size_t> sizes = {0, 1, 1023, 1024, 1025};
    for (std::uint64_t k : {1, 2, 3, 7, 8, 9})
      for (std::int64_t d : {-1, 0, 1})
        sizes.push_back(static_cast<std::size_t>(static_cast<std::int64_t>(k * piece) + d));
    for (std::size_t n : sizes) {
      if (n > bytes.size()) continue;
      const auto part = std::span(bytes).first(n);
      EXPECT_EQ(hash_bytes_in_pieces(part, piece, pool.get_executor()), plain_hash(part))
          << n << " bytes in pieces of " << piece;
    }
  }
}

class HashFileInPiecesTest : public testing::TempDirTest {};

TEST_F(HashFileInPiecesTest, ALargeFileHashedSideBySideHasItsPlainHash) {
  boost::asio::thread_pool pool(4);
  const auto executor = boost::asio::any_io_executor(pool.get_executor());
  // Past the threshold with a short tail, and a whole number of pieces (the last one is then
  // the tail, read front to back).
  for (std::uint64_t size : {kPiecewiseHashMin + 12345, kPiecewiseHashMin + 2 * kHashPieceSize}) {
    const auto bytes = counting_bytes(static_cast<std::size_t>(size));
    const auto path = dir() / "large";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    auto hashed = hash_file_content(path, &executor, 4);
    ASSERT_TRUE(hashed) << size;
    EXPECT_EQ(hashed->hash, plain_hash(bytes)) << size;
    EXPECT_EQ(hashed->size, size);
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
