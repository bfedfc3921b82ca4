#include "platform/heap.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace tuckvault::platform {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
// Set across the restart only: the tunables as the user gave them ("-" for none).
constexpr const char* kGiven = "TUCKVAULT_GIVEN_GLIBC_TUNABLES";

// "always" or "madvise" selected: the allocator's advice is taken.
bool huge_pages_available() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(in, modes)) return false;
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

}  // namespace

void use_huge_pages_for_heap(char** argv) {
  if (const char* given = std::getenv(kGiven)) {
    // The restarted process: the allocator has read the tunable; hand the user's back.
    const std::string original = given;
    ::unsetenv(kGiven);
    if (original == "-")
      ::unsetenv(kTunables);
    else
      ::setenv(kTunables, original.c_str(), 1);
    return;
  }
  const char* current = std::getenv(kTunables);
  const std::string tunables = current ? current : "";
  if (tunables.find("glibc.malloc.hugetlb") != std::string::npos) return;  // the user chose
  if (!huge_pages_available()) return;

  const std::string wanted =
      tunables.empty() ? std::string(kHugePages) : tunables + ":" + std::string(kHugePages);
  ::setenv(kGiven, current ? current : "-", 1);
  ::setenv(kTunables, wanted.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Could not restart: go on as we are, with the environment as it was.
  ::unsetenv(kGiven);
  if (current)
    ::setenv(kTunables, tunables.c_str(), 1);
  else
    ::unsetenv(kTunables);
}

}  // namespace tuckvault::platform
