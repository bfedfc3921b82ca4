// The program's log: one text file a day in the folder "logs" of the configuration folder, named
// "backup.log." + the UTC date (YYYY-MM-DD), one line per event:
//
//   2025-01-31T09:45:12.123456Z  INFO tuckvault_lib::logging: Trimmed the log directory removed=3
//
// (the UTC time with microseconds, the level right-aligned in five characters, the target, the
// message, then each field as " name=value"). Control characters in messages and values are
// written as escapes, so one event is always one line.
//
// Modules log through tuckvault::state::log, naming themselves by module; the target written is
// "tuckvault_lib::" + the module:
//
//   log::warn("persist", "state file could not be read; retrying",
//             {{"path", path}, {"attempt", 2}, {"error", err.text()}});
//
// NEVER pass a secret (a key, passphrase, token, password or a value that embeds one) as a
// message or a field: log lines are plain text that users attach to bug reports. The secret
// types have no conversion to text, so they cannot be handed here by accident; do not unwrap
// one to log it.
//
// Until init_logging has run, events go nowhere (a log::Capture still sees them).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/posix.hpp"

namespace tuckvault::state {

// The environment variable that sets the level filter. Its value is a comma-separated list of
// directives: a level ("trace", "debug", "info", "warn", "error", "off") for every target, or
// "target=level" for a target and everything below it ("tuckvault_lib::persist=debug"); the
// longest matching target wins. Unset, empty or not parsing: "info".
inline constexpr std::string_view kLogFilterVariable = "TUCKVAULT_LOG";

// Sets the log up: creates the folder, trims it (trim_log_dir), opens the daily writer, takes
// the level filter from kLogFilterVariable and installs the process-wide logger. Call it once,
// first thing at start-up. The error is "Failed to create log directory: <reason>" or "Failed
// to create log file appender: <reason>"; no log is installed then.
[[nodiscard]] std::expected<void, std::string> init_logging();

// init_logging for start-up: a failure is printed to standard error as "Failed to initialize
// logging: " + the reason, and the program goes on without a log file.
void start_logging();

// The folder "logs" beside "config.json".
std::filesystem::path log_dir();

struct TrimReport {
  std::uint64_t removed = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t kept = 0;
};

// Keeps the 14 newest daily files "backup.log.YYYY-MM-DD" (by name) and then deletes the oldest
// until they total at most 64 MiB, never the newest. Other entries are left alone; files that
// cannot be deleted stay. A folder that cannot be listed gives an empty report.
TrimReport trim_log_dir(const std::filesystem::path& dir);

namespace log {

enum class Level { trace, debug, info, warn, error };

// One field of an event. Text, paths, integers and booleans convert to their plain text.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const std::filesystem::path& v) : name(n), value(v.string()) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view n, T v)
      : name(n), value(std::to_string(v)) {}
};

// Logs one event under the target "tuckvault_lib::" + module.
void event(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields = {});
// Logs one event under a target given whole (for events relayed from a library).
void event_for_target(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields);

inline void trace(std::string_view module, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::trace, module, message, fields);
}
inline void debug(std::string_view module, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::debug, module, message, fields);
}
inline void info(std::string_view module, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::info, module, message, fields);
}
inline void warn(std::string_view module, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::warn, module, message, fields);
}
inline void error(std::string_view module, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::error, module, message, fields);
}

// The level filter parsed from directives (see kLogFilterVariable); none when they do not parse.
class LevelFilter {
 public:
  static std::optional<LevelFilter> parse(std::string_view directives);
  static LevelFilter info() { return LevelFilter(); }
  bool enabled(Level level, std::string_view target) const;

 private:
  static constexpr int kOff = 5;
  int default_threshold_ = static_cast<int>(Level::info);
  std::vector<std::pair<std::string, int>> targets_;
};

// One line of the log, line feed included.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

// An event as a Capture records it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, or none.
  std::optional<std::string> field(std::string_view name) const;
};

// For tests: while alive, records every event logged by any thread, whatever the level filter
// and whether or not a log is installed.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  // The events whose message is exactly `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const;

 private:
  friend void record(const CapturedEvent& e);
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace log

// The daily file writer under the log: appends to prefix + "." + the UTC date in its folder and
// moves to the next day's file with the first event of a new UTC date. Before it opens a day's
// file it keeps at most max_files - 1 older files whose names begin with the prefix (the oldest
// by creation time go), reporting failures on standard error. Thread-safe.
class DailyWriter {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<DailyWriter>, std::string> open(
      std::filesystem::path dir, std::string prefix, std::size_t max_files,
      std::chrono::system_clock::time_point now = util::system_clock().now());
  ~DailyWriter();
  DailyWriter(const DailyWriter&) = delete;
  DailyWriter& operator=(const DailyWriter&) = delete;

  // Appends `line` to the file of `when`'s UTC date (or of a later date already open). Errors
  // are dropped: there is nowhere left to report them.
  void write(std::chrono::system_clock::time_point when, std::string_view line);

  std::filesystem::path current_path() const;

 private:
  DailyWriter(std::filesystem::path dir, std::string prefix, std::size_t max_files);
  [[nodiscard]] std::expected<void, std::string> open_day(std::int64_t day);
  void prune();

  std::filesystem::path dir_;
  std::string prefix_;
  std::size_t max_files_;
  mutable std::mutex mutex_;
  util::UniqueFd fd_;
  std::int64_t day_ = 0;  // days since 1970-01-01 (UTC) of the open file
};

}  // namespace tuckvault::state
