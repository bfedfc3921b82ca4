/*
 * Sends log events to a daily file and to captures in memory, and limits what the log folder
 * holds. event adds the target prefix and calls event_for_target, which asks the filter and the
 * capture count whether the event is wanted before it formats anything. Events reach a file only
 * after init_logging has made and trimmed the folder, opened the DailyWriter and published the
 * Logger through an atomic pointer. From then on the writer's mutex covers both the switch to a
 * new day and the writing of a line.
 */
#include "state/logging.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "state/config_dir.hpp"
#include "util/posix.hpp"

namespace tuckvault::state {

namespace {

constexpr std::string_view kLoggingModule = "logging";
constexpr std::string_view kTargetPrefix = "tuckvault_lib::";
constexpr std::string_view kLogPrefix = "backup.log";
// Serves both cleaners: trim_log_dir keeps this many files at start-up, and the writer takes it as
// max_files, where prune leaves one place free for the file about to be opened.
constexpr std::size_t kKeptFiles = 14;
// 64 MiB, for the daily files together and not for each.
constexpr std::uint64_t kKeptBytes = 67'108'864;

// Days since the epoch. floor rounds down before the epoch too: one second before it is day -1,
// where a truncating cast would give 0.
std::int64_t utc_day(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Turns a utc_day number back into a date, day 0 being 1970-01-01. The zero padding makes the
// order of file names the order of dates, which trim_log_dir relies on.
std::string utc_date_text(std::int64_t day) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// "backup.log." followed by four digits, "-", two digits, "-", two digits.
bool is_daily_log_name(std::string_view name) {
  // A "d" stands for any digit. The fixed part has no "d" of its own, so the two cannot be mixed
  // up. Just the shape is tested: a month of 99 passes.
  constexpr std::string_view kShape = "backup.log.dddd-dd-dd";
  if (name.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char want = kShape[i];
    if (want == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != want) return false;
  }
  return true;
}

// Anything but a folder or a symbolic link, as the log folder's cleaners count entries.
std::optional<struct stat> plain_entry(const std::filesystem::path& p) {
  // lstat reports on a link itself and not on its target, without which the link test below could
  // not match.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return std::nullopt;
  return st;
}

// Reports trouble of the log itself. prune may run while DailyWriter::write holds its mutex, so
// logging from there would try to take the same mutex again.
void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Keeps an event on one line whatever its text holds. A line feed becomes a backslash and "n", and
// byte 0x1b becomes "\x1b"; bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
}

std::optional<int> parse_level(std::string_view word) {
  std::string lower(word);
  // The cast to unsigned char is needed because tolower is undefined for a negative char other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return static_cast<int>(log::Level::trace);
  if (lower == "debug") return static_cast<int>(log::Level::debug);
  if (lower == "info") return static_cast<int>(log::Level::info);
  if (lower == "warn") return static_cast<int>(log::Level::warn);
  if (lower == "error") return static_cast<int>(log::Level::error);
  // One above error, which is 4 in the level table of format_line, so no level reaches this
  // threshold.
  if (lower == "off") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts names such as "tuckvault_lib::history". Empty text is refused, which makes a directive
// like "=debug" fail.
bool is_target_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
  });
}

// The installed log: set once by init_logging and kept until the process ends.
struct Logger {
  log::LevelFilter filter;
  std::unique_ptr<DailyWriter> writer;
};
// Stored with release order and read with acquire when an event is logged, so a thread that sees
// the pointer also sees the finished Logger behind it.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

// Guards g_captures. The count beside it follows the list's size, so that an event can learn
// without this lock that there are no captures.
std::mutex g_captures_mutex;
std::vector<log::Capture*> g_captures;
std::atomic<int> g_capture_count{0};

}  // namespace

namespace log {

// All or nothing: one bad directive gives none for the whole text, as does text without any
// directive. "info,tuckvault_lib::history=debug" sets the default to info and adds one target.
// Empty pieces between commas are skipped, and of several bare levels the last one counts.
std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
  LevelFilter filter;
  bool any = false;
  while (!directives.empty()) {
    // Without a comma this is npos, so substr takes all that is left and the remainder becomes
    // empty, which ends the loop.
    const std::size_t comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      filter.default_threshold_ = *level;
    } else {
      const std::string_view target = trim(directive.substr(0, eq));
      auto level = parse_level(trim(directive.substr(eq + 1)));
      if (!level || !is_target_text(target)) return std::nullopt;
      filter.targets_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

// The longest matching prefix decides, whatever the order of the directives. A match must end at
// "::" or at the end of the target, so "tuckvault_lib::history" covers "tuckvault_lib::history::x"
// but not "tuckvault_lib::history2".
bool LevelFilter::enabled(Level level, std::string_view target) const {
  int threshold = default_threshold_;
  std::size_t best = 0;
  for (const auto& [prefix, level_threshold] : targets_) {
    const bool matches = target == prefix || (target.starts_with(prefix) &&
                                              target.substr(prefix.size()).starts_with("::"));
    // With >= the later of two directives for the same target wins.
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      threshold = level_threshold;
    }
  }
  return static_cast<int>(level) >= threshold;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
  // Indexed by the value of Level, so the order must follow that enum. The names are padded to
  // five characters to keep the targets in line.
  static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  // Both roundings go down, so the difference lies between 0 and 999,999 and fits the six digits,
  // even for a time before the epoch.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(when);
  const auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - secs).count());
  line += kLevels[static_cast<int>(level)];
  line.push_back(' ');
  line += target;
  line += ": ";
  append_escaped(line, message);
  for (const Field& f : fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    append_escaped(line, f.value);
  }
  line.push_back('\n');
  return line;
}

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

Capture::Capture() {
  std::lock_guard lock(g_captures_mutex);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1);
}

// Takes the lock that record holds while it walks the list, so once this returns no event is still
// being written into the capture.
Capture::~Capture() {
  std::lock_guard lock(g_captures_mutex);
  std::erase(g_captures, this);
  g_capture_count.fetch_sub(1);
}

// Hands out a copy made under the lock, so the caller can walk it while other threads go on
// logging.
std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> Capture::with_message(std::string_view message) const {
  std::vector<CapturedEvent> found;
  // events() gives a copy, so moving out of it leaves the capture's own list whole.
  for (auto& e : events())
    if (e.message == message) found.push_back(std::move(e));
  return found;
}

// Locks the list first and each capture second. Code that needs both must keep this order or two
// threads could block each other.
void record(const CapturedEvent& e) {
  std::lock_guard lock(g_captures_mutex);
  for (Capture* c : g_captures) {
    std::lock_guard inner(c->mutex_);
    c->events_.push_back(e);
  }
}

void event_for_target(Level level, std::string_view target, std::string_view message,
                      std::span<const Field> fields) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  const bool to_file = logger != nullptr && logger->filter.enabled(level, target);
  // Relaxed order is enough, as this only decides whether to build the event; record reads the
  // real list under its lock.
  const bool to_captures = g_capture_count.load(std::memory_order_relaxed) > 0;
  if (!to_file && !to_captures) return;
  // One reading serves the file's day switch and the stamp in the line, so the two use the same
  // time.
  const auto now = util::system_clock().now();
  if (to_file) logger->writer->write(now, format_line(now, level, target, message, fields));
  if (to_captures) {
    // Captures get the text unescaped, and also events that the filter keeps out of the file.
    CapturedEvent e{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
    record(e);
  }
}

void event(Level level, std::string_view module, std::string_view message,
           std::initializer_list<Field> fields) {
  std::string target(kTargetPrefix);
  target += module;
  event_for_target(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace log

// ---- Daily writer -----------------------------------------------------------------------------

DailyWriter::DailyWriter(std::filesystem::path dir, std::string prefix, std::size_t max_files)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), max_files_(max_files) {}

DailyWriter::~DailyWriter() = default;

std::expected<std::unique_ptr<DailyWriter>, std::string> DailyWriter::open(
    std::filesystem::path dir, std::string prefix, std::size_t max_files,
    std::chrono::system_clock::time_point now) {
  std::unique_ptr<DailyWriter> writer(
      new DailyWriter(std::move(dir), std::move(prefix), max_files));
  // Pruning before the open leaves at most max_files - 1 files, so a new day file brings the count
  // to max_files and not past it.
  writer->prune();
  if (auto opened = writer->open_day(utc_day(now)); !opened)
    return std::unexpected(std::move(opened.error()));
  return writer;
}

std::filesystem::path DailyWriter::current_path() const {
  // day_ changes when write switches to a new day, hence the lock.
  std::lock_guard lock(mutex_);
  return dir_ / (prefix_ + "." + utc_date_text(day_));
}

std::expected<void, std::string> DailyWriter::open_day(std::int64_t day) {
  const std::filesystem::path path = dir_ / (prefix_ + "." + utc_date_text(day));
  // Opened without blocking: a pipe in the day file's place would otherwise hold start-up until
  // something read from it. Without a reader such an open fails with ENXIO.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(err == ENXIO ? util::not_regular_file_error().message()
                                        : util::os_error_text(err));
  }
  util::UniqueFd opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(util::os_error_text(errno));
  // The ENXIO case covers a pipe without a reader; a pipe with one, or a device, does open and is
  // turned away here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::not_regular_file_error().message());
  // The new file takes over only after passing the checks. A failure before this point leaves fd_
  // and day_ as they were, and `opened` closes the rejected descriptor.
  fd_ = std::move(opened);
  day_ = day;
  return {};
}

// Makes room for one more file by deleting the oldest plain entries whose names start with the
// prefix. With 14 allowed and 16 found, 16 - 13 = 3 are removed.
void DailyWriter::prune() {
  struct Entry {
    std::filesystem::path path;
    std::int64_t created_ns;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (!p.filename().string().starts_with(prefix_) || !plain_entry(p)) continue;
    struct statx sx {};
    std::int64_t created = 0;
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
      // Not every filesystem records a creation time; the modification time stands in.
      const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
      created = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    entries.push_back({p, created});
  }
  // A listing that broke off may lack some entries, so nothing is deleted on the strength of it.
  if (ec) {
    write_stderr("Error reading the log directory/files: " + ec.message() + "\n");
    return;
  }
  // There is room already. Going on with an empty list would also wrap the unsigned subtraction
  // below.
  if (entries.size() < max_files_) return;
  // The path settles equal times, so the choice of files does not depend on the order of the
  // listing.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.created_ns != b.created_ns ? a.created_ns < b.created_ns : a.path < b.path;
  });
  const std::size_t excess = entries.size() - (max_files_ - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    if (::unlink(entries[i].path.c_str()) != 0)
      write_stderr("Failed to remove old log file " + entries[i].path.string() + ": " +
                   util::os_error_text(errno) + "\n");
  }
}

void DailyWriter::write(std::chrono::system_clock::time_point when, std::string_view line) {
  std::lock_guard lock(mutex_);
  // Only forward: a line stamped just before midnight but written after the switch goes to the
  // new day's file rather than reopening yesterday's.
  if (const std::int64_t day = utc_day(when); day > day_) {
    prune();
    (void)open_day(day);  // on failure the previous day's file stays open and is written
  }
  // A write may take just part of the line, so the rest is offered again, and an interrupted call
  // is repeated. Any other failure drops what is left of the line, as the caller gets no result.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- Set-up -----------------------------------------------------------------------------------

std::filesystem::path log_dir() { return config_file_path().parent_path() / "logs"; }

// Trims in two passes, oldest first: by number, then by total size. Of 16 daily files the first 2
// go; if the other 14 still exceed the byte limit, more follow until the total fits or one file is
// left.
TrimReport trim_log_dir(const std::filesystem::path& dir) {
  struct Entry {
    std::string name;
    std::uint64_t size;
    bool present = true;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_daily_log_name(name)) continue;
    if (auto st = plain_entry(it->path()))
      entries.push_back({name, static_cast<std::uint64_t>(st->st_size)});
  }
  // Nothing has been removed yet, so a failed listing gives a report of zeros.
  if (ec) return {};
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  TrimReport report;
  // Marks an entry as gone only when the unlink worked, so a file that could not be deleted still
  // counts in the total and in `kept`.
  auto remove = [&](Entry& e) {
    if (::unlink((dir / e.name).c_str()) != 0) return false;
    e.present = false;
    ++report.removed;
    report.bytes_freed += e.size;
    return true;
  };
  if (entries.size() > kKeptFiles)
    for (std::size_t i = 0; i < entries.size() - kKeptFiles; ++i) remove(entries[i]);

  std::uint64_t total = 0;
  for (const Entry& e : entries)
    if (e.present) total += e.size;
  // The newest file always stays, however large it is.
  for (std::size_t i = 0; i + 1 < entries.size() && total > kKeptBytes; ++i)
    if (entries[i].present && remove(entries[i])) total -= entries[i].size;

  report.kept = static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.present; }));
  return report;
}

std::expected<void, std::string> init_logging() {
  // Held through the test and the store, so of two threads starting at once just one installs a
  // logger.
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load() != nullptr)
    return std::unexpected("Logging is already set up in this process");
  const std::filesystem::path dir = log_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create log directory: " + ec.message());
  // Runs before there is a logger to tell about it, so the report is kept and logged at the end.
  const TrimReport trimmed = trim_log_dir(dir);
  auto writer = DailyWriter::open(dir, std::string(kLogPrefix), kKeptFiles);
  if (!writer) return std::unexpected("Failed to create log file appender: " + writer.error());

  // Stays empty when the variable is unset or does not parse; the info filter is used then.
  std::optional<log::LevelFilter> filter;
  if (const char* directives = std::getenv(kLogFilterVariable.data()))
    filter = log::LevelFilter::parse(directives);
  // Kept for the life of the process: events may be logged from any thread up to its very end.
  g_logger.store(new Logger{filter.value_or(log::LevelFilter::info()), std::move(*writer)},
                 std::memory_order_release);

  // Must follow the store, as an event logged earlier would find no logger and miss the file.
  log::info(kLoggingModule, "Logging initialized at " + dir.string());
  if (trimmed.removed > 0)
    log::info(kLoggingModule, "Trimmed the log directory",
              {{"removed", trimmed.removed},
               {"bytes_freed", trimmed.bytes_freed},
               {"kept", trimmed.kept}});
  return {};
}

// A failure is told on stderr and does not stop the program: event_for_target accepts a null
// logger, and captures still get their events.
void start_logging() {
  if (auto started = init_logging(); !started)
    write_stderr("Failed to initialize logging: " + started.error() + "\n");
}

}  // namespace tuckvault::state
