/*
 * Scores a source folder for signs of mass encryption and returns the reasons found, a risk level
 * and the paths of suspect files. One walk of the tree sorts file names into two lists, those with
 * listed extensions and those of text-like files. The scan then adds up to four reasons: the share
 * of files to copy, the listed extensions, a canary file in the source's root, and the average
 * entropy of a random sample of text-like files. The number of reasons alone sets the risk level.
 * The scan can write to the source, because the canary check creates a missing canary.
 */
#include "backup/ransomware.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <iterator>
#include <random>
#include <system_error>

#include "state/logging.hpp"
#include "util/posix.hpp"
#include "util/utf8.hpp"
#include "util/walk.hpp"

namespace tuckvault::backup {
namespace {

constexpr std::string_view kRansomwareModule = "ransomware";

// Matched with case as written, so "a.WNCRY" matches but "a.LOCKED" does not. An entry needs its
// dot and at least one more character, because listed compares the character at index 1.
constexpr std::array<std::string_view, 28> kRansomwareExtensions = {
    ".encrypted", ".locked",  ".crypto",     ".locky",     ".cerber", ".wannacry",     ".zzz",
    ".crypt",     ".aaa",     ".abc",        ".xyz",       ".zzzzz",  ".micro",        ".vvv",
    ".ecc",       ".ezz",     ".exx",        ".r5a",       ".WNCRY",  ".wcry",         ".wncrypt",
    ".crinf",     ".crjoker", ".EnCiPhErEd", ".LeChiffre", ".onion",  ".breaking_bad", ".paymst",
};

// Entries must be lower case, since is_text_like_name folds the name's extension before comparing,
// and at most 8 characters long with the dot, the size of its buffer.
constexpr std::array<std::string_view, 23> kTextLikeExtensions = {
    ".txt", ".csv", ".html", ".htm",  ".json", ".xml",  ".md", ".rtf",
    ".log", ".ini", ".cfg",  ".yaml", ".yml",  ".toml", ".js", ".ts",
    ".css", ".py",  ".rs",   ".java", ".c",    ".cpp",  ".h",
};

constexpr std::string_view kCanaryMark = "TuckVault canary";
constexpr std::size_t kSampleLimit = 20;
constexpr std::size_t kSampleBytes = 8192;
// Counts files that were really read and not empty, after the draw of at most kSampleLimit.
constexpr std::size_t kMinimumSamples = 5;
// In bits per byte, where 8.0 is the maximum. A sample of n bytes cannot exceed log2(n), so a
// 200-byte file reaches at most about 7.64 and can only pull an average below this limit.
constexpr double kEntropyThreshold = 7.8;

// A FIFO, device or link lying where a file is expected must never stall or redirect the scan:
// open without blocking and without following, then read only a regular file.
struct RegularFile {
  util::UniqueFd fd;
};

// On failure `file` may still hold an open descriptor, which closes with its owner; callers must
// not read from it then.
std::expected<void, std::string> open_regular(const std::string& path, RegularFile& file) {
  file.fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.fd.valid()) return std::unexpected(util::os_error_text(errno));
  // The type is taken from the open descriptor, not from the path, so it describes the very file
  // that will be read even if the name is replaced in between.
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(util::os_error_text(errno));
  // A folder can be opened read-only without an error, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(util::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return {};
}

// One read() call, as the entropy rule samples: at most the first `cap` bytes.
std::expected<std::string, std::string> read_once(int fd, std::size_t cap) {
  std::string buf(cap, '\0');
  ssize_t n;
  do {
    // A short read is accepted as the sample, and an empty result means end of file. Only an
    // interrupted call is repeated.
    n = ::read(fd, buf.data(), cap);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(util::os_error_text(errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Up to `want` bytes; a short read of a regular file is not the end of it.
std::expected<std::string, std::string> read_prefix(int fd, std::size_t want) {
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::os_error_text(errno));
    // End of file: the result is shorter than `want`, so a truncated canary fails the comparison
    // with the full mark.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Failure is logged and goes no further: the caller gets no error and the scan gains no reason
// from it.
void write_canary(const std::filesystem::path& path) {
  const std::string content = canary_content(util::now_instant());
  // O_EXCL|O_NOFOLLOW: never write through a link planted at the canary's name.
  util::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  bool ok = fd.valid();
  std::string error = ok ? "" : util::os_error_text(errno);
  if (ok) {
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        error = util::os_error_text(errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // write error is kept as the one to log.
    if (const int err = fd.close(); err != 0 && ok) {
      ok = false;
      error = util::os_error_text(err);
    }
    // A partial canary must not stay behind: one cut within its first 16 bytes would be reported
    // as corrupted by the next scan.
    if (!ok) ::unlink(path.c_str());
  }
  if (ok) {
    state::log::info(kRansomwareModule, "Created canary file", {{"path", path}});
  } else {
    state::log::error(kRansomwareModule, "Failed to create canary file",
                      {{"path", path}, {"error", error}});
  }
}

}  // namespace

// The text must begin with kCanaryMark, the 16 bytes that check_canary_file compares. The rest,
// including the creation time, is not checked and may change.
std::string canary_content(util::Instant created) {
  return "TuckVault canary file - DO NOT DELETE\nCreated: " + util::rfc3339_utc(created);
}

std::string_view risk_level_for(std::size_t reason_count) {
  if (reason_count == 0) return "low";
  return reason_count == 1 ? "medium" : "high";
}

// Needs more than 100 files to copy and more than half of the total. 150 of 200 gives "150 of 200
// files (75.0%)"; 100 of 100 gives nothing, nor does 101 of 202, which is exactly half. A total of
// zero returns before the division.
std::optional<std::string> check_change_velocity(std::uint64_t files_to_copy,
                                                 std::uint64_t total_files, bool velocity_applies) {
  if (!velocity_applies || total_files == 0) return std::nullopt;
  const double ratio = static_cast<double>(files_to_copy) / static_cast<double>(total_files);
  if (files_to_copy <= 100 || !(ratio > 0.5)) return std::nullopt;
  return fmt::format("High change velocity: {} of {} files ({:.1f}%) need copying", files_to_copy,
                     total_files, ratio * 100.0);
}

// Every extension of both lists is one "." and no other dot after it, so a name ends with one of
// them exactly when the part from its last "." is that extension. Both tests run for every file
// of the source, so they look at that short part alone and allocate nothing.
std::string_view last_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);
}

// Compared by length and the letter after the dot first, which rules out nearly every entry of
// a list without a call.
template <std::size_t N>
bool listed(std::string_view ext, const std::array<std::string_view, N>& list) {
  // The size test must come first: callers pass at least two characters, so an entry of equal size
  // has an index 1 to read.
  return std::ranges::any_of(list, [ext](std::string_view known) {
    return known.size() == ext.size() && known[1] == ext[1] && known == ext;
  });
}

// Only the last extension counts: "photo.jpg.locked" matches and "photo.locked.jpg" does not. A
// name ending in a bare dot is ruled out by the size test.
bool has_known_ransomware_extension(std::string_view file_name) {
  const std::string_view ext = last_extension(file_name);
  return ext.size() > 1 && listed(ext, kRansomwareExtensions);
}

bool is_text_like_name(std::string_view file_name) {
  const std::string_view ext = last_extension(file_name);
  std::array<char, 8> lower{};
  // Must precede the copy below, which would run past the 8-byte buffer with a longer extension.
  if (ext.size() < 2 || ext.size() > lower.size()) return false;
  // Folds ASCII letters alone, independent of the locale, so "NOTES.TXT" is compared as ".txt".
  std::ranges::transform(ext, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return listed(std::string_view(lower.data(), ext.size()), kTextLikeExtensions);
}

// A missing canary is created and gives no reason, so a first scan stays quiet here. One that
// exists but cannot be read, or does not start with the mark, gives a reason.
std::optional<std::string> check_canary_file(const std::filesystem::path& source) {
  const std::filesystem::path path = source / kCanaryFileName;
  struct stat st {};
  // lstat: a dangling link at the name is "there" and is reported, never written through.
  if (::lstat(path.c_str(), &st) != 0) {
    write_canary(path);
    return std::nullopt;
  }
  RegularFile file;
  std::expected<std::string, std::string> bytes;
  if (auto opened = open_regular(path.string(), file); !opened) {
    bytes = std::unexpected(opened.error());
  } else {
    bytes = read_prefix(file.fd.get(), kCanaryMark.size());
  }
  if (!bytes) return "Canary file exists but could not be read: " + bytes.error();
  if (*bytes != kCanaryMark) {
    return std::string("Canary file exists but contents are corrupted — possible tampering");
  }
  state::log::debug(kRansomwareModule, "Canary file intact", {{"path", path}});
  return std::nullopt;
}

// Shannon entropy in bits per byte: 0 for a single repeated value, 8 when all 256 values are
// equally frequent. For "aabb" both values have p = 0.5, and each adds 0.5, giving 1.0.
double byte_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  // Unsigned, because a plain char may be negative and would index outside the table.
  for (unsigned char b : bytes) ++counts[b];
  const double n = static_cast<double>(bytes.size());
  double h = 0.0;
  for (std::size_t c : counts) {
    // log2(0) is minus infinity, and multiplying it by zero would turn the whole sum into NaN.
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

// Takes the list by value because it shuffles and cuts it. Files that fail to open or read are not
// replaced by others: if 16 of 20 drawn files fail, the remaining 4 are below the minimum and no
// reason is given.
std::optional<std::string> check_entropy(std::vector<std::string> paths) {
  if (paths.empty()) {
    state::log::debug(kRansomwareModule, "No text-like files found for entropy analysis");
    return std::nullopt;
  }
  std::random_device seed;
  std::mt19937_64 generator(seed());
  std::ranges::shuffle(paths, generator);
  // Cut after the shuffle, so the sample is drawn from the whole tree and not from wherever the
  // walk began.
  if (paths.size() > kSampleLimit) paths.resize(kSampleLimit);

  double sum = 0.0;
  std::size_t samples = 0;
  for (const std::string& path : paths) {
    RegularFile file;
    if (auto opened = open_regular(path, file); !opened) {
      state::log::debug(kRansomwareModule, "Could not open file for entropy analysis",
                        {{"file", path}, {"error", opened.error()}});
      continue;
    }
    auto bytes = read_once(file.fd.get(), kSampleBytes);
    if (!bytes) {
      state::log::debug(kRansomwareModule, "Could not read file for entropy analysis",
                        {{"file", path}, {"error", bytes.error()}});
      continue;
    }
    // An empty file has entropy 0 and would drag the average down without saying anything about
    // encryption.
    if (bytes->empty()) {
      state::log::debug(kRansomwareModule, "Skipped empty file in entropy analysis",
                        {{"file", path}});
      continue;
    }
    const double h = byte_entropy(*bytes);
    state::log::debug(
        kRansomwareModule, "Entropy sample",
        {{"file", path}, {"entropy", fmt::format("{:.4f}", h)}, {"bytes_read", bytes->size()}});
    // Every sampled file weighs the same, however few bytes were read from it.
    sum += h;
    ++samples;
  }
  if (samples == 0) {
    state::log::debug(kRansomwareModule, "No text-like files found for entropy analysis");
    return std::nullopt;
  }
  if (samples < kMinimumSamples) {
    state::log::debug(kRansomwareModule,
                      "Too few text-like files sampled for reliable entropy analysis — skipping",
                      {{"samples", samples}, {"minimum", kMinimumSamples}});
    return std::nullopt;
  }
  const double average = sum / static_cast<double>(samples);
  state::log::info(kRansomwareModule, "Entropy analysis complete",
                   {{"average", fmt::format("{:.4f}", average)}, {"samples", samples}});
  // An average of exactly 7.8 passes. The text rounds to two decimals, so 7.804 is flagged yet
  // shown as 7.80.
  if (!(average > kEntropyThreshold)) return std::nullopt;
  return fmt::format("High average file entropy ({:.2f}/8.0 across {} files) suggests encryption",
                     average, samples);
}

RansomwareWalk walk_source_for_ransomware(const std::filesystem::path& source,
                                          util::WorkQueue* lanes) {
  // The extension and entropy steps both look at every plain file of the whole tree (not the
  // run's collection: excluded files count too), so one walk serves both.
  auto visit = [&](RansomwareWalk& out, const util::WalkEntry& entry) {
    if (entry.type == util::EntryType::folder) return util::Descend::yes;
    if (entry.type != util::EntryType::file) return util::Descend::no;
    if (has_known_ransomware_extension(entry.name)) {
      // Lossy text is enough for logs and the result. The text-like list keeps the path's exact
      // bytes, because those files are opened later.
      std::string full = util::utf8_lossy(entry.full);
      state::log::debug(kRansomwareModule, "File with a known ransomware extension",
                        {{"file", full}});
      out.suspicious.push_back(std::move(full));
    }
    if (is_text_like_name(entry.name)) out.text_like.emplace_back(entry.full);
    return util::Descend::no;
  };
  RansomwareWalk out;
  auto parts = util::walk_folder_in_parts<RansomwareWalk>(source, lanes, visit);
  if (!parts) {
    // A failed walk yields two empty lists, so the extension and entropy steps find nothing while
    // the velocity and canary checks still run.
    state::log::debug(kRansomwareModule, "Could not walk the source folder",
                      {{"path", source}, {"error", parts.error().message()}});
    return out;
  }
  for (RansomwareWalk& part : *parts) {
    std::move(part.suspicious.begin(), part.suspicious.end(), std::back_inserter(out.suspicious));
    std::move(part.text_like.begin(), part.text_like.end(), std::back_inserter(out.text_like));
  }
  return out;
}

RansomwareScanResult scan_source_for_ransomware(const std::filesystem::path& source,
                                                std::uint64_t files_to_copy,
                                                std::uint64_t total_files, bool velocity_applies) {
  return scan_source_for_ransomware(source, files_to_copy, total_files, velocity_applies,
                                    walk_source_for_ransomware(source));
}

// For a caller that already holds the walk's result; `walked` must come from the same `source`,
// whose canary is checked here. Reasons are added in a fixed order, which the log line keeps.
RansomwareScanResult scan_source_for_ransomware(const std::filesystem::path& source,
                                                std::uint64_t files_to_copy,
                                                std::uint64_t total_files, bool velocity_applies,
                                                RansomwareWalk walked) {
  std::vector<std::string> suspicious = std::move(walked.suspicious);
  std::vector<std::string> text_like = std::move(walked.text_like);
  RansomwareScanResult result;
  if (auto reason = check_change_velocity(files_to_copy, total_files, velocity_applies)) {
    result.reasons.push_back(std::move(*reason));
  }
  // However many files match, this is one reason: 50 listed files and nothing else give "medium".
  if (!suspicious.empty()) {
    result.reasons.push_back(
        suspicious.size() == 1
            ? std::string("Found 1 file with a known ransomware extension")
            : fmt::format("Found {} files with known ransomware extensions", suspicious.size()));
  }
  if (auto reason = check_canary_file(source)) result.reasons.push_back(std::move(*reason));
  if (auto reason = check_entropy(std::move(text_like))) {
    result.reasons.push_back(std::move(*reason));
  }
  // Moved only now, since the reason above still needed the list's size.
  result.suspicious_files = std::move(suspicious);
  result.risk_level = std::string(risk_level_for(result.reasons.size()));
  result.is_suspicious = !result.reasons.empty();

  const std::string where = source.string();
  if (result.is_suspicious) {
    std::string joined;
    for (const auto& r : result.reasons) joined += (joined.empty() ? "" : "; ") + r;
    state::log::warn(kRansomwareModule, "Ransomware scan flagged suspicious activity in " + where,
                     {{"risk_level", result.risk_level}, {"reasons", joined}});
  } else {
    state::log::info(kRansomwareModule,
                     "Ransomware scan completed — no suspicious activity in " + where);
  }
  return result;
}

std::string ransomware_warning_payload(std::string_view job_id, const RansomwareScanResult& result,
                                       bool awaiting_answer) {
  // Filled by position, so the order here must follow the order of the struct's fields.
  const RansomwareWarning warning{std::string(job_id), result.risk_level, result.reasons,
                                  result.suspicious_files, awaiting_answer};
  return json::write_compact(warning);
}

}  // namespace tuckvault::backup
