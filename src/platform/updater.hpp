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
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tuckvault::platform {

// This build's version, as its package information holds it; only a newer one is offered.
inline constexpr std::string_view kProgramVersion = "1.4.0";

// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release of dot-separated
// identifiers, an optional "+" build part that takes no part in ordering.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
};

// None for a text that is not a semantic version (leading zeros, empty parts, a "v" prefix).
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: a pre-release comes before its release; numeric identifiers
// compare as numbers and before alphanumeric ones; a longer list of equal leading identifiers
// comes after a shorter one.
std::strong_ordering compare_versions(const Version& a, const Version& b);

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
[[nodiscard]] std::expected<void, std::string> verify_minisign(const PublicKey& key,
                                                 std::span<const std::uint8_t> package,
                                                 std::string_view signature);

struct UpdaterSettings {
  std::string manifest_url;  // the HTTPS address of "latest.json"; empty: no updater
  std::string public_key;    // as parse_public_key takes it
  std::string ca_file;       // the authorities to trust; empty: the system's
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

// Runs pkexec with these arguments (pkexec found on PATH) and waits for it; the sentence when it
// could not run or did not succeed.
using ElevatedRun = std::function<std::expected<void, std::string>(std::span<const std::string>)>;

// A package whose signature has been checked; only such a package can be installed.
class VerifiedPackage {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class Updater;
  explicit VerifiedPackage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, ElevatedRun elevated);

  // Whether the settings can be used (callers ask before the other operations): the sentence
  // for a public key that does not read or a manifest address that is not HTTPS.
  [[nodiscard]] std::expected<void, std::string> ready() const;

  // Reads the manifest: the offer when its version is newer than this build's, none otherwise.
  [[nodiscard]] std::expected<std::optional<Offer>, std::string> check() const;

  // The whole package, each piece handed to `sink` as it arrives.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DownloadFailure> download(const Offer& offer,
                                                                     const ChunkSink& sink) const;

  // The package, once its signature named by the offer verifies against the built-in key.
  [[nodiscard]] std::expected<VerifiedPackage, std::string> verify(const Offer& offer,
                                                     std::vector<std::uint8_t> package) const;

  // Writes the package to a private temporary file, runs `pkexec /usr/bin/dpkg -i <file>` and
  // removes the file again.
  [[nodiscard]] std::expected<void, std::string> install(const VerifiedPackage& package) const;

 private:
  UpdaterSettings settings_;
  ElevatedRun elevated_;
};

}  // namespace tuckvault::platform
