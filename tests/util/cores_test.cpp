#include "util/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include "backup/run_context.hpp"

namespace tuckvault::util {
namespace {
namespace TUCKVAULT_THIS_FILE {

// Puts the calling thread on the first `count` cores of its mask and back when dropped: what a
// `taskset -c 0,1` start or a container's cpuset gives the whole process.
class PinnedThread {
 public:
  explicit PinnedThread(int count) {
    ::sched_getaffinity(0, sizeof(before_), &before_);
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &fewer);
        ++taken;
      }
    ok_ = ::sched_setaffinity(0, sizeof(fewer), &fewer) == 0;
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof(before_), &before_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_{};
  bool ok_ = false;
};

// Pinned to two cores, a run starts two copy workers, not one a core of the machine.
TEST(UsableCores, FollowsTheAffinityMaskThatPoolsAreSizedBy) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(mask), &mask), 0);
  if (CPU_COUNT(&mask) < 3) GTEST_SKIP() << "needs at least three cores to pin to two";
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mask)));
  PinnedThread pinned(2);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(usable_cores(), 2u);
  EXPECT_EQ(backup::default_copy_workers(), 2u);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::util
