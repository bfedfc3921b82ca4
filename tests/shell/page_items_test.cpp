#include "shell/page_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tuckvault::shell {
namespace {
namespace TUCKVAULT_THIS_FILE {

TEST(PageItems, ProgressIsTheRunNamedByItsJob) {
  EXPECT_EQ(progress_of("restore-progress", R"({"jobId":"j1","current":3})"),
            "restore-progress j1");
  EXPECT_EQ(progress_of("verification-progress", R"({"jobId":"j1"})"),
            "verification-progress j1");
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
           {"restore-complete", R"({"jobId":"j1"})"},  // an end, which the page must see
           {"restore-progress", R"({"current":3})"},   // no run named
           {"restore-progress", R"({"jobId":7})"},
           {"restore-progress", R"("j1")"},
           {"restore-progress", "{not json"}})
    EXPECT_EQ(progress_of(name, payload), "") << name << " " << payload;
}

// Only a progress event right behind an earlier one of the same run takes its place, so the
// page still sees everything in the order it was sent.
TEST(PageItems, ProgressRightBehindTheSameRunsTakesItsPlace) {
  PendingItems items;
  items.push("p1 a", "restore j1");
  items.push("p1 b", "restore j1");
  items.push("p2 a", "restore j2");
  items.push("p1 c", "restore j1");
  items.push("p1 d", "restore j1");
  items.push("reply", "");
  items.push("p1 e", "restore j1");
  items.push("other", "");
  items.push("other", "");
  EXPECT_EQ(items.take(),
            (std::vector<std::string>{"p1 b", "p2 a", "p1 d", "reply", "p1 e", "other", "other"}));
  EXPECT_TRUE(items.empty());
  // What was delivered is never replaced: the next progress starts a batch of its own.
  items.push("p1 f", "restore j1");
  EXPECT_EQ(items.take(), std::vector<std::string>{"p1 f"});
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::shell
