/*
 * Looks for a newer version of the program, downloads its package, checks the signature and hands
 * it to dpkg. check() reads a JSON manifest over HTTPS and returns an Offer when the version in it
 * is newer than this build's. An install claims its turn with begin_install() and then passes
 * results along: download() gives the bytes, verify() turns them into a VerifiedPackage, stage()
 * writes that to a private folder and compares its version, and install() runs dpkg through
 * pkexec. installing_ and cancelled_ are shared with whoever calls cancel_download().
 */
#include "platform/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#include "util/json/record.hpp"
#include "util/posix.hpp"

namespace tuckvault::platform {

namespace {

// The manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kManifestLimit = 1 << 20;
// The whole package is held in memory until it is verified, and the download is not trusted
// before that: a server sending without end must not exhaust the memory.
constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;
constexpr long kConnectSeconds = 30;
// The manifest is small: whatever the package may take, reading it takes no longer than this.
constexpr long kManifestSeconds = 120;

// ---- versions ------------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool only_chars(std::string_view text, std::string_view others) {
  return std::ranges::all_of(text, [&](char c) {
    return is_digit(c) || is_letter(c) || others.find(c) != std::string_view::npos;
  });
}

// Where a character sorts in dpkg's non-digit runs: "~" before the end of the part, the end
// before letters, letters before every other character.
int dpkg_order(char c) {
  if (c == '~') return -1;
  if (c == '\0' || is_digit(c)) return 0;
  if (is_letter(c)) return c;
  // The 256 lifts these above the letters: "+" (43) becomes 299, while "z" stays 122.
  return static_cast<unsigned char>(c) + 256;
}

// The parts are views into `text`, which must outlive them. There is at least one part, and a
// separator at the end leaves an empty last one: "a," split at the comma gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One part of two versions (upstream or revision) in dpkg's order.
std::weak_ordering compare_part(std::string_view a, std::string_view b) {
  // Walks both texts in turn through a run of non-digits and a run of digits. With "1.0~rc1"
  // against "1.0" the first runs match, then "~" (-1) meets the end (0), so the release candidate
  // is the older.
  std::size_t i = 0, j = 0;
  auto at = [](std::string_view s, std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    // The end of a text and a digit both order as 0 and the other characters of a parsed version
    // do not, so i and j move on together only over equal characters.
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      if (auto c = dpkg_order(at(a, i)) <=> dpkg_order(at(b, j)); c != 0) return c;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    // Two runs of digits without their leading zeros: the longer is larger, else the first
    // digit that differs decides.
    std::size_t ai = i, bj = j;
    while (is_digit(at(a, ai))) ++ai;
    while (is_digit(at(b, bj))) ++bj;
    // Comparing lengths avoids turning the digits into a number, which could overflow: in "1.10"
    // against "1.9" the run "10" has two digits and "9" one, so 1.10 is newer.
    if (auto c = (ai - i) <=> (bj - j); c != 0) return c;
    if (auto c = a.substr(i, ai - i).compare(b.substr(j, bj - j)) <=> 0; c != 0) return c;
    i = ai;
    j = bj;
  }
  return std::weak_ordering::equivalent;
}

// ---- minisign texts ------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Four characters give three bytes, and the extra 3 cover an incomplete last group. The 100
  // characters of a 74-byte signature get 78 bytes of room, cut to 74 once the length is known.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given a place for `end`, libsodium can accept a text that is valid only up to some point and
  // report where it stopped; the comparison below turns such a text away. No characters are set to
  // be ignored, so a blank inside the text is refused too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a text, a final line ending and carriage returns dropped.
std::vector<std::string_view> text_lines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto lines = split(text, '\n');
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lines;
}

// As minisign prints a key id: the 8 bytes read as a little-endian number, in upper-case hex.
std::string key_id_text(std::span<const std::uint8_t> id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

// `signature` covers the package itself for "Ed" and its BLAKE2b hash for "ED"; `global_signature`
// covers the 64 bytes of `signature` followed by the trusted comment.
struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kBadSignature =
    "The update's signature is not in the minisign format, so the update was not installed.";

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = text_lines(text);
  // Four lines: an untrusted comment, the signature, the trusted comment and the global signature.
  // The text of the first is not kept, since neither signature covers it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(kBadSignature));
  const auto main = from_base64(lines[1]);
  const auto global = from_base64(lines[3]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the fixed offsets below rely
  // on this test.
  if (!main || main->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string(kBadSignature));
  Signature sig;
  sig.algorithm.assign(main->begin(), main->begin() + 2);
  std::copy_n(main->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(main->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

bool ed25519_verifies(std::span<const std::uint8_t, 64> signature,
                      std::span<const std::uint8_t> message, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.key.data()) == 0;
}

// ---- HTTPS ---------------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// A GET of an HTTPS address (redirects followed, to HTTPS only) trusting `ca_file` or the
// system's authorities, given up when it falls below the floor speed or runs past the overall
// bound; none when libcurl cannot make a handle.
Curl https_get(const std::string& url, const std::string& ca_file, const DownloadLimits& limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl c(curl_easy_init());
  if (!c) return c;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // A transfer that stays below the floor speed for floor_seconds is ended, so a stalled server
  // need not hold the caller until the overall bound runs out.
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, limits.floor_bytes_per_second);
  curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, limits.floor_seconds);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, limits.overall_seconds);
  if (!ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca_file.c_str());
  return c;
}

long response_status(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool success_status(long status) { return status >= 200 && status < 300; }

// What a download gathers while it runs.
struct Transfer {
  CURL* curl = nullptr;
  const ChunkSink* sink = nullptr;
  std::uint64_t limit = 0;
  const std::atomic<bool>* cancelled = nullptr;  // set by a person who cancels the download
  std::vector<std::uint8_t> body;
  long refused_status = 0;  // a response that is not a success, seen at its first byte
  bool too_long = false;
  bool was_cancelled = false;
};

// The final response's Content-Length; libcurl gives -1 when there is none or it is too large
// to be a size (it refuses the transfer itself when the value is not a number).
std::optional<std::uint64_t> announced_length(CURL* c) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// Takes the body chunk by chunk. An answer other than n makes libcurl end the transfer, so each
// refusal first sets the field from which fetch() learns the reason.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (const long status = response_status(t.curl); !success_status(status)) {
    t.refused_status = status;
    return 0;
  }
  // Tested before the bytes are added, so `body` does not grow past the limit; an answer of
  // exactly `limit` bytes still passes.
  if (t.body.size() + n > t.limit) {
    t.too_long = true;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.body.insert(t.body.end(), bytes, bytes + n);
  if (t.sink) (*t.sink)(std::span(bytes, n), announced_length(t.curl));
  return n;
}

// Called by libcurl about once a second and whenever data moves: a non-zero answer ends the
// transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // Kept in was_cancelled so that fetch() can name the reason after the transfer without reading
  // the shared flag again. `cancelled` is null when the manifest is read, which therefore cannot
  // be cancelled.
  if (t.cancelled && t.cancelled->load()) t.was_cancelled = true;
  return t.was_cancelled ? 1 : 0;
}

// What fetch reads and what may end it early.
struct FetchTerms {
  std::uint64_t size_limit = 0;
  DownloadLimits limits;
  const std::atomic<bool>* cancelled = nullptr;
};

// GETs `url` into memory: the body of a success, or why there is none.
std::expected<std::vector<std::uint8_t>, DownloadFailure> fetch(const std::string& url,
                                                                const std::string& ca_file,
                                                                const FetchTerms& terms,
                                                                const ChunkSink* sink) {
  Curl c = https_get(url, ca_file, terms.limits);
  if (!c) return std::unexpected(DownloadFailure{0, "the HTTPS client could not be started"});
  Transfer t;
  t.curl = c.get();
  t.sink = sink;
  t.limit = terms.size_limit;
  t.cancelled = terms.cancelled;
  const auto limit = terms.size_limit;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress function only while progress reporting is on, and it is off by
  // default; without this line on_progress() would not run and a cancel would go unseen.
  curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
  const CURLcode done = curl_easy_perform(c.get());
  // The reasons the callbacks recorded come before `done`: when a callback ends the transfer
  // libcurl reports a plain write error or abort, which would hide why.
  if (t.was_cancelled) return std::unexpected(DownloadFailure{0, std::string(kDownloadCancelled)});
  if (t.refused_status != 0) return std::unexpected(DownloadFailure{t.refused_status, {}});
  if (t.too_long)
    return std::unexpected(
        DownloadFailure{0, fmt::format("the answer is larger than {} bytes", limit)});
  if (done != CURLE_OK)
    return std::unexpected(DownloadFailure{0, error[0] != '\0' ? error : curl_easy_strerror(done)});
  // An answer without a body never reached on_body.
  if (const long status = response_status(c.get()); !success_status(status))
    return std::unexpected(DownloadFailure{status, {}});
  // `body` is a member, so a bare return would copy it, and a package can be as large as 1 GiB.
  return std::move(t.body);
}

// ---- the manifest --------------------------------------------------------------------------

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

}  // namespace
}  // namespace tuckvault::platform

namespace tuckvault::json {
template <>
struct Record<platform::Manifest> {
  using R = platform::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("notes", &R::notes),
      field("url", &R::url).required(),
      field("signature", &R::signature).required(),
  };
};
}  // namespace tuckvault::json

namespace tuckvault::platform {

// Reads an optional epoch, the upstream part and an optional revision. The first colon ends the
// epoch and the last dash starts the revision, so "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc"
// and revision "3". A text that breaks the form gives none.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = text.substr(0, colon);
    auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), v.epoch);
    if (epoch.empty() || ec != std::errc() || end != epoch.data() + epoch.size())
      return std::nullopt;
    text.remove_prefix(colon + 1);
  }
  if (const auto dash = text.rfind('-'); dash != std::string_view::npos) {
    v.revision = text.substr(dash + 1);
    if (v.revision.empty() || !only_chars(v.revision, ".+~")) return std::nullopt;
    text = text.substr(0, dash);
  }
  if (text.empty() || !is_digit(text[0]) || !only_chars(text, ".+~-:")) return std::nullopt;
  v.upstream = text;
  return v;
}

// The epoch outranks the rest, so "1:1.0" is newer than "0:2.0". A missing revision counts as 0:
// "1.0" and "1.0-0" are equivalent.
std::weak_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.epoch <=> b.epoch; c != 0) return c;
  if (auto c = compare_part(a.upstream, b.upstream); c != 0) return c;
  return compare_part(a.revision, b.revision);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view setting) {
  constexpr std::string_view kBadKey =
      "The update signature key built into this program is not a minisign public key.";
  // The setting is the base64 of a whole public key text, so decoding happens twice: once to the
  // two lines here, then from the second line to the key bytes.
  const auto text = from_base64(setting);
  if (!text) return std::unexpected(std::string(kBadKey));
  const auto lines =
      text_lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string(kBadKey));
  const auto key = from_base64(lines[1]);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return std::unexpected(std::string(kBadKey));
  PublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

std::expected<void, std::string> verify_minisign(const PublicKey& key,
                                                 std::span<const std::uint8_t> package,
                                                 std::string_view signature) {
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (sig->algorithm != "Ed" && sig->algorithm != "ED")
    return std::unexpected(std::string(kBadSignature));
  // The id says which key was meant and proves nothing; testing it first gives a message that
  // names both keys instead of a bare mismatch. Proof comes from ed25519_verifies() below.
  if (sig->key_id != key.key_id)
    return std::unexpected("The update was signed with another key (" + key_id_text(sig->key_id) +
                           ") than the one this program trusts (" + key_id_text(key.key_id) +
                           "), so it was not installed.");
  // Declared outside the branch because signed_bytes goes on pointing at it after the branch ends.
  // Its full 64 bytes are the BLAKE2b hash that minisign signs under "ED".
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> signed_bytes = package;
  if (sig->algorithm == "ED") {
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (!ed25519_verifies(sig->signature, signed_bytes, key))
    return std::unexpected(std::string(
        "The update's signature does not match the downloaded package, so it was not installed."));
  // Binds the trusted comment to this very signature: a comment taken from another signature fails
  // here even when the package itself matches.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verifies(sig->global_signature, global, key))
    return std::unexpected(
        std::string("The update signature's trusted comment does not verify, so the update was not "
                    "installed."));
  return {};
}

UpdaterSettings built_in_updater_settings() {
  return {TUCKVAULT_UPDATE_MANIFEST_URL, TUCKVAULT_UPDATE_PUBLIC_KEY, {}, {}};
}

Updater::Updater(UpdaterSettings settings, ProgramRun run)
    : settings_(std::move(settings)), run_(std::move(run)) {}

std::expected<void, std::string> Updater::ready() const {
  // Tests the two built-in settings without any network traffic. check() does not call ready(), so
  // it is for the caller to ask first.
  if (!settings_.manifest_url.starts_with("https://"))
    return std::unexpected(std::string(
        "The update address built into this program is not an HTTPS address, so TuckVault does "
        "not ask it for updates."));
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  return {};
}

std::expected<std::optional<Offer>, std::string> Updater::check() const {
  DownloadLimits limits = settings_.limits;
  limits.overall_seconds = std::min(limits.overall_seconds, kManifestSeconds);
  auto body =
      fetch(settings_.manifest_url, settings_.ca_file, {kManifestLimit, limits, nullptr}, nullptr);
  if (!body)
    return std::unexpected(
        "Could not read the update information: " +
        (body.error().status != 0
             ? fmt::format("the server answered with status {}", body.error().status)
             : body.error().text) +
        ".");
  auto manifest = json::read_text<Manifest>(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!manifest)
    return std::unexpected("The update information is not readable: " + manifest.error().message +
                           ".");
  const auto offered = parse_version(manifest->version);
  if (!offered)
    return std::unexpected("The update information names a version TuckVault cannot read: \"" +
                           manifest->version + "\".");
  // No update is a success with an empty optional, not an error. kProgramVersion has to be a
  // version parse_version() can read, as the result is used untested.
  if (compare_versions(*offered, *parse_version(kProgramVersion)) <= 0) return std::nullopt;
  return Offer{manifest->version, manifest->notes.value_or(""), manifest->url, manifest->signature};
}

std::optional<InstallTurn> Updater::begin_install() {
  // exchange() tests and claims in one step, so of two callers arriving together one gets the
  // turn.
  if (installing_.exchange(true)) return std::nullopt;
  // Cleared after the turn is won: a caller that lost it must not wipe out a cancel meant for the
  // install under way.
  cancelled_ = false;
  return InstallTurn(&installing_);
}

// Raises a flag that on_progress() sees within about a second. True says that an install holds the
// turn; verify(), stage() and install() do not look at the flag.
bool Updater::cancel_download() {
  if (!installing_.load()) return false;
  cancelled_ = true;
  return true;
}

std::expected<std::vector<std::uint8_t>, DownloadFailure> Updater::download(
    const Offer& offer, const ChunkSink& sink) const {
  if (cancelled_.load())
    return std::unexpected(DownloadFailure{0, std::string(kDownloadCancelled)});
  auto body =
      fetch(offer.url, settings_.ca_file, {kPackageLimit, settings_.limits, &cancelled_}, &sink);
  // A cancel keeps its exact text so that the caller can recognise it, and a server status stays a
  // number; other failures become a full sentence here.
  if (!body && body.error().status == 0 && body.error().text != kDownloadCancelled)
    body.error().text = "The update could not be downloaded: " + body.error().text + ".";
  return body;
}

std::expected<VerifiedPackage, std::string> Updater::verify(
    const Offer& offer, std::vector<std::uint8_t> package) const {
  // The package was taken by value and is moved on at the end, so what goes into the
  // VerifiedPackage is the bytes whose signature was checked here.
  auto key = parse_public_key(settings_.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (auto ok = verify_minisign(*key, package, offer.signature); !ok)
    return std::unexpected(std::move(ok.error()));
  return VerifiedPackage(std::move(package));
}

namespace {

constexpr std::string_view kNotInstalled = "The update was not installed: ";

// A folder only this user can enter, under the temporary folder.
std::expected<std::filesystem::path, std::string> make_private_folder() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "tuckvault-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("Could not make a folder for the update: " + util::os_error_text(errno) +
                           ".");
  return std::filesystem::path(pattern);
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
  const auto failed = [&](int err) {
    return std::unexpected("Could not write the update to " + path.string() + ": " +
                           util::os_error_text(err) + ".");
  };
  // O_EXCL fails when the name exists already, even as a link, so the bytes go into a file created
  // here.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so the package counts as written once
  // close() has succeeded.
  if (const int err = fd.close(); err != 0) return failed(err);
  return {};
}

// dpkg-deb ends its output with a line break, which parse_version() would refuse. The casts are
// needed because std::isspace is undefined for negative values.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// The package's own version must be the one offered and newer than this build's.
std::expected<void, std::string> check_package_version(std::string_view package_version,
                                                       std::string_view offered) {
  // This version comes out of the signed package, while the offered one comes from the manifest,
  // which the signature does not cover. A rightly signed 2.0 offered as 2.1 is therefore stopped
  // here, at the comparison with the offer if not at the one with this build.
  const auto own = parse_version(package_version);
  if (!own)
    return std::unexpected(std::string(kNotInstalled) +
                           "its package names a version TuckVault cannot read (\"" +
                           std::string(package_version) + "\").");
  if (compare_versions(*own, *parse_version(kProgramVersion)) <= 0)
    return std::unexpected(std::string(kNotInstalled) + "its package holds version " +
                           std::string(package_version) + ", which is not newer than this " +
                           std::string(kProgramVersion) + ".");
  const auto offer = parse_version(offered);
  if (!offer || compare_versions(*own, *offer) != 0)
    return std::unexpected(std::string(kNotInstalled) + "its package holds version " +
                           std::string(package_version) + ", not the " + std::string(offered) +
                           " that was offered.");
  return {};
}

}  // namespace

// file_ is built from folder_, not from the parameter, which has been moved from; folder_ must be
// declared before file_ for that.
StagedPackage::StagedPackage(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / "tuckvault-update.deb") {}

// exchange() leaves the other's folder_ empty, and its destructor then removes nothing; otherwise
// it could delete the folder the new owner still uses.
StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

StagedPackage::~StagedPackage() {
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::expected<StagedPackage, std::string> Updater::stage(const Offer& offer,
                                                         const VerifiedPackage& package) const {
  auto folder = make_private_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Owns the folder from before the first byte is written, so each early return below removes it
  // again.
  StagedPackage staged(std::move(*folder));
  if (auto written = write_new_file(staged.file(), package.bytes()); !written)
    return std::unexpected(std::move(written.error()));
  const std::array<std::string, 3> arguments{"--field", staged.file().string(), "Version"};
  auto read = run_("/usr/bin/dpkg-deb", arguments);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->success)
    return std::unexpected(std::string(kNotInstalled) + "its package could not be read (" +
                           (read->stderr_text.empty() ? "dpkg-deb failed" : read->stderr_text) +
                           ").");
  if (auto checked = check_package_version(trimmed(read->stdout_text), offer.version); !checked)
    return std::unexpected(std::move(checked.error()));
  return staged;
}

std::expected<void, std::string> Updater::install(const StagedPackage& package) const {
  // The file is deleted with the StagedPackage, so that object has to live until run_ returns.
  // dpkg runs as root and can therefore open a file whose mode lets no other user read it.
  const std::array<std::string, 3> arguments{"/usr/bin/dpkg", "-i", package.file().string()};
  // pkexec asks an administrator and runs the installer as root; its own refusal, or the
  // installer's, reaches the user as written on standard error.
  auto run = run_("pkexec", arguments);
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->success) return {};
  return std::unexpected(std::string(kNotInstalled) +
                         (run->stderr_text.empty()
                              ? std::string("the request was declined or the installer failed.")
                              : run->stderr_text));
}

}  // namespace tuckvault::platform
