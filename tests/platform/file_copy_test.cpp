/*
 * Copies files in a temporary directory with copy_whole_file, with and without an observer, and
 * compares the returned count, the bytes on disk and the bytes observed with the source. The
 * observed copy must also keep the mode and modification time, and a FIFO must be refused.
 */
#include "platform/file_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "state/temp_dir.hpp"

namespace tuckvault::platform {
namespace {
namespace TUCKVAULT_THIS_FILE {

using state::testing::TempDir;
using state::testing::write_file;

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Both copies, the kernel's and the watched one, stop at the end of the file however its size
// falls against the copy buffer, and the watched one shows exactly the bytes written, in order.
TEST(CopyWholeFile, CopiesEveryByteAndShowsThemToTheObserver) {
  TempDir dir;
  // The middle sizes lie one byte below, on and above 64 KiB; 200,000 is three such blocks and
  // 3,392 bytes more.
  for (std::size_t size : {0u, 1u, 65'535u, 65'536u, 65'537u, 200'000u}) {
    std::string content(size, '\0');
    // Adding the size shifts the pattern: it starts at 255 for 65,535 bytes, 0 for 65,536 and 1
    // for 65,537. Both destination names are reused, so a copy left from the round before would
    // not match.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) & 0xff);
    const auto source = dir / ("source-" + std::to_string(size));
    write_file(source, content);
    // Set explicitly, so the mode compared below does not depend on the umask.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);

    auto plain = copy_whole_file(source, dir / "plain");
    ASSERT_TRUE(plain) << size;
    EXPECT_EQ(*plain, size);
    EXPECT_EQ(read_all(dir / "plain"), content) << size;

    std::string seen;
    auto watched = copy_whole_file(source, dir / "watched", [&](std::span<const std::uint8_t> b) {
      seen.append(reinterpret_cast<const char*>(b.data()), b.size());
    });
    ASSERT_TRUE(watched) << size;
    EXPECT_EQ(*watched, size);
    EXPECT_EQ(read_all(dir / "watched"), content) << size;
    EXPECT_EQ(seen, content) << size;

    struct stat src {
    }, dst{};
    ASSERT_EQ(::stat(source.c_str(), &src), 0);
    ASSERT_EQ(::stat((dir / "watched").c_str(), &dst), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(dst.st_mode & 07777, 0640u);
    EXPECT_EQ(dst.st_mtim.tv_sec, src.st_mtim.tv_sec);
    EXPECT_EQ(dst.st_mtim.tv_nsec, src.st_mtim.tv_nsec);
  }
}

TEST(CopyWholeFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // Nobody opens the pipe for writing, so an ordinary blocking open for reading would wait here
  // instead of returning the refusal.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto copied = copy_whole_file(dir / "pipe", dir / "out", [](std::span<const std::uint8_t>) {});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "Not a regular file");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::platform
