#include "backup/file_clock.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace tuckvault::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// The file timestamps come from a clock that may lag the wall clock by a tick: this much past
// the second's end, a write can no longer be stamped inside it.
constexpr std::chrono::milliseconds kFileClockTick{20};

std::int64_t second_of(std::int64_t ns) {
  return ns >= 0 ? ns / kSecondNs : (ns + 1) / kSecondNs - 1;
}

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kSecondNs + t.tv_nsec;
}

// A filesystem that keeps whole seconds gives both times without a fraction; one with finer
// times gives a change time with none about once in a billion.
bool in_whole_seconds(const state::FileStamp& stamp) {
  return stamp.modified_ns % kSecondNs == 0 && stamp.changed_ns % kSecondNs == 0;
}

// The change time of the staged copy as the filesystem stamped it, after touching it (a change of
// its mode to the mode it has) when `touch`. Where it cannot be read, the program's clock less a
// tick stands in, as it does where the touch left the change time at the modification time,
// written before it: that filesystem keeps no change time (exFAT, FAT).
std::int64_t stamped_now(const fs::path& staged, bool touch) {
  struct stat st;
  if (::stat(staged.c_str(), &st) == 0 &&
      (!touch ||
       (::chmod(staged.c_str(), st.st_mode & 07777) == 0 && ::stat(staged.c_str(), &st) == 0)) &&
      !(touch && ns_of(st.st_ctim) == ns_of(st.st_mtim)))
    return ns_of(st.st_ctim);
  return clock_stamp_ns();
}

}  // namespace

std::int64_t clock_stamp_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(kFileClockTick).count();
}

ReadVerdict judge_read(const fs::path& source, const state::FileStamp& read,
                       const fs::path& staged, std::optional<std::int64_t> staged_changed_ns) {
  // The record holds the modification time alone: a later write stamps it anew, and only one in
  // the same second can leave it as recorded.
  const std::int64_t second = second_of(read.modified_ns);
  const std::int64_t now =
      second_of(staged_changed_ns ? *staged_changed_ns : stamped_now(staged, false));
  if (second < now) return ReadVerdict::settled;
  if (second > now || in_whole_seconds(read)) return ReadVerdict::unsettled;
  // Within the second the filesystem shows, with times finer than the record's: once that
  // second is over, a file whose stamp is still the one read can only change under a later one.
  // The clock is read before the stamp, so that no write falls between the two unseen.
  const auto second_ends = std::chrono::system_clock::time_point(std::chrono::seconds(second + 1));
  std::this_thread::sleep_until(second_ends + kFileClockTick);
  const std::int64_t later = second_of(stamped_now(staged, true));
  if (state::file_stamp(source) != read) return ReadVerdict::changed;
  return second < later ? ReadVerdict::settled : ReadVerdict::unsettled;
}

}  // namespace tuckvault::backup
