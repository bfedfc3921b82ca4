/*
 * Tests the key file's JSON form by building documents as text for the decoder, and by writing
 * structures out and reading them back. The small builders nest: a kdf record goes into a slot,
 * slots go into a document, and a single edit can then break one member. Values are pasted in raw,
 * so a test can produce wrong types, repeated members or numbers out of range. Faults are compared
 * by their sentences, so a change of wording in the decoder shows up here. The slot limits and the
 * version are checked on writing as well as on reading.
 */
#include "crypto/keyfile.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using ::testing::StartsWith;

// Lengths follow from two hex digits per byte: key id and salt are 16 bytes, the commitment 32,
// the nonce 12 and the wrapped key 48. The last three each repeat a different letter, so
// `replaced` can find one without hitting another.
constexpr std::string_view kKeyId = "00112233445566778899aabbccddeeff";
const std::string kCommit(64, 'c');
const std::string kNonce(24, 'd');
const std::string kWrapped(96, 'e');
constexpr std::string_view kSalt = "0123456789abcdef0123456789abcdef";

// `params` lands between `alg` and `salt` with its commas supplied here, so it must hold at least
// one member and no comma at either end. The doubled braces are fmt's escape for literal ones.
std::string argon(std::string_view params = R"("v":19,"m":65536,"t":3,"p":4)") {
  return fmt::format(R"({{"alg":"argon2id",{},"salt":"{}"}})", params, kSalt);
}

// `kdf` is pasted without quotes, so it has to be a whole JSON value; a test passes `[]` to get a
// value of the wrong type. `kind` and `id` are quoted here but not escaped.
std::string slot(std::string_view kind = "passphrase", std::string kdf = argon(),
                 std::string_view id = "s1") {
  return fmt::format(R"({{"id":"{}","kind":"{}","created_at":"2024-05-01T10:00:00+00:00","kdf":{},)"
                     R"("commitment":"{}","nonce":"{}","wrapped":"{}"}})",
                     id, kind, kdf, kCommit, kNonce, kWrapped);
}

// `version` is pasted as a bare number and the slots are joined with commas, so an empty list
// gives `"slots":[]`, which is valid JSON with no slot in it.
std::string doc(const std::vector<std::string>& slots, std::string_view version = "1",
                std::string_view key_id = kKeyId) {
  return fmt::format(R"({{"version":{},"key_id":"{}","slots":[{}]}})", version, key_id,
                     fmt::join(slots, ","));
}

// Only the first match changes: replacing `{` edits the outermost object, which is how a repeated
// member gets in. `from` must occur in `text`, since `replace` throws std::out_of_range when
// `find` returns npos.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string error_of(std::string_view text) {
  auto r = decode_key_file(text);
  return r ? std::string("ok") : r.error().text();
}

const std::string kUnreadable = "The key file is not readable: ";

TEST(KeyFile, WritesTheExactPrettyFormAndReadsItBack) {
  KeyFile kf;
  // Bytes not listed are zero, so the 16-byte id is written as `deadbeef` and 24 zeros; the
  // one-byte salt below fills out in the same way.
  kf.key_id = {0xde, 0xad, 0xbe, 0xef};
  Slot passphrase;
  passphrase.id = "p-1";
  passphrase.kind = SlotKind::passphrase();
  passphrase.created_at = "2024-05-01T10:00:00.123+00:00";
  passphrase.kdf = Argon2idKdf{19, 65536, 3, 4, {0x01}};
  passphrase.commitment.fill(0xaa);
  passphrase.nonce.fill(0xbb);
  passphrase.wrapped.fill(0xcc);
  Slot newer = passphrase;
  newer.id = "n-1";
  newer.kind = SlotKind::from_word("hardware-token");
  // A record with an `alg` kept as it stands. Its own members come out sorted by name (alg, extra,
  // n) while the nested object keeps z before a, and 1 << 15 is written as 32768.
  newer.kdf = OtherKdf{{{"alg", "scrypt"}, {"n", 1 << 15}, {"extra", {{"z", 1}, {"a", true}}}}};
  kf.slots = {passphrase, newer};

  std::string expected = R"({
  "version": 1,
  "key_id": "deadbeef000000000000000000000000",
  "slots": [
    {
      "id": "p-1",
      "kind": "passphrase",
      "created_at": "2024-05-01T10:00:00.123+00:00",
      "kdf": {
        "alg": "argon2id",
        "v": 19,
        "m": 65536,
        "t": 3,
        "p": 4,
        "salt": "01000000000000000000000000000000"
      },
      "commitment": "COMMITMENT",
      "nonce": "NONCE",
      "wrapped": "WRAPPED"
    },
    {
      "id": "n-1",
      "kind": "hardware-token",
      "created_at": "2024-05-01T10:00:00.123+00:00",
      "kdf": {
        "alg": "scrypt",
        "extra": {
          "z": 1,
          "a": true
        },
        "n": 32768
      },
      "commitment": "COMMITMENT",
      "nonce": "NONCE",
      "wrapped": "WRAPPED"
    }
  ]
})";
  // Each placeholder occurs once in both slots, so the search repeats from the start until none is
  // left. It ends because the inserted text is lowercase and can't contain a placeholder. The
  // lengths match the fills above: 32 bytes of 0xaa become 64 letters.
  for (auto [name, hex] :
       {std::pair{"COMMITMENT", std::string(64, 'a')}, std::pair{"NONCE", std::string(24, 'b')},
        std::pair{"WRAPPED", std::string(96, 'c')}})
    for (std::size_t at; (at = expected.find(name)) != std::string::npos;)
      expected.replace(at, std::string_view(name).size(), hex);

  auto text = serialize_key_file(kf);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  auto back = decode_key_file(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, kf);
}

TEST(KeyFile, KeepsSlotsOfNewerBuildsAndDropsUnknownMembersOfKnownOnes) {
  // Three cases side by side: a kdf with an unknown `alg` that must survive whole, then an hkdf
  // record and an argon2id record that each carry one extra member, `info` and `fast`, which are
  // lost on writing.
  const std::string text =
      doc({slot("", R"({"zeta":[1,{"b":2,"a":1}],"alg":"","Alpha":null})", "x"),
           slot("recovery",
                R"({"alg":"hkdf-sha256","salt":")" + std::string(kSalt) + R"(","info":"dropped"})",
                "x"),
           slot("passphrase", argon(R"("v":19,"m":8,"t":1,"p":1,"fast":true)"))});
  auto kf = decode_key_file(text);
  ASSERT_TRUE(kf) << kf.error().text();
  ASSERT_EQ(kf->slots.size(), 3u);
  EXPECT_EQ(kf->slots[0].kind.tag(), SlotKind::Tag::Other);
  EXPECT_EQ(kf->slots[0].kind.word(), "");
  EXPECT_EQ(kf->slots[0].id, kf->slots[1].id);  // ids are not checked
  auto written = serialize_key_file(*kf);
  ASSERT_TRUE(written);
  // The other record comes back whole, members sorted by name, nested values as they were.
  EXPECT_NE(written->find("\"kdf\": {\n        \"Alpha\": null,\n        \"alg\": \"\",\n"
                          "        \"zeta\": [\n          1,\n          {\n            \"b\": 2,\n"
                          "            \"a\": 1\n          }\n        ]\n      }"),
            std::string::npos)
      << *written;
  EXPECT_EQ(written->find("dropped"), std::string::npos);
  EXPECT_EQ(written->find("fast"), std::string::npos);
  EXPECT_EQ(decode_key_file(*written), kf);
}

TEST(KeyFile, RefusesEveryFaultItChecksAtReadTime) {
  // The rows also fix the order of checks. Version 300 doesn't fit a u8 and fails while being
  // read, but 2 fits and reaches the version check. In the row with no `v` and `m` at 7, the
  // missing `v` is reported, not the low `m`. The key id ending in a two-byte character has 28
  // digits and so counts as 30.
  struct Case {
    std::string text;
    std::string detail;  // after "The key file is not readable: ", before the position
  } cases[] = {
      {doc({slot()}, "2"),
       "key file version 2 was written by a different build of TuckVault "
       "(this one writes version 1)"},
      {doc({slot()}, "300"), "invalid value: integer `300`, expected u8"},
      {doc({slot()}, "1", std::string(kKeyId.substr(1))),
       "key id: expected 32 hex characters (16 bytes), found 31"},
      {doc({slot()}, "1", "00112233445566778899aabbccddeEfF"),
       "key id: `E` is not a lowercase hex digit"},
      {doc({slot()}, "1", "00112233445566778899aabbccdd\xc3\xa9"),
       "key id: expected 32 hex characters (16 bytes), found 30"},
      {doc({slot("passphrase", R"({"salt":"00"})")}), "a slot's kdf has no `alg`"},
      {doc({slot("passphrase", R"({"alg":5})")}), "a slot's kdf has no `alg`"},
      {doc({slot("passphrase", argon(R"("v":19,"m":7,"t":3,"p":4)"))}),
       "Argon2 memory cost 7 KiB is outside the range this build will accept (8..=1048576)"},
      {doc({slot("passphrase", argon(R"("v":19,"m":1048577,"t":3,"p":4)"))}),
       "Argon2 memory cost 1048577 KiB is outside the range this build will accept "
       "(8..=1048576)"},
      {doc({slot("passphrase", argon(R"("v":19,"m":8,"t":0,"p":4)"))}),
       "Argon2 iteration count 0 is outside 1..=32"},
      {doc({slot("passphrase", argon(R"("v":19,"m":8,"t":33,"p":4)"))}),
       "Argon2 iteration count 33 is outside 1..=32"},
      {doc({slot("passphrase", argon(R"("v":19,"m":8,"t":3,"p":0)"))}),
       "Argon2 parallelism 0 is outside 1..=64"},
      {doc({slot("passphrase", argon(R"("v":19,"m":8,"t":3,"p":65)"))}),
       "Argon2 parallelism 65 is outside 1..=64"},
      {doc({slot("passphrase", argon(R"("v":19,"m":65536.5,"t":3,"p":4)"))}),
       "kdf parameter `m` is missing or not a u32"},
      {doc({slot("passphrase", argon(R"("v":19,"m":-1,"t":3,"p":4)"))}),
       "kdf parameter `m` is missing or not a u32"},
      {doc({slot("passphrase", argon(R"("v":19,"m":4294967296,"t":3,"p":4)"))}),
       "kdf parameter `m` is missing or not a u32"},
      {doc({slot("passphrase", argon(R"("m":7,"t":3,"p":4)"))}),
       "kdf parameter `v` is missing or not a u32"},
      {doc({slot("passphrase", R"({"alg":"hkdf-sha256"})")}), "kdf salt is missing"},
      {doc({slot("passphrase", R"({"alg":"hkdf-sha256","salt":7})")}),
       "invalid type: integer `7`, expected a string"},
      {doc({slot("passphrase", R"({"alg":"hkdf-sha256","salt":"0a"})")}),
       "kdf salt: expected 32 hex characters (16 bytes), found 2"},
      {doc({slot("passphrase", "[]")}), "invalid type: sequence, expected a map"},
      {replaced(doc({slot()}), "{", R"({"version":1,)"), "duplicate field `version`"},
      {doc({replaced(slot(), "{", R"({"kind":"machine",)")}), "duplicate field `kind`"},
      {doc({replaced(slot(), kCommit, "c")}),
       "slot commitment: expected 64 hex characters (32 bytes), found 1"},
      {doc({replaced(slot(), kNonce, "D" + kNonce.substr(1))}),
       "wrap nonce: `D` is not a lowercase hex digit"},
      {doc({replaced(slot(), kWrapped, kWrapped + "ee")}),
       "wrapped repository key: expected 96 hex characters (48 bytes), found 98"},
      {doc({replaced(slot(), R"("id":"s1",)", "")}), "missing field `id`"},
      {"[1]", "invalid type: sequence, expected struct KeyFile"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.text);
    EXPECT_THAT(error, StartsWith(kUnreadable + c.detail)) << c.text;
  }
  // Faults found while reading carry the reader's position (here just after the record); the
  // version check, made after the whole document has been read, has none.
  EXPECT_EQ(error_of(doc({slot("passphrase", R"({"alg":5})")})),
            kUnreadable + "a slot's kdf has no `alg` at line 1 column 153");
  // Equality here proves that nothing follows the sentence. The column 153 above is the closing
  // brace of the kdf record: 144 characters come before the record and `{"alg":5}` takes nine.
  EXPECT_EQ(error_of(doc({slot()}, "2")),
            kUnreadable +
                "key file version 2 was written by a different build of TuckVault "
                "(this one writes version 1)");
}

TEST(KeyFile, ReadsArgon2BoundsAndLeavesTheVersionToTheTimeOfUse) {
  for (const char* params : {R"("v":16,"m":8,"t":1,"p":1)", R"("v":19,"m":1048576,"t":32,"p":64)"})
    EXPECT_EQ(error_of(doc({slot("passphrase", argon(params))})), "ok") << params;
  // Inside the record a repeated member counts with its last value.
  auto kf = decode_key_file(doc({slot("passphrase", argon(R"("v":19,"m":7,"m":9,"t":1,"p":1)"))}));
  // The 7 is below the minimum of 8 and would be refused on its own; the later 9 replaces it
  // before the range is checked.
  ASSERT_TRUE(kf) << kf.error().text();
  EXPECT_EQ(std::get<Argon2idKdf>(kf->slots[0].kdf).m, 9u);
}

TEST(KeyFile, HoldsOneToSixteenSlots) {
  EXPECT_EQ(decode_key_file(doc({})).error(), KeyFileError::of(KeyFileError::Kind::LastWayIn));
  EXPECT_EQ(decode_key_file(doc(std::vector<std::string>(17, slot()))).error(),
            KeyFileError::of(KeyFileError::Kind::TooManySlots));
  EXPECT_TRUE(decode_key_file(doc({slot()})));
  auto sixteen = decode_key_file(doc(std::vector<std::string>(16, slot())));
  ASSERT_TRUE(sixteen);

  // Writing refuses what reading refuses.
  KeyFile kf = *sixteen;
  kf.slots.push_back(kf.slots[0]);
  EXPECT_EQ(serialize_key_file(kf).error().kind, KeyFileError::Kind::TooManySlots);
  kf.slots.clear();
  EXPECT_EQ(serialize_key_file(kf).error().kind, KeyFileError::Kind::LastWayIn);
  // Back to sixteen slots, so the version is the only thing left to refuse.
  kf = *sixteen;
  kf.version = 2;
  EXPECT_EQ(serialize_key_file(kf).error().kind, KeyFileError::Kind::Unreadable);
}

TEST(KeyFile, ParseKeyFileGivesTheSentence) {
  // parse_key_file hands back the error as its sentence, where decode_key_file gives a
  // KeyFileError with a kind.
  EXPECT_EQ(parse_key_file(doc({})).error(),
            "That is the only way into this backup. Removing it would make every encrypted file "
            "on this drive permanently unreadable. Add another passphrase or recovery key "
            "first.");
  EXPECT_TRUE(parse_key_file(
      doc({slot("machine", R"({"alg":"hkdf-sha256","salt":")" + std::string(kSalt) + "\"}")})));
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
