/*
 * Drives commands from a call's arguments to its answer, and checks how arguments are read, how
 * failures are worded and whether one call can hold up another. Small bodies are bound to rows
 * made here, which pair a name with one reader per argument. The fixture's start hands such a row
 * to start_command directly, while call and dispatch_command look a name up in the program's
 * table. The timing tests share a latch with their bodies through a global pointer, which must be
 * set before the call starts and stay valid until the bodies have answered.
 */
#include "commands/dispatcher.hpp"

#include <future>
#include <latch>
#include <regex>
#include <thread>

#include "commands/fixture.hpp"
#include "commands/table.hpp"

namespace tuckvault::commands {
namespace {
namespace TUCKVAULT_THIS_FILE {

using nlohmann::json;
using testing::Answer;
using testing::CommandTest;

// Bodies of rows made for these tests only: they show what the readers handed them.
runs::Task<Reply> echo(const Context&, std::string text, std::optional<std::string> maybe, bool on,
                       std::uint64_t n, std::optional<std::uint64_t> limit,
                       std::optional<std::uint32_t> rate) {
  // An optional without a value is written as null, so the tests can tell it from a given 0 or an
  // empty text.
  co_return json{{"text", text},
                 {"maybe", maybe ? json(*maybe) : json()},
                 {"on", on},
                 {"n", n},
                 {"limit", limit ? json(*limit) : json()},
                 {"rate", rate ? json(*rate) : json()}}
      .dump();
}
// The readers stand in the order of the body's parameters after the Context. That order also
// decides which bad argument is reported first.
constexpr Command kEcho =
    command<&echo>("echo_arguments", text("text"), optional_text("maybe"), flag("on"), count("n"),
                   optional_count("limit"), optional_rate("rate"));

runs::Task<Reply> job_name(const Context&, settings::BackupJob job) { co_return job.name; }
constexpr Command kJob = command<&job_name>("job_name", job_record("job"));

runs::Task<Reply> throws(const Context&) {
  throw std::runtime_error("the \"disk\"\tis gone");
  // Never reached, but it makes this function a coroutine. Without it the throw would leave the
  // plain call that creates the task, not the running body.
  co_return "";
}
constexpr Command kThrows = command<&throws>("throws_a_fault");

runs::Task<Reply> broken_step(const Context&) {
  // The lambda only throws, so its int return type is spelled out; it would otherwise be deduced
  // as void.
  auto step = blocking_step("Reading this backup's checks",
                            []() -> int { throw std::runtime_error("quote \" and backslash \\"); });
  auto done = co_await std::move(step);
  co_return done ? "unexpected" : Reply(std::unexpected(done.error()));
}
constexpr Command kBrokenStep = command<&broken_step>("broken_step");

// The sentence with the runtime's task number written as N.
std::string numbered_n(const std::string& text) {
  // Task numbers depend on what the runtime has started before, so an exact comparison needs them
  // replaced: "(task 7 was" becomes "(task N was".
  return std::regex_replace(text, std::regex("task [0-9]+ "), "task N ");
}

class Dispatcher : public CommandTest {
 protected:
  // Runs a row without a table lookup, so rows missing from the table can be tested, and waits for
  // the answer. A refusal arrives as a quoted JSON string and is parsed to the bare sentence; a
  // success keeps its text as sent.
  Answer start(const Command& row, std::variant<json, RawBytes> args = json::object()) {
    Answer a = answer_of(
        [&](CommandCall c) {
          start_command(row, cx, std::move(c));
          return true;
        },
        std::string(row.name), std::move(args));
    if (!a.ok) a.text = json::parse(a.text);
    return a;
  }
};

TEST_F(Dispatcher, NamesAreMatchedExactly) {
  for (const char* name : {"GET_JOBS", "get_jobs ", " get_jobs", "get_job_", "Get_jobs", "get",
                           "get_jobsget_jobsget_jobsget_jobsget_jobs", ""})
    EXPECT_EQ(find_command(name), nullptr) << name;
  // Both must be found before they are compared. One name is a prefix of the other, so a lookup by
  // prefix could give the same row twice.
  ASSERT_NE(find_command("get_job"), nullptr);
  ASSERT_NE(find_command("get_jobs"), nullptr);
  EXPECT_NE(find_command("get_job"), find_command("get_jobs"));
  // Pins the number of rows: adding or removing a command means changing this too.
  EXPECT_EQ(command_table().size(), 74u);
  // This goes through dispatch_command, whose false for an unknown name is turned into "not found"
  // by answer_of.
  EXPECT_EQ(call("Get_Jobs").text, "not found");
}

TEST_F(Dispatcher, EachKindReadsItsValuesAndRefusesInTheReadersWords) {
  // The value of n is 2^64 - 1, the largest a uint64 holds. It would not come back exact if it
  // passed through a double.
  const json good = {{"text", "t"}, {"on", false}, {"n", 18446744073709551615ull}};
  EXPECT_EQ(json::parse(start(kEcho, good).text), (json{{"text", "t"},
                                                        {"maybe", nullptr},
                                                        {"on", false},
                                                        {"n", 18446744073709551615ull},
                                                        {"limit", nullptr},
                                                        {"rate", nullptr}}));
  json full = good;
  // The rate is the largest uint32, a limit of 0 is a given value, and a key that no reader asks
  // for is ignored.
  full.update({{"maybe", "m"}, {"limit", 0}, {"rate", 4294967295u}, {"unused", 1}});
  EXPECT_EQ(json::parse(start(kEcho, full).text)["rate"], 4294967295u);
  json nulls = good;
  // An explicit null in an optional argument is accepted like the missing keys in good.
  nulls.update({{"maybe", nullptr}, {"limit", nullptr}, {"rate", nullptr}});
  EXPECT_TRUE(start(kEcho, nulls).ok);

  const std::string head = "invalid args `";
  struct Case {
    json change;
    std::string key;
    std::string why;
  };
  // The JSON type is judged before the range. So -1 for n is an integer with an invalid value,
  // while 2.0 is refused as a floating point type although it is whole. 4294967296 is one above
  // the largest uint32.
  const Case cases[] = {
      {{{"text", nullptr}}, "text", "invalid type: null, expected a string"},
      {{{"text", 5}}, "text", "invalid type: integer `5`, expected a string"},
      {{{"maybe", true}}, "maybe", "invalid type: boolean `true`, expected a string"},
      {{{"on", "true"}}, "on", "invalid type: string \"true\", expected a boolean"},
      {{{"on", 1}}, "on", "invalid type: integer `1`, expected a boolean"},
      {{{"n", -1}}, "n", "invalid value: integer `-1`, expected u64"},
      {{{"n", 2.0}}, "n", "invalid type: floating point `2.0`, expected u64"},
      {{{"n", 2.5}}, "n", "invalid type: floating point `2.5`, expected u64"},
      {{{"n", "3"}}, "n", "invalid type: string \"3\", expected u64"},
      {{{"limit", 3.0}}, "limit", "invalid type: floating point `3.0`, expected u64"},
      {{{"rate", 4294967296u}}, "rate", "invalid value: integer `4294967296`, expected u32"},
      {{{"rate", -1}}, "rate", "invalid value: integer `-1`, expected u32"},
      // The first refused argument in row order decides, whatever the key order.
      {{{"text", 1}, {"on", 1}}, "text", "invalid type: integer `1`, expected a string"},
      {{{"rate", 0.5}, {"n", -2}}, "n", "invalid value: integer `-2`, expected u64"},
  };
  // Each change is laid over the good arguments. In the case with both text and on wrong, the JSON
  // object keeps its keys sorted, with on first, yet text is named because kEcho reads it first.
  for (const Case& c : cases) {
    json args = good;
    args.update(c.change);
    EXPECT_EQ(start(kEcho, args),
              (Answer{false, head + c.key + "` for command `echo_arguments`: " + c.why}))
        << c.change;
  }

  // A missing key, also when the arguments are no object at all.
  for (const json& args : {json::object(), json(nullptr), json::array({"t"}), json("t")})
    EXPECT_EQ(start(kEcho, args).text,
              "invalid args `text` for command `echo_arguments`: command echo_arguments missing "
              "required key text")
        << args;
  // With text and on still valid, the readers before n pass and the missing key is found at n.
  json without_n = good;
  without_n.erase("n");
  EXPECT_EQ(start(kEcho, without_n).text,
            "invalid args `n` for command `echo_arguments`: command echo_arguments missing "
            "required key n");
  // Bytes that spell an empty object are not parsed as one: the refusal speaks of the payload's
  // kind, not of a missing key.
  EXPECT_EQ(start(kEcho, RawBytes{"{}"}).text,
            "invalid args `text` for command `echo_arguments`: command echo_arguments expected a "
            "value for key text but the IPC call used a bytes payload");
}

TEST_F(Dispatcher, AJobRecordIsReadAsInTheSettings) {
  // Three fields are enough for a record. Below, leaving out name is refused with the field's
  // name, since the job key itself is present.
  EXPECT_EQ(start(kJob, json{{"job", {{"id", "a"}, {"name", "Photos"}, {"source_path", "/p"}}}}),
            (Answer{true, "Photos"}));
  EXPECT_EQ(start(kJob, json{{"job", {{"id", "a"}, {"source_path", "/p"}}}}).text,
            "invalid args `job` for command `job_name`: missing field `name`");
  EXPECT_EQ(start(kJob, json{{"job", "x"}}).text,
            "invalid args `job` for command `job_name`: invalid type: string \"x\", expected "
            "struct BackupJob");
}

TEST_F(Dispatcher, ABodyThatThrowsStillAnswersItsCallOnce) {
  const Answer a = start(kThrows);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(
      numbered_n(a.text),
      R"(throws_a_fault did not finish (task N panicked with message "the \"disk\"\tis gone"). )"
      "Nothing has been changed.");
}

TEST_F(Dispatcher, AStepThatBreaksNamesItsLabelAndItsTask) {
  // The label given to blocking_step opens the sentence here, where the previous test has the
  // command's name. The body passes the step's error on unchanged.
  EXPECT_EQ(
      numbered_n(start(kBrokenStep).text),
      R"(Reading this backup's checks did not finish (task N panicked with message "quote \" )"
      R"(and backslash \\"). Nothing has been changed.)");
}

// A row of its own: the table's rows gain their bodies one by one.
constexpr Command kNotBuilt = not_built("not_built_yet", text("jobId"));

TEST_F(Dispatcher, ACommandNotBuiltYetAnswersAsATaskThatCouldNotRun) {
  // Its arguments are still read first.
  EXPECT_EQ(start(kNotBuilt).text,
            "invalid args `jobId` for command `not_built_yet`: command not_built_yet missing "
            "required key jobId");
  EXPECT_EQ(numbered_n(start(kNotBuilt, json{{"jobId", "a"}}).text),
            "not_built_yet did not finish (task N was cancelled). Nothing has been changed.");
}

// Calls are tasks of their own: a call that waits does not hold up the next one.
std::latch* released = nullptr;
runs::Task<Reply> waits(const Context&) {
  // The wait sits in a blocking step that the body awaits, unlike holds_its_thread, which waits in
  // the body itself.
  auto step = blocking_step("Waiting", [] {
    released->wait();
    return 0;
  });
  co_await std::move(step);
  co_return std::string(kNull);
}
runs::Task<Reply> releases(const Context&) {
  released->count_down();
  co_return std::string(kNull);
}
constexpr Command kWaits = command<&waits>("waits_for_the_next");
constexpr Command kReleases = command<&releases>("releases_the_first");

TEST_F(Dispatcher, CallsRunAtTheSameTime) {
  std::latch latch(1);
  // The bodies are plain functions bound at compile time and cannot capture the latch, so they
  // reach it through this pointer.
  released = &latch;
  std::promise<Answer> first;
  auto first_answer = first.get_future();
  // Built by hand because start would wait for this answer, and the call that releases the latch
  // would never be made.
  CommandCall waiting{"waits_for_the_next", json::object(), nullptr,
                      [&first](bool ok, std::string text) {
                        first.set_value({ok, std::move(text)});
                      }};
  start_command(kWaits, cx, std::move(waiting));
  // No answer within 50 ms shows the first call still waiting when the second one starts.
  EXPECT_EQ(first_answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(start(kReleases), (Answer{true, "null"}));
  EXPECT_EQ(first_answer.get(), (Answer{true, "null"}));
}

// Blocks the runtime thread it runs on, as no body may: it stands for a runtime whose every
// worker is busy.
std::latch* unblocked = nullptr;
runs::Task<Reply> holds_its_thread(const Context&) {
  unblocked->wait();
  co_return std::string(kNull);
}
constexpr Command kHoldsItsThread = command<&holds_its_thread>("holds_its_thread");

TEST_F(Dispatcher, TheInlineCommandAnswersWhileEveryWorkerIsBusy) {
  std::latch latch(1);
  unblocked = &latch;
  std::vector<std::future<Answer>> held;
  // Each start blocks until its answer, so the two calls need threads of their own to occupy both
  // workers together.
  for (int i = 0; i < 2; ++i)  // the fixture's runtime has two threads
    held.push_back(std::async(std::launch::async, [this] { return start(kHoldsItsThread); }));
  // Gives both bodies time to reach the latch before the inline call is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<Answer> inline_answer;
  auto answered = inline_answer.get_future();
  EXPECT_TRUE(dispatch_command(cx, CommandCall{"get_startup_warnings", json::object(), nullptr,
                                               [&](bool ok, std::string text) {
                                                 inline_answer.set_value({ok, std::move(text)});
                                               }}));
  // Answered before dispatch_command returned, on this thread.
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Must come before the gets below, which wait for bodies that are stuck on the latch. Those gets
  // also keep the local latch alive until both bodies are past it.
  latch.count_down();
  for (auto& h : held) EXPECT_EQ(h.get(), (Answer{true, "null"}));
}

runs::Task<Reply> tells_then_answers(const Context& cx) {
  cx.app.emit("first-event", "{}");
  cx.app.emit("second-event", "{}");
  co_return std::string(kNull);
}
constexpr Command kTellsThenAnswers = command<&tells_then_answers>("tells_then_answers");

TEST_F(Dispatcher, EventsABodySendsComeBeforeItsAnswer) {
  std::promise<std::size_t> seen;
  auto events_at_answer = seen.get_future();
  start_command(kTellsThenAnswers, cx,
                CommandCall{"tells_then_answers", json::object(), nullptr, [&](bool, std::string) {
                              // Counts inside the answer callback, at the moment of the answer.
                              // Counting after the future is ready could miss an event that
                              // arrived late.
                              std::lock_guard lock(shell->mutex);
                              seen.set_value(shell->events.size());
                            }});
  EXPECT_EQ(events_at_answer.get(), 2u);
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::commands
