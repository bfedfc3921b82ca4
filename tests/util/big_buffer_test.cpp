#include "util/big_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Whether the kernel has the memory at `at` marked for huge pages ("hg" in its mapping's flags).
bool marked_for_huge_pages(const void* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    if (std::istringstream range(line); range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// A mapping of its own, so that nothing else in the process was ever advised there.
struct Mapping {
  explicit Mapping(std::size_t n)
      : size(n),
        data(static_cast<char*>(
            ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~Mapping() { ::munmap(data, size); }
  std::size_t size;
  char* data;
};

TEST(BigBuffer, MegabytesAreOfferedHugePagesAndNothingAroundThem) {
  Mapping block(10 * kHugePage);
  ASSERT_NE(block.data, MAP_FAILED);
  // A page of something else's on either side of what is offered.
  offer_huge_pages(block.data + 4096, block.size - 2 * 4096);
  EXPECT_TRUE(marked_for_huge_pages(block.data + block.size / 2));
  // Only whole huge pages inside what was offered.
  EXPECT_FALSE(marked_for_huge_pages(block.data));
  EXPECT_FALSE(marked_for_huge_pages(block.data + block.size - 1));

  Mapping small(2 * kHugePage);
  ASSERT_NE(small.data, MAP_FAILED);
  offer_huge_pages(small.data, small.size - 1);  // below a few huge pages: left as it is
  EXPECT_FALSE(marked_for_huge_pages(small.data + kHugePage));

  std::string text;
  ASSERT_TRUE(reserve_big(text, 6 * kHugePage));
  EXPECT_TRUE(marked_for_huge_pages(text.data() + 3 * kHugePage));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
