// Shared pieces of the sources tests: a temporary folder, stand-in programs written into a
// folder of their own, and PATH and other variables set for one test.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/temp_dir.hpp"

namespace tuckvault::sources::testing {

using state::testing::read_file;
using state::testing::TempDir;
using state::testing::write_file;

// The folder of the stand-in programs kept with the tests (tests/fakes).
// __FILE__ is relative to the build folder (the build maps the source folder to its path from
// there, so that every clone shares the compiler cache's entries), and the tests may run from
// elsewhere: the build folder is the one that holds the running test program.
inline std::filesystem::path fakes_dir() {
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path().parent_path();
  if (here.is_absolute()) return here / "fakes";
  return std::filesystem::canonical("/proc/self/exe").parent_path() / here / "fakes";
}

using state::testing::ScopedEnv;

// Writes an executable shell script named `name` into `dir`.
inline void write_program(const std::filesystem::path& dir, std::string_view name,
                          std::string_view body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace tuckvault::sources::testing
