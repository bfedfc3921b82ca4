/*
 * Checks the path of a run over several sources: the order they are taken in, whether each is due,
 * how an outcome is classified, and how the results merge into one. Classification comes before
 * the merge, which takes classified results paired with their sources. Small builders supply the
 * inputs, and the moments to compare with are passed in as fixed times.
 */
#include "app/several_sources.hpp"

#include <gtest/gtest.h>

namespace tuckvault::app {
namespace {
namespace TUCKVAULT_THIS_FILE {

settings::Source make(std::string id, std::string name, std::uint32_t priority,
                      settings::SourceKind kind = settings::Folder{"/x"}) {
  settings::Source s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.priority = priority;
  s.kind = std::move(kind);
  return s;
}

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
util::Instant at(std::string_view text) { return *util::parse_rfc3339(text); }

TEST(SeveralSources, PostgresFirstThenPriorityThenNameAsBytes) {
  // The Postgres source z leads although 200 is the largest priority number here. Then comes c
  // with 1, and the three with 5 go by bytes: B is 0x42, a is 0x61 and b is 0x62.
  const std::vector<settings::Source> sources{
      make("1", "b", 5), make("2", "a", 5), make("3", "z", 200, settings::Postgres{"c", "d", "u"}),
      make("4", "B", 5), make("5", "c", 1)};
  std::vector<std::string> order;
  for (const DueSource& d : sources_with_next_due(sources, at("2025-01-01T00:00:00Z")))
    order.push_back(d.source.name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "c", "B", "a", "b"}));
}

TEST(SeveralSources, WhenASourceIsDue) {
  const util::Instant start = at("2025-03-10T12:00:00Z");
  // An empty next_due means due now. Seven days after 5 March is 12 March, still ahead of the
  // start on 10 March, so that source waits; seven days after 3 March is exactly the start, which
  // counts as due. A success stamped 11 March would give 18 March, yet it does not hold the source
  // back.
  const struct {
    std::optional<std::uint32_t> every;
    std::optional<std::string> last;
    std::optional<std::string> next_due;
  } cases[] = {
      {std::nullopt, "2025-03-10T11:59:00+00:00", std::nullopt},
      {0, "2025-03-10T11:59:00+00:00", std::nullopt},  // 0 days: always due
      {7, "2025-03-05T12:00:00+00:00", "2025-03-12T12:00:00Z"},
      {7, "2025-03-03T12:00:00+00:00", std::nullopt},  // exactly due
      {7, "2025-03-11T12:00:00+00:00", std::nullopt},  // a clock set back
      {7, "last Tuesday", std::nullopt},               // unreadable
      {7, std::nullopt, std::nullopt},
      // The largest interval does not overflow: it is capped at the last moment a stamp holds.
      {4294967295u, "2025-03-10T11:00:00+00:00", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    settings::Source s = make("s", "S", 100);
    s.at_most_every_days = c.every;
    s.last_success = c.last;
    const std::vector<settings::Source> one{s};
    const auto due = sources_with_next_due(one, start);
    ASSERT_EQ(due.size(), 1u);
    if (c.next_due) {
      ASSERT_TRUE(due[0].next_due) << c.last.value_or("-");
      EXPECT_EQ(*due[0].next_due, at(*c.next_due));
    } else {
      EXPECT_FALSE(due[0].next_due) << c.last.value_or("-");
    }
  }
}

backup::RunOutcome summary(std::string status, std::uint64_t errors = 0,
                           std::vector<std::string> messages = {}) {
  backup::RunOutcome o;
  o.status = std::move(status);
  o.errors_count = errors;
  o.error_messages = std::move(messages);
  o.files_copied = 2;
  return o;
}

TEST(SeveralSources, ClassifyAndNotes) {
  auto failed = std::get<Failed>(classify_run_outcome(std::nullopt));
  EXPECT_EQ(failed.message, kNoSummary);
  EXPECT_EQ(std::get<Failed>(classify_run_outcome(summary("failed", 1, {"x", "y"}))).message, "x");
  // With no error message to quote, the text falls back to the status.
  EXPECT_EQ(std::get<Failed>(classify_run_outcome(summary("partial_failure"))).message,
            "It finished as partial_failure.");
  // A source whose run only left out files it could not read went through, and says so.
  backup::RunOutcome left_out = summary("partial_failure");
  left_out.files_not_backed_up = 1;
  left_out.not_backed_up = {"secret.txt"};
  const auto went_through = std::get<Succeeded>(classify_run_outcome(left_out));
  const std::vector<SourceResult> merged_from{{make("a", "Home", 1), went_through},
                                              {make("b", "Db", 1), Succeeded{summary("success")}}};
  // Both sources succeeded, but the file left out still makes the merged status partial_failure,
  // with no error counted. The source's name goes before the path to tell whose file it was.
  const auto merged = merge_source_results(merged_from);
  EXPECT_EQ(merged.status, "partial_failure");
  EXPECT_EQ(merged.errors_count, 0u);
  EXPECT_EQ(merged.files_not_backed_up, 1u);
  EXPECT_EQ(merged.not_backed_up, std::vector<std::string>{"Home: secret.txt"});
  EXPECT_TRUE(std::holds_alternative<Cancelled>(classify_run_outcome(summary("cancelled"))));

  // A note turns a success into a failure that keeps its summary, joins the message of an existing
  // failure, and turns a cancelled run into a failure. A source that was not due stays as it was.
  auto noted = append_run_note(Succeeded{summary("success")}, "Afterwards it broke");
  EXPECT_EQ(std::get<Failed>(noted).message, "Afterwards it broke");
  EXPECT_TRUE(std::get<Failed>(noted).summary);
  EXPECT_EQ(std::get<Failed>(append_run_note(Failed{std::nullopt, "a"}, "b")).message, "a b");
  EXPECT_TRUE(std::holds_alternative<Failed>(append_run_note(Cancelled{}, "n")));
  EXPECT_TRUE(std::holds_alternative<NotDue>(append_run_note(NotDue{}, "n")));
}

TEST(SeveralSources, MergedResult) {
  const auto a = make("a", "Photos", 1), b = make("b", "Db", 1), c = make("c", "Music", 1);
  {
    const std::vector<SourceResult> r{{a, Succeeded{summary("success")}},
                                      {b, Failed{std::nullopt, "dump failed"}}};
    const auto m = merge_source_results(r);
    EXPECT_EQ(m.status, "partial_failure");
    // A failure without a summary still counts as one error, and adds nothing to the two files
    // that Photos copied.
    EXPECT_EQ(m.errors_count, 1u);
    EXPECT_EQ(m.error_messages, std::vector<std::string>{"Db: dump failed"});
    EXPECT_EQ(m.files_copied, 2u);
  }
  {
    // The failed source's first message stands once; its count is taken, at least 1.
    const auto failed = classify_run_outcome(summary("failed", 3, {"x", "y"}));
    // A source that was not due is no success, so the status stays failed and does not soften to
    // partial_failure.
    const std::vector<SourceResult> r{{a, failed}, {c, NotDue{}}};
    const auto m = merge_source_results(r);
    EXPECT_EQ(m.status, "failed");
    EXPECT_EQ(m.errors_count, 3u);
    EXPECT_EQ(m.error_messages, (std::vector<std::string>{"Photos: x", "Photos: y"}));
    EXPECT_EQ(sources_not_due(r).size(), 1u);
  }
  {
    const std::vector<SourceResult> r{{a, Succeeded{summary("success")}}, {b, Cancelled{}}};
    EXPECT_EQ(merge_source_results(r).status, "cancelled");
  }
  EXPECT_EQ(merge_source_results({}).status, "success");
  const std::vector<SourceResult> none_due{{a, NotDue{}}};
  EXPECT_EQ(merge_source_results(none_due).status, "success");
}

TEST(SeveralSources, NotDueMessageUsesTheLocalDate) {
  // In this zone 23:30 UTC is 00:30 on the next day, so a date taken in UTC would read 4 March.
  setenv("TZ", "UTC-1", 1);  // POSIX form: one hour east of UTC
  tzset();
  EXPECT_EQ(backup::not_due_message("Photos", at("2027-03-04T23:30:00Z")),
            "Photos was not due this time, and is next backed up on 5 March 2027.");
  // The variable belongs to the whole process, so later tests would otherwise run in this zone.
  unsetenv("TZ");
  tzset();
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::app
