// The program's own updates: the manifest "latest.json" on the update server says which version
// is offered and where its package is; the package is downloaded over HTTPS, its minisign
// signature is checked against the public key built into the program, and only then is it written
// to a private temporary file and installed with `pkexec /usr/bin/dpkg -i <file>`.
//
// The manifest's format, the signature's and the key's are told in docs/updates.md. Every
// operation here blocks (network, files, the installer); callers run them where blocking is
// allowed.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuckvault::platform {

// This build's version, as its package information holds it; only a newer one is offered.
inline constexpr std::string_view kProgramVersion = "1.4.0";

// A version as Debian's packages write it, "[epoch:]upstream[-revision]": the update is a .deb,
// and dpkg's order is the one that decides what gets installed over what.
struct Version {
  std::uint64_t epoch = 0;
  std::string upstream;  // starts with a digit: letters, digits and . + ~ - :
  std::string revision;  // after the last "-"; "" when there is none: letters, digits and . + ~
};

// None for a text that is not a Debian version (an empty part, a "v" prefix, white space, any
// character dpkg finds bad syntax in).
std::optional<Version> parse_version(std::string_view text);

// dpkg's order: epochs as numbers, then the upstream part, then the revision (none is "0"), each
// compared as runs of non-digits, where "~" sorts before everything, even the end, and letters
// before other characters, alternating with runs of digits compared as numbers. So 1.5.0~rc1 <
// 1.5.0 < 1.5.0-1 < 1.5.0+deb12u1, and 1.5.0 and 1.5.0-0 are equal.
std::weak_ordering compare_versions(const Version& a, const Version& b);

// The minisign public key: its 8-byte key id and its Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the build settings give it: base64 of the two-line minisign public key text (the
// "untrusted comment:" line, then base64 of "Ed", the key id and the key).
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view setting);

// Checks a minisign signature (the four-line text of a ".minisig" file) of `package`: the
// signature's key id must be the key's, the signature must verify over the package (the legacy
// "Ed" form) or over its BLAKE2b-512 hash (the prehashed "ED" form), and the global signature
// must verify over the signature and the trusted comment. The sentence says which check failed.
[[nodiscard]] std::expected<void, std::string> verify_minisign(
    const PublicKey& key, std::span<const std::uint8_t> package, std::string_view signature);

// How long a download may take. A server that sends slowly cannot hold an install open for
// ever: the package must arrive faster than the floor (averaged over `floor_seconds`) and within
// `overall_seconds` in all.
struct DownloadLimits {
  long floor_bytes_per_second = 8 * 1024;
  long floor_seconds = 60;
  long overall_seconds = 30 * 60;
};

struct UpdaterSettings {
  std::string manifest_url;  // the HTTPS address of "latest.json"; empty: no updater
  std::string public_key;    // as parse_public_key takes it
  std::string ca_file;       // the authorities to trust; empty: the system's
  DownloadLimits limits;
};

// The build's settings (TUCKVAULT_UPDATE_MANIFEST_URL, TUCKVAULT_UPDATE_PUBLIC_KEY).
UpdaterSettings built_in_updater_settings();

// What the manifest offers when it names a newer version than this build's.
struct Offer {
  std::string version;
  std::string notes;      // "" when the manifest has none
  std::string url;        // the package's HTTPS address
  std::string signature;  // the package's minisign signature text
};

// How a download ended when it gave no package: `status` is the response's status when it was
// not a success (0 otherwise), `text` the sentence of any other failure.
struct DownloadFailure {
  long status = 0;
  std::string text;
};

// Receives each piece of the package as it arrives, with the response's Content-Length (none
// when the header is missing or not a number).
using ChunkSink =
    std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total)>;

// How a program the updater started ended.
struct ProgramOutcome {
  bool success = false;     // exit code 0
  std::string stdout_text;  // as written
  std::string stderr_text;  // white space removed at both ends
};

// Runs a program (an absolute path, or a bare name found on PATH) with these arguments and waits
// for it; the sentence when it could not be started.
using ProgramRun = std::function<std::expected<ProgramOutcome, std::string>(
    std::string_view program, std::span<const std::string> arguments)>;

// A package whose signature has been checked.
class VerifiedPackage {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

// A verified package written to a file in a folder only this user can enter, whose own version
// is the one offered; only such a package can be installed. The folder goes with it.
class StagedPackage {
 public:
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage();
  const std::filesystem::path& file() const { return file_; }

 private:
  friend class Updater;
  explicit StagedPackage(std::filesystem::path folder);
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// The one install under way: while it is held, another install is refused. Released when
// dropped.
class InstallTurn {
 public:
  InstallTurn(InstallTurn&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn() {
    if (held_) held_->store(false);
  }

 private:
  friend class Updater;
  explicit InstallTurn(std::atomic<bool>* held) : held_(held) {}
  std::atomic<bool>* held_;
};

inline constexpr std::string_view kDownloadCancelled = "The update download was cancelled.";

class Updater {
 public:
  Updater(UpdaterSettings settings, ProgramRun run);

  // Whether the settings can be used (callers ask before the other operations): the sentence
  // for a public key that does not read or a manifest address that is not HTTPS.
  [[nodiscard]] std::expected<void, std::string> ready() const;

  // Reads the manifest: the offer when its version is newer than this build's, none otherwise.
  [[nodiscard]] std::expected<std::optional<Offer>, std::string> check() const;

  // The turn of one install; none while another holds it. Taking it clears any earlier cancel.
  [[nodiscard]] std::optional<InstallTurn> begin_install();

  // Ends the download of the install under way, if any, with kDownloadCancelled; a download
  // that starts later in the same install is refused at once. True when an install was under way.
  bool cancel_download();

  // The whole package, each piece handed to `sink` as it arrives, within the settings' limits.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DownloadFailure> download(
      const Offer& offer, const ChunkSink& sink) const;

  // The package, once its signature named by the offer verifies against the built-in key.
  [[nodiscard]] std::expected<VerifiedPackage, std::string> verify(
      const Offer& offer, std::vector<std::uint8_t> package) const;

  // Writes the package to a private temporary file and reads its own version from it
  // (`dpkg-deb --field`): the signed package must be the version offered, and newer than this
  // build, or an older signed release could be served under a newer manifest.
  [[nodiscard]] std::expected<StagedPackage, std::string> stage(
      const Offer& offer, const VerifiedPackage& package) const;

  // Runs `pkexec /usr/bin/dpkg -i <file>`.
  [[nodiscard]] std::expected<void, std::string> install(const StagedPackage& package) const;

 private:
  UpdaterSettings settings_;
  ProgramRun run_;
  std::atomic<bool> installing_ = false;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace tuckvault::platform
