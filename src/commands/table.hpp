// The command table: one row per command, holding its name, the keys of the window's arguments
// in the order they are taken, and its body. A row is written once in table.cpp as
//
//     command<&get_checks>("get_checks", text("jobId"), optional_count("limit")),
//
// and the argument kinds name the C++ type each argument is read into, so a row whose kinds do
// not fit its body's parameters does not compile. The kinds and the value each one gives a body:
//
//     text            std::string                     a JSON string
//     optional_text   std::optional<std::string>      a string; null or a missing key: none
//     flag            bool                            true or false
//     count           std::uint64_t                   a whole number 0 … 2^64 - 1, no fraction
//     optional_count  std::optional<std::uint64_t>    as count; null or a missing key: none
//     optional_rate   std::optional<std::uint32_t>    a whole number 0 … 2^32 - 1; null: none
//     job_record      settings::BackupJob             a job in its settings form
//     bucket          settings::BucketSettings        bucket settings in their settings form
//
// Arguments are read inside the call's task, in row order; the first that is missing or does
// not read is the call's refusal ("invalid args `K` for command `N`: " and why), later ones are
// not looked at, and the body does not run. Keys the row does not name are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/dispatcher.hpp"
#include "commands/frame.hpp"
#include "settings/args.hpp"
#include "settings/job.hpp"

namespace tuckvault::commands {

// What the call's task hands a row: the arguments as the window sent them, and the number the
// runtime gave the task (the reason of a call that could not run names it).
struct CallInput {
  const std::variant<nlohmann::json, RawBytes>& args;
  std::uint64_t task;
};

// The longest argument list of any command.
inline constexpr std::size_t kMostArguments = 7;

struct Command {
  std::string_view name;
  std::array<std::string_view, kMostArguments> keys{};
  // The call's work inside its task: reads the arguments and runs the body. Empty for the one
  // command answered inline.
  runs::Task<Reply> (*run)(const Command& row, const Context& cx, CallInput in) = nullptr;
  // The inline command's body, answered on the caller's thread.
  Reply (*answer_inline)(const Context& cx) = nullptr;
};

// The row of `name`, compared byte for byte; null for a name that is not a command.
const Command* find_command(std::string_view name);

// Every row, in the table's order.
std::span<const Command> command_table();

// Starts the call of `row` as dispatch_command does once it has found the row: the inline
// command is answered at once, any other gets a task of its own, detached. Never blocks.
void start_command(const Command& row, const Context& base, CommandCall call);

namespace kinds {

// How one kind reads the JSON value found under its key; `optional` kinds take a missing key as
// none.
struct Text {
  using Value = std::string;
  static constexpr bool optional = false;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
struct OptionalText {
  using Value = std::optional<std::string>;
  static constexpr bool optional = true;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
struct Flag {
  using Value = bool;
  static constexpr bool optional = false;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
// The record layer's integer reader refuses fractions (2.0 too), negative numbers and numbers
// above the type's bound, in the JSON reader's words.
struct Count {
  using Value = std::uint64_t;
  static constexpr bool optional = false;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
struct OptionalCount {
  using Value = std::optional<std::uint64_t>;
  static constexpr bool optional = true;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
struct OptionalRate {
  using Value = std::optional<std::uint32_t>;
  static constexpr bool optional = true;
  static json::Result<Value> read(const nlohmann::json& v) { return json::read_value<Value>(v); }
};
struct JobRecord {
  using Value = settings::BackupJob;
  static constexpr bool optional = false;
  static json::Result<Value> read(const nlohmann::json& v) {
    return settings::backup_job_from_value(v);
  }
};
struct Bucket {
  using Value = settings::BucketSettings;
  static constexpr bool optional = false;
  static json::Result<Value> read(const nlohmann::json& v) {
    return settings::bucket_settings_from_value(v);
  }
};

// One argument of a row: its key, and by its type its kind.
template <class Kind>
struct Arg {
  std::string_view key;
};

}  // namespace kinds

constexpr kinds::Arg<kinds::Text> text(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::OptionalText> optional_text(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::Flag> flag(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::Count> count(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::OptionalCount> optional_count(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::OptionalRate> optional_rate(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::JobRecord> job_record(std::string_view key) { return {key}; }
constexpr kinds::Arg<kinds::Bucket> bucket(std::string_view key) { return {key}; }

namespace detail {

// The refusal of an argument when the window sent raw bytes instead of a JSON object.
std::string bytes_refusal(std::string_view command, std::string_view key);

// Reads the argument `key` of `command` into `out`; false with the refusal in `refusal`.
template <class Kind>
bool take_argument(const std::variant<nlohmann::json, RawBytes>& args, std::string_view command,
                   std::string_view key, typename Kind::Value& out, std::string& refusal) {
  const auto* object = std::get_if<nlohmann::json>(&args);
  if (!object) {
    refusal = bytes_refusal(command, key);
    return false;
  }
  const auto found = object->is_object() ? object->find(key) : object->end();
  if (found == object->end()) {
    if constexpr (Kind::optional) return true;
    refusal = settings::missing_argument(key, command).message;
    return false;
  }
  auto value = Kind::read(*found);
  if (!value) {
    refusal = settings::invalid_argument(key, command, value.error().message).message;
    return false;
  }
  out = std::move(*value);
  return true;
}

// Reads the row's arguments in order, stopping at the first refusal.
template <class... Kinds>
[[nodiscard]] std::expected<std::tuple<typename Kinds::Value...>, std::string> take_arguments(
    const Command& row, const std::variant<nlohmann::json, RawBytes>& args) {
  std::tuple<typename Kinds::Value...> values;
  std::string refusal;
  const bool taken = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take_argument<Kinds>(args, row.name, row.keys[I], std::get<I>(values), refusal) && ...);
  }
  (std::index_sequence_for<Kinds...>{});
  if (!taken) return std::unexpected(std::move(refusal));
  return values;
}

template <auto Body, class... Kinds>
runs::Task<Reply> run_row(const Command& row, const Context& cx, CallInput in) {
  auto values = take_arguments<Kinds...>(row, in.args);
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto body = std::apply([&cx](auto&... value) { return Body(cx, std::move(value)...); }, *values);
  co_return co_await std::move(body);
}

// The answer of a command whose body is not part of this build yet: its arguments are read as
// for any command, then the call answers as a task that could not run.
Reply not_run(const Command& row, std::uint64_t task);

template <class... Kinds>
runs::Task<Reply> run_unbuilt(const Command& row, const Context&, CallInput in) {
  auto values = take_arguments<Kinds...>(row, in.args);
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return not_run(row, in.task);
}

}  // namespace detail

// A command whose body is `Body`, a coroutine runs::Task<Reply>(const Context&, values...) with
// one parameter per argument, in row order.
template <auto Body, class... Kinds>
constexpr Command command(std::string_view name, kinds::Arg<Kinds>... args) {
  static_assert(sizeof...(Kinds) <= kMostArguments);
  static_assert(std::is_invocable_r_v<runs::Task<Reply>, decltype(Body), const Context&,
                                      typename Kinds::Value&&...>,
                "the row's argument kinds do not fit the body's parameters");
  return Command{name, {args.key...}, &detail::run_row<Body, Kinds...>, nullptr};
}

// A command whose body is still to come.
template <class... Kinds>
constexpr Command not_built(std::string_view name, kinds::Arg<Kinds>... args) {
  static_assert(sizeof...(Kinds) <= kMostArguments);
  return Command{name, {args.key...}, &detail::run_unbuilt<Kinds...>, nullptr};
}

// The command answered on the caller's thread, without a task and without arguments.
template <auto Body>
constexpr Command inline_command(std::string_view name) {
  static_assert(std::is_invocable_r_v<Reply, decltype(Body), const Context&>);
  return Command{name, {}, nullptr, Body};
}

}  // namespace tuckvault::commands
