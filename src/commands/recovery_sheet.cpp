/*
 * Turns the words of a recovery key into a plain text sheet, answered as a JSON string or written
 * to a file. Both commands put the received words into a SecretText first, look up the job and
 * build the sheet through the same helper, so the two texts can differ only in their "Written"
 * minute. Saving also refuses a blank path or one inside the job's folders before it builds
 * anything, and only the file work runs as a blocking step. Refusals and failures come back as
 * sentences for the person.
 */
#include "commands/recovery_sheet.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "crypto/mnemonic.hpp"
#include "settings/blank.hpp"
#include "state/persist.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json/writer.hpp"
#include "util/utf8.hpp"

namespace tuckvault::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaving = "Saving the recovery key";

// Both limits count characters rather than bytes, and a text exactly at its limit still passes.
constexpr std::size_t kMostWordCharacters = 512;
constexpr std::size_t kMostKeyIdCharacters = 64;

constexpr std::string_view kTooLong =
    "That recovery key is longer than any TuckVault issues, so it was not written to a file. "
    "Nothing was saved.";
constexpr std::string_view kNoWords = "There is no recovery key to save. Nothing was saved.";
constexpr std::string_view kNoFileName =
    "No file name was chosen, so the recovery key was not saved.";
constexpr std::string_view kInsideBackupFolder =
    "That folder is this backup's own folder, so the recovery key would sit beside the encrypted "
    "files it opens — anyone who picked up the drive would have both. Nothing was saved. Choose "
    "somewhere else, ideally not on this computer at all.";
constexpr std::string_view kInsideSource =
    "That folder is the one this job backs up, so the recovery key would be copied into the "
    "backup on the next run and end up beside the encrypted files it opens. Nothing was saved. "
    "Choose somewhere else, ideally not on this computer at all.";

// The sheet's lines after the four labelled ones, up to the first word.
constexpr std::array kAfterLabels = {
    "",
    "KEEP THIS. IT CANNOT BE SHOWN AGAIN.",
    "",
    "These words are one of the two ways into this backup, the other being the passphrase",
    "chosen when it was set up. TuckVault does not keep a copy of them and cannot produce",
    "them a second time. There is no reset, no escrow and no back door: if the passphrase",
    "is forgotten and this sheet is lost, every encrypted file in that folder stays closed",
    "forever.",
    "",
    "Anyone holding these words and a copy of that folder can read the files in it, so",
    "store this somewhere you would keep a spare house key -- not in the backup folder,",
    "and not in the folder being backed up.",
    "",
    "What the encryption protects: the CONTENTS of your files, on the backup drive.",
    "What it does not protect: their names, the folder structure, their sizes and their",
    "timestamps, all of which are recorded in the open beside them. If TuckVault was set",
    "up to keep this backup unlocked on a computer, anyone signed in to that computer's",
    "account can read the backup without these words.",
    "",
    "Recovery key",
    "------------",
};

// Characters are Unicode scalar values; a byte that starts none counts as one.
std::size_t characters_in(std::string_view text) {
  // next_code_point moves `i` forward itself, so the loop header only counts. An "é" stored in two
  // bytes adds one.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) util::next_code_point(text, i);
  return count;
}

std::string local_minute_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::system_clock().now());
  // localtime_r fills this local struct; plain localtime would share one static buffer between
  // threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:%Y-%m-%d %H:%M}", local);
}

// Only a missing destination reads "(none)"; one that is present but blank is put on the sheet as
// it stands.
std::string folder_line_text(const settings::BackupJob& job) {
  return job.destination_path ? *job.destination_path : "(none)";
}

// The sheet of a job as both commands build it, with the local time of the call.
std::expected<util::SecretText, std::string> sheet_of_job(const settings::BackupJob& job,
                                                          std::string_view words,
                                                          std::string_view key_id_short) {
  // The parameters are all string views, so two in the wrong order would still compile. The
  // temporary strings for the folder and the time live until the call returns, by when the sheet
  // has its own copy of them.
  return recovery_sheet(words, key_id_short, job.name, folder_line_text(job), local_minute_now());
}

// A JSON string written straight from the sheet's wiping buffer.
std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

std::expected<void, std::string> write_sheet(const fs::path& path, std::string_view sheet) {
  // A bare file name has no parent, so there is no folder to create. For the others `ec` is tested
  // and not the return value, which is also false when the folder already exists.
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected("Could not create the folder to save the recovery key in: " +
                             util::Error::from_error_code(ec).text() + ". Nothing was saved.");
  }
  if (auto ok = state::write_private_file_atomically(path, sheet); !ok)
    return std::unexpected("Could not save the recovery key to " + path.string() + ": " +
                           ok.error().text());
  return {};
}

}  // namespace

// Checks the lengths first, so an over-long text is refused before any of it is split or copied.
// The job name, folder and time are not limited; their sizes only add to the room reserved.
std::expected<util::SecretText, std::string> recovery_sheet(std::string_view words,
                                                            std::string_view key_id_short,
                                                            std::string_view job_name,
                                                            std::string_view backup_folder,
                                                            std::string_view written_at) {
  if (characters_in(words) > kMostWordCharacters ||
      characters_in(key_id_short) > kMostKeyIdCharacters)
    return std::unexpected(std::string(kTooLong));
  const std::vector<std::string_view> listed = crypto::split_recovery_words(words);
  if (listed.empty()) return std::unexpected(std::string(kNoWords));

  // Room for everything up front, so no reallocation leaves a copy of the words behind.
  std::size_t room = 256 + job_name.size() + backup_folder.size() + key_id_short.size() +
                     written_at.size() + words.size() + listed.size() * 8;
  // Each fixed line needs its length plus a line feed. The 256 above covers the title, its rule,
  // the blank line and the four labels, 111 bytes with their line feeds. The 8 per word covers
  // number, point, space and line feed: 5 bytes up to word 99 and 6 from word 100.
  for (const char* line : kAfterLabels) room += std::string_view(line).size() + 1;
  std::string sheet;
  sheet.reserve(room);
  // Appends in place, so the text stays in the one reserved buffer as long as `room` covers every
  // line added below.
  auto line = [&sheet](std::string_view a, std::string_view b = {}) {
    sheet.append(a).append(b).push_back('\n');
  };
  line("TuckVault recovery key");
  line("======================");
  line("");
  line("Backup job:    ", job_name);
  line("Backup folder: ", backup_folder);
  line("Encryption id: ", key_id_short);
  line("Written:       ", written_at);
  for (const char* text : kAfterLabels) line(text);
  // Numbers are padded to two places, " 1. " and "12. ", so the words line up. Only the number
  // passes through a temporary string; the word is appended from its view.
  for (std::size_t n = 0; n < listed.size(); ++n) line(fmt::format("{:>2}. ", n + 1), listed[n]);

  util::SecretText text(sheet);
  // The plain buffer held the words too, so it is overwritten before it is freed. A memset here
  // could be dropped by the compiler as a write nobody reads; OPENSSL_cleanse is not.
  OPENSSL_cleanse(sheet.data(), sheet.size());
  return text;
}

bool is_inside_folder(std::string_view path, std::string_view folder) {
  const std::string base = state::to_forward_slashes(settings::trim_blank(folder));
  // Without this a blank folder would get the prefix "/", and every absolute path would count as
  // inside it.
  if (base.empty()) return false;
  const std::string inner = state::to_forward_slashes(path);
  if (inner == base) return true;
  // The root folder already ends in its "/".
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  // The closing "/" makes the match end at a whole folder name. For the root, a second slash would
  // give "//", which an ordinary path such as "/a" does not start with.
  return inner.starts_with(prefix);
}

std::optional<std::string> recovery_sheet_location_refusal(
    std::string_view path, std::string_view source_path,
    const std::optional<std::string>& destination_path) {
  if (destination_path && is_inside_folder(path, *destination_path))
    return std::string(kInsideBackupFolder);
  // With source "/a" and backup folder "/a/bak", a sheet at "/a/bak/k.txt" lies in both and has
  // already been given the backup folder's sentence.
  if (is_inside_folder(path, source_path)) return std::string(kInsideSource);
  return std::nullopt;
}

runs::Task<Reply> recovery_sheet_text(const Context&, std::string job_id,
                                      std::string recovery_words, std::string key_id_short) {
  // Done before the first early return, so a refusal too leaves the words in a wiping buffer.
  const util::SecretText words = util::SecretText::taken_from(recovery_words);
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto sheet = sheet_of_job(*job, words.view(), key_id_short);
  if (!sheet) co_return std::unexpected(std::move(sheet.error()));
  co_return json_string(sheet->view());
}

runs::Task<Reply> save_recovery_sheet(const Context&, std::string job_id, std::string save_to,
                                      std::string recovery_words, std::string key_id_short) {
  const util::SecretText words = util::SecretText::taken_from(recovery_words);
  auto job = find_job(job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // The same trimmed text is checked, written to and answered, so the location check judges the
  // path that is really used.
  const std::string path(settings::trim_blank(save_to));
  if (path.empty()) co_return std::unexpected(std::string(kNoFileName));
  if (auto refused = recovery_sheet_location_refusal(path, job->source_path, job->destination_path))
    co_return std::unexpected(std::move(*refused));
  // Built before the step starts, so words that are refused leave no newly created folder behind.
  auto built = sheet_of_job(*job, words.view(), key_id_short);
  if (!built) co_return std::unexpected(std::move(built.error()));

  // The step owns its path and sheet, so it does not depend on this task's locals while it runs.
  auto step = blocking_step(
      kSaving, [path, sheet = std::move(*built)] { return write_sheet(path, sheet.view()); });
  auto done = co_await std::move(step);
  // The outer result says whether the step itself ran, the inner one whether the sheet was
  // written.
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so the answer is a
  // cleaned copy; the file keeps the name as given.
  co_return json_string(util::utf8_lossy(path));
}

}  // namespace tuckvault::commands
