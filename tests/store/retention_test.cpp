/*
 * These tests cover the parts of retention that need no backup folder: the calendar keys that
 * group moments by day, ISO week and month, the gathering of key ids from manifest entries, and
 * the JSON text of the prune replies. Bucket keys are worked out from an instant shifted by its
 * own offset.
 */
#include "store/retention.hpp"

#include <gtest/gtest.h>

#include "util/time_text.hpp"

namespace tuckvault::store {
namespace {
namespace TUCKVAULT_THIS_FILE {

// The offset is kept beside the instant and does not move it: 23:30Z with 60 stays the same
// instant but reads 00:30 on the next day.
store::LocalTime at(std::string_view rfc3339, std::int32_t offset_minutes = 0) {
  return store::LocalTime{*util::parse_rfc3339(rfc3339), offset_minutes};
}

TEST(BucketKeys, FollowTheCalendarAtTheMomentsOwnOffset) {
  struct Case {
    store::LocalTime moment;
    std::string day, week, month;
  };
  // An ISO week belongs to the year of its Thursday: Friday 2021-01-01 falls in 2020-W53, and
  // Monday 2024-12-30 in 2025-W01. The 1969 case has negative epoch seconds, so days must be
  // rounded down, not towards zero.
  const Case cases[] = {
      {at("2024-03-09T23:30:00Z"), "2024-03-09", "2024-W10", "2024-03"},
      // The same instant written at +01:00 is already the next day there.
      {at("2024-03-09T23:30:00Z", 60), "2024-03-10", "2024-W10", "2024-03"},
      {at("2021-01-01T12:00:00Z"), "2021-01-01", "2020-W53", "2021-01"},
      {at("2024-12-30T00:00:00Z"), "2024-12-30", "2025-W01", "2024-12"},
      {at("2024-12-29T23:59:59Z"), "2024-12-29", "2024-W52", "2024-12"},
      {at("2024-02-01T08:00:00Z"), "2024-02-01", "2024-W05", "2024-02"},
      // A negative offset reaches back over a month and year boundary.
      {at("2025-01-01T02:00:00Z", -300), "2024-12-31", "2025-W01", "2024-12"},
      {at("1969-12-31T23:00:00Z"), "1969-12-31", "1970-W01", "1969-12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(day_bucket_key(c.moment), c.day);
    EXPECT_EQ(iso_week_bucket_key(c.moment), c.week);
    EXPECT_EQ(month_bucket_key(c.moment), c.month);
  }
}

TEST(CollectEntryNames, AddsEachKeyIdOnce) {
  store::ManifestEntries entries;
  entries["a"].enc = "k1";
  entries["b"].enc = "k1";
  entries["c"].enc = "k2";
  // Naming the key creates an entry with no key id, which must add nothing to the set.
  entries["d"];
  EXPECT_EQ(collect_entry_names(entries, {"k0"}),
            (std::unordered_set<std::string>{"k0", "k1", "k2"}));
}

TEST(PruneReplies, KeepTheirKeyOrder) {
  // The text is compared whole, so key order counts: notAddOnly precedes refused here and follows
  // it in the other reply.
  EXPECT_EQ(plan_json(Plan{{"a.json.zst", "b.json.zst"}, 3, 40, false, false}),
            R"({"snapshots":["a.json.zst","b.json.zst"],"blobs":3,"bytes":40,)"
            R"("notAddOnly":false,"refused":false})");
  EXPECT_EQ(pruned_json(Pruned{2, 5, 99, true, false}),
            R"({"snapshotsRemoved":2,"blobsRemoved":5,"bytesFreed":99,"refused":true,)"
            R"("notAddOnly":false})");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::store
