// Fixtures of the backup engine's tests: the store tests' fresh folder per test and file
// helpers, and a way to set a file's modification time exactly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>

#include "store/fixtures.hpp"

namespace tuckvault::backup::testing {

using store::testing::read_file;
using store::testing::TempDirTest;
using store::testing::write_file;

// Sets a file's modification time, in whole seconds since 1970 plus nanoseconds.
inline void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), nanos},
                              {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace tuckvault::backup::testing
