/*
 * Checks the pieces behind a package update: reading the public key setting, verifying minisign
 * signatures, judging the updater's settings and ordering Debian versions. Signer makes keys and
 * signature texts in memory; each SignatureCase signs a package and may then damage the package or
 * the text, and one parameterised test takes the result through parse_public_key and
 * verify_minisign. A further test uses the minisign program itself, so that a misreading of the
 * format shared by Signer and the verifier would show.
 */
#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "state/temp_dir.hpp"

namespace tuckvault::platform {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Bytes = std::vector<std::uint8_t>;

std::string to_base64(std::span<const std::uint8_t> bytes) {
  // The length sodium returns has room for the NUL it writes: 42 bytes need 57, of which 56
  // characters are left after the pop.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}
std::string to_base64(std::string_view text) {
  return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Borrows the text's memory, so the text must outlive the span; concat copies the bytes before its
// caller's statement ends.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A throwaway minisign key pair, and signatures made with it the way minisign makes them.
struct Signer {
  // Random for each Signer, so two signers differ in id as well as in key; the "another_key" case
  // relies on that.
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  Signer() {
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // The build setting's form: base64 of the two lines of a ".pub" file.
  std::string public_key_setting() const {
    // The hex number in the comment is fixed text unrelated to `id`, so a reader has to take the
    // id from the decoded bytes: two for the algorithm, eight for the id, then the key.
    const std::string text = "untrusted comment: minisign public key 0123456789ABCDEF\n" +
                             to_base64(concat({text_bytes("Ed"), id, pk})) + "\n";
    return to_base64(text);
  }

  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    return sig;
  }

  // `prehashed`: the "ED" form over BLAKE2b-512 of the package; else the legacy "Ed" form.
  std::string signature(
      std::span<const std::uint8_t> package, bool prehashed,
      std::string_view trusted = "timestamp:1700000000\tfile:tuckvault.deb") const {
    // Declared outside the branch because `message` may point into it until the signing below.
    std::array<std::uint8_t, 64> digest{};
    std::span<const std::uint8_t> message = package;
    if (prehashed) {
      crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
      message = digest;
    }
    const auto sig = sign(message);
    // The second signature covers the raw 64 bytes of the first followed by the trusted comment
    // without its label. It therefore has to be made after the first, and it ties the comment to
    // this one package signature.
    const auto global = sign(concat({sig, text_bytes(trusted)}));
    return "untrusted comment: signature from minisign secret key\n" +
           to_base64(concat({text_bytes(prehashed ? "ED" : "Ed"), id, sig})) +
           "\ntrusted comment: " + std::string(trusted) + "\n" + to_base64(global) + "\n";
  }
};

// A repeatable pattern (7, 38, 69, ...) longer than 64 KiB. It is shared and const, so tests that
// damage a package work on a copy.
const Bytes kPackage = [] {
  Bytes b(70'000);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}();

// Replaces one base64 character of `line` (0-based) of a signature text by another.
std::string damage_line(std::string text, int line, std::size_t at) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  char& c = text[start + at];
  // The new character always differs from the old and is still base64, so the text keeps its
  // length and its form, and the refusal has to come from a signature check.
  c = c == 'A' ? 'B' : 'A';
  return text;
}

struct SignatureCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Returns the signature text. The package comes by non-const reference so that a case can change
  // it after signing.
  std::function<std::string(const Signer& signer, const Signer& other, Bytes& package)> make;
  std::string error_part;  // "" when the package verifies
};

// Holds no state; it only gives the parameterised test its parameter type.
class SignatureCheck : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureCheck, AcceptsOnlyAnIntactPackageSignedByTheKey) {
  const Signer signer, other;
  Bytes package = kPackage;
  // Has to run before the verification, as it may alter `package`. The key always comes from
  // `signer`, even when `other` did the signing.
  const std::string signature = GetParam().make(signer, other, package);
  const auto key = parse_public_key(signer.public_key_setting());
  ASSERT_TRUE(key) << key.error();
  const auto verified = verify_minisign(*key, package, signature);
  if (GetParam().error_part.empty()) {
    EXPECT_TRUE(verified) << verified.error();
  } else {
    ASSERT_FALSE(verified);
    // Matching part of the message shows that the expected check refused the package, not merely
    // that something did.
    EXPECT_NE(verified.error().find(GetParam().error_part), std::string::npos) << verified.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureCheck,
    ::testing::Values(
        SignatureCase{"legacy_form", [](auto& s, auto&, Bytes& p) { return s.signature(p, false); },
                      ""},
        SignatureCase{"prehashed_form",
                      [](auto& s, auto&, Bytes& p) { return s.signature(p, true); }, ""},
        SignatureCase{"windows_line_endings",
                      [](auto& s, auto&, Bytes& p) {
                        // The "\r" also lands after the trusted comment, which was signed without
                        // it, so this verifies only if line endings are kept out of the signed
                        // text.
                        std::string text = s.signature(p, true), out;
                        for (char c : text)
                          out += c == '\n' ? std::string("\r\n") : std::string(1, c);
                        return out;
                      },
                      ""},
        SignatureCase{"flipped_package_byte",
                      [](auto& s, auto&, Bytes& p) {
                        // Signed first and changed afterwards; the other way round the signature
                        // would match the changed package.
                        auto sig = s.signature(p, true);
                        p[12'345] ^= 0x01;
                        return sig;
                      },
                      "does not match the downloaded package"},
        SignatureCase{"flipped_byte_legacy",
                      [](auto& s, auto&, Bytes& p) {
                        auto sig = s.signature(p, false);
                        // Changing the very last byte shows that the legacy form covers the
                        // package to its end.
                        p.back() ^= 0x80;
                        return sig;
                      },
                      "does not match the downloaded package"},
        SignatureCase{"another_key", [](auto&, auto& o, Bytes& p) { return o.signature(p, true); },
                      "signed with another key"},
        SignatureCase{"another_key_under_this_id",
                      [](auto& s, auto& o, Bytes& p) {
                        // With the expected id the key id comparison passes, so the signature
                        // itself has to give the forgery away.
                        Signer impostor = o;
                        impostor.id = s.id;
                        return impostor.signature(p, true);
                      },
                      "does not match the downloaded package"},
        // A character well inside the signature bytes of the second line.
        SignatureCase{
            "damaged_signature",
            [](auto& s, auto&, Bytes& p) { return damage_line(s.signature(p, true), 1, 40); },
            "does not match the downloaded package"},
        SignatureCase{"changed_trusted_comment",
                      [](auto& s, auto&, Bytes& p) {
                        auto sig = s.signature(p, true, "timestamp:1\tfile:a.deb");
                        // Swaps text of equal length inside the trusted comment. The package
                        // signature still holds, and only the global one can notice.
                        return sig.replace(sig.find("file:a"), 6, "file:b");
                      },
                      "trusted comment does not verify"},
        SignatureCase{
            "damaged_global_signature",
            [](auto& s, auto&, Bytes& p) { return damage_line(s.signature(p, true), 3, 20); },
            "trusted comment does not verify"},
        SignatureCase{"not_minisign",
                      [](auto&, auto&, Bytes&) { return std::string("just some text\n"); },
                      "not in the minisign format"},
        SignatureCase{"unknown_algorithm",
                      [](auto& s, auto&, Bytes& p) {
                        // "Ed" → "Xd" in the decoded bytes: base64 of "Xd…" starts with "W".
                        auto sig = s.signature(p, false);
                        const auto line = sig.find('\n') + 1;
                        // A base64 character carries six bits, so this alters the first decoded
                        // byte alone; the line still decodes to the same length, with its id and
                        // signature intact.
                        sig[line] = 'W';
                        return sig;
                      },
                      "not in the minisign format"}),
    [](const auto& info) { return info.param.name; });

TEST(PublicKeySetting, ReadsTheMinisignFormAndRefusesAnythingElse) {
  const Signer signer;
  const auto key = parse_public_key(signer.public_key_setting());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(signer.public_key_setting().size(), 152u);
  EXPECT_EQ(key->key_id, signer.id);
  EXPECT_EQ(key->key, signer.pk);
  // In turn: nothing at all, characters outside base64, a comment with no key line, and a key line
  // that decodes to two bytes instead of 42.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), to_base64("untrusted comment: x\n"),
        to_base64("untrusted comment: x\n" + to_base64("Ed") + "\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(UpdaterSettingsCheck, RefusesAPlainAddressOrAKeyThatDoesNotRead) {
  const Signer signer;
  // Given as the program runner, so ready() has to answer from the settings alone. ADD_FAILURE is
  // used because the fatal assertions cannot stand in a function that returns a value.
  auto never_run = [](std::string_view,
                      std::span<const std::string>) -> std::expected<ProgramOutcome, std::string> {
    ADD_FAILURE() << "nothing may be run";
    return ProgramOutcome{};
  };
  // The accepted settings come first; each refused one below differs from them in a single value,
  // the scheme or the key.
  EXPECT_TRUE(
      Updater({"https://localhost/latest.json", signer.public_key_setting(), "", {}}, never_run)
          .ready());
  EXPECT_FALSE(
      Updater({"http://localhost/latest.json", signer.public_key_setting(), "", {}}, never_run)
          .ready());
  EXPECT_FALSE(Updater({"https://localhost/latest.json", "", "", {}}, never_run).ready());
}

// The independent signer: Debian's minisign makes the key pair and signs the package.
TEST(MinisignProgram, ItsSignatureVerifies) {
  state::testing::TempDir dir;
  const auto pkg = dir / "tuckvault.deb";
  // The temporary stream is closed at the end of this statement, so the package is fully on disk
  // before minisign reads it.
  std::ofstream(pkg, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPackage.data()), static_cast<long>(kPackage.size()));
  // -W makes a key without a password, so nothing waits for input, and the "&&" lets the signing
  // run only once the key pair exists.
  const std::string made = "minisign -G -W -f -p '" + (dir / "key.pub").string() + "' -s '" +
                           (dir / "key.sec").string() + "' >/dev/null && minisign -S -s '" +
                           (dir / "key.sec").string() + "' -m '" + pkg.string() +
                           "' -t 'tuckvault 1.5.0' >/dev/null";
  ASSERT_EQ(std::system(made.c_str()), 0) << "minisign (scripts/setup installs it) failed";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The setting is base64 of the whole ".pub" file, so the file's text is encoded once more before
  // parsing.
  const auto key = parse_public_key(to_base64(read(dir / "key.pub")));
  ASSERT_TRUE(key) << key.error();
  // With no output name given, minisign writes the signature beside the package with ".minisig"
  // added.
  const std::string signature = read(dir / "tuckvault.deb.minisig");
  EXPECT_TRUE(verify_minisign(*key, kPackage, signature));
  Bytes flipped = kPackage;
  flipped[0] ^= 0x01;
  EXPECT_FALSE(verify_minisign(*key, flipped, signature));
}

struct VersionCase {
  std::string a, b;
  int order;  // -1: a before b, 0: equal, 1: a after b
};

// Each order as `dpkg --compare-versions` gives it.
TEST(Versions, CompareInDebiansOrder) {
  // For the last row, "1.0-1-2" splits into version "1.0-1" with revision "2", and "1.0-1" into
  // "1.0" with "1"; the versions already decide, before the revisions count.
  const std::vector<VersionCase> cases = {
      {"1.4.1", "1.4.0", 1},
      {"1.4.0", "1.4.0", 0},
      {"1.10.0", "1.9.0", 1},
      {"1.5.0-1", "1.5.0", 1},        // a Debian revision comes after the bare version
      {"1.4.0-0", "1.4.0", 0},        // no revision is revision "0"
      {"1.5.0+deb12u1", "1.5.0", 1},  // "+" is no build part here
      {"1.5.0~rc1", "1.5.0", -1},     // "~" comes before even the end
      {"1.4.0~~", "1.4.0~", -1},
      {"1.4.0~~a", "1.4.0~~", 1},
      {"1.5.0~rc1-1", "1.5.0~rc2", -1},
      {"1.4.0-1~bpo12+1", "1.4.0-1", -1},
      {"1.4.0-1ubuntu1", "1.4.0-1", 1},
      {"1.4.0-1.1", "1.4.0-1+b1", 1},  // letters and "." before "+"
      {"1.4.0a", "1.4.0+", -1},
      {"1:1.0", "1.4.0", 1},  // the epoch first
      {"2:0.1", "1:9.9", 1},
      {"0:1.4.0", "1.4.0", 0},
      {"01.4.0", "1.4.0", 0},  // digits compare as numbers
      {"1.4", "1.4.0", -1},
      {"1.4.0.0", "1.4.0", 1},
      {"1.0-1-2", "1.0-1", 1},  // the revision starts after the last "-"
  };
  for (const auto& c : cases) {
    const auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    // Comparing with 0 turns the number into an ordering: -1 becomes less here and greater in the
    // swapped check, so each row tests both directions.
    EXPECT_EQ(compare_versions(*a, *b), c.order <=> 0) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*b, *a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
}

// What dpkg calls bad syntax, and white space (dpkg would trim it; a manifest that holds it is
// not what was meant).
TEST(Versions, RefuseWhatIsNotADebianVersion) {
  // The text before the first colon must be a number, which rules out "1.0:2" and "1.5.0-1:2" as
  // well as "a:1.0".
  for (std::string_view bad : {"", "v1.5.0", "-1.5.0", "1.5.0 ", " 1.5.0", "a:1.0", ":1.0",
                               "1:", "1.0-", "1.0_1", "1.0-a_b", "1.5.0-1:2", "1.0:2", "1.x.0 "})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // The program's own version has to parse too. In "1:1.0:2" the first colon ends the epoch and
  // the second belongs to the version.
  for (std::string_view good : {kProgramVersion, std::string_view("1.5"),
                                std::string_view("1:1.0:2"), std::string_view("2.0~beta")})
    EXPECT_TRUE(parse_version(good)) << good;
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::platform
