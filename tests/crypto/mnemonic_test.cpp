/*
 * Tests the 24 words that stand for a 32-byte recovery secret, in both directions. The word list
 * is checked against a fixed digest and the conversion against published BIP-39 vectors, since
 * words written on paper have to stay readable for as long as the backup exists. Further tests
 * cover how loosely words may be typed, which error a bad phrase gets, and that the typed word
 * stays out of the forms meant for logs and commands.
 */
#include "crypto/mnemonic.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/hex.hpp"

namespace tuckvault::crypto {
namespace {
namespace TUCKVAULT_THIS_FILE {

using Kind = RecoveryWordsError::Kind;

Key32 key_from_hex(std::string_view hex) { return *Key32::from_hex(hex); }

// Returns a copy, because the view points into a temporary that ends with this statement.
std::string words_of(std::string_view hex) {
  return std::string(recovery_words_from_secret(key_from_hex(hex)).view());
}

// Turns success into "ok", so an input that is wrongly accepted shows up as a plain difference
// between two strings.
std::string sentence(const std::expected<Key32, RecoveryWordsError>& r) {
  return r ? std::string("ok") : std::string(r.error().text().view());
}

const std::string kHamster =
    "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy "
    "gospel tennis maple dilemma loan word shrug inflict delay length";
constexpr std::string_view kHamsterHex =
    "68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c";

TEST(RecoveryWords, TheWordListIsThePublishedOne) {
  const WordTable& table = bip39_words();
  // 2048 words means 11 bits per word, so 24 words carry 264 bits: 256 of the secret and 8 of
  // checksum.
  ASSERT_EQ(table.words.size(), 2048u);
  std::string text;
  // A newline follows each word, the last one included. The digest covers spelling and order
  // alike, and a word that moved would change the meaning of phrases already written down.
  for (std::string_view w : table.words) text.append(w).push_back('\n');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  EXPECT_EQ(encode_hex(std::span(digest, len)),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(table.index.at("abandon"), 0);
  EXPECT_EQ(table.index.at("zoo"), 2047);
}

TEST(RecoveryWords, MatchThePublishedVectorsBothWays) {
  // BIP-39 test vectors for 256 bits of entropy (the mnemonics; their seeds play no part).
  struct Vector {
    std::string_view entropy;
    std::string_view words;
  } vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "zoo "
       "vote"},
      {kHamsterHex, kHamster},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold"},
  };
  // With all bits set, each group of 11 bits is 2047, "zoo". That gives 23 words for 253 bits; the
  // last word mixes the 3 remaining bits with the checksum and so comes out as "vote".
  for (const auto& v : vectors) {
    EXPECT_EQ(words_of(v.entropy), v.words);
    auto secret = recovery_secret_from_words(v.words);
    ASSERT_TRUE(secret) << sentence(secret);
    EXPECT_EQ(encode_hex(secret->bytes()), v.entropy);
  }
}

TEST(RecoveryWords, ForgiveSpacingCaseAndShortenedWords) {
  std::string lines = kHamster;
  for (char& c : lines)
    if (c == ' ') c = '\n';
  // In turn: one word per line, space around the phrase, tabs, double spaces and two Unicode
  // spaces within it, mixed case, and words cut to four letters. Four are enough because no two
  // words on the list share their first four.
  const std::string inputs[] = {
      lines,
      "\t " + std::string(kHamster) + " \r\n",
      "hamster  diagram\tprivate\u3000dutch\u00a0cause delay private meat slide toddler razor "
      "book happy fancy gospel tennis maple dilemma loan word shrug inflict delay length",
      "HAMSTER Diagram PRIVATE dutch cause delay private meat slide toddler razor book happy "
      "fancy gospel tennis maple dilemma loan word shrug inflict delay LENGTH",
      "hams diag priv dutc caus dela priv meat slid todd razo book happ fanc gosp tenn mapl dile "
      "loan word shru infl dela leng",
  };
  for (const auto& typed : inputs) {
    auto secret = recovery_secret_from_words(typed);
    ASSERT_TRUE(secret) << typed << ": " << sentence(secret);
    EXPECT_EQ(encode_hex(secret->bytes()), kHamsterHex);
  }
}

TEST(RecoveryWords, RefuseWhatIsNotARecoveryKey) {
  // Replaces one word of the known phrase, counting positions from 1 as the error sentences do.
  auto with_word = [](int position, std::string_view word) {
    std::vector<std::string> words;
    std::string w;
    // The added space ends the last word; without it "length" would never be pushed and the phrase
    // would have 23 words.
    for (char c : kHamster + " ") {
      if (c != ' ') {
        w += c;
        continue;
      }
      words.push_back(w);
      w.clear();
    }
    words[position - 1] = word;
    std::string out;
    for (const auto& x : words) out += (out.empty() ? "" : " ") + x;
    return out;
  };
  const std::string not_on_list_5 =
      "Word 5 of the recovery key, \"cuase\", is not on the recovery word list. Check its "
      "spelling. If you shortened it when you wrote it down, 4 letters are enough, but no fewer.";
  // The second replacement in the fifth-word case counts from the end of kHamster, which works
  // because "CUASE" is as long as "cause". "hamsters" shows that a word may be shortened but not
  // lengthened. The final case swaps the first two words, 15 characters with their space, so all
  // words are on the list and only the checksum can object.
  struct Case {
    std::string typed;
    std::string sentence;
  } cases[] = {
      {kHamster.substr(0, kHamster.rfind(' ')),
       "A recovery key is 24 words, and this is 23. Check that nothing was cut off at either end "
       "and that no two words ran together."},
      {" \n\t ",
       "A recovery key is 24 words, and this is 0. Check that nothing was cut off at "
       "either end and that no two words ran together."},
      // The first word off the list is named, in lowercase, even when a later one is wrong too.
      {with_word(5, "CUASE").replace(kHamster.size() - 6, 6, "lenght"), not_on_list_5},
      {with_word(7, "pri"),
       "Word 7 of the recovery key, \"pri\", is not on the recovery word "
       "list. Check its spelling. If you shortened it when you wrote it "
       "down, 4 letters are enough, but no fewer."},
      {with_word(1, "hamsters"),
       "Word 1 of the recovery key, \"hamsters\", is not on the "
       "recovery word list. Check its spelling. If you shortened it "
       "when you wrote it down, 4 letters are enough, but no fewer."},
      {std::string(kHamster).replace(0, 15, "diagram hamster"),
       "Those are all real words, but together they are not a recovery key TuckVault produced. "
       "Two of them are probably swapped, or one was misread. Check them against what you wrote "
       "down, in order."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sentence(recovery_secret_from_words(c.typed)), c.sentence) << c.typed;

  // Three letters that are a word of their own are that word, not a beginning of "action".
  ASSERT_TRUE(bip39_words().index.contains("act"));
  auto act = recovery_secret_from_words(with_word(3, "act"));
  ASSERT_FALSE(act);
  // The phrase is still refused, as its third word was changed, but the reason must not be that
  // "act" is unknown.
  EXPECT_NE(act.error().kind, Kind::WordNotOnList);
}

TEST(RecoveryWords, TheLogAndCommandFormsNeverQuoteTheTypedWord) {
  // Begins with "hams" like the real word, but what was typed must as a whole be the beginning of
  // a listed word, so it is refused.
  auto r = recovery_secret_from_words(std::string(kHamster).replace(0, 7, "hamstre"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::WordNotOnList);
  EXPECT_EQ(r.error().position, 1u);
  // Only the text shown to the person quotes the word. A mistyped word is nearly a word of the
  // secret, so the two forms below give just its position.
  EXPECT_NE(r.error().text().view().find("hamstre"), std::string_view::npos);
  EXPECT_EQ(r.error().log_text().find("hamstre"), std::string::npos);
  EXPECT_EQ(r.error().log_text(),
            "Word 1 of the recovery key is not on the recovery word list (the word typed is not "
            "logged).");
  EXPECT_EQ(r.error().unquoted_text(),
            "Word 1 of the recovery key is not on the recovery word list. Check its spelling. If "
            "you shortened it when you wrote it down, 4 letters are enough, but no fewer.");
}

// Random secrets reach bit patterns that the fixed vectors do not; 64 rounds keep the test quick.
TEST(RecoveryWords, AnySecretRoundTrips) {
  for (int i = 0; i < 64; ++i) {
    const Key32 secret = Key32::random();
    auto back = recovery_secret_from_words(recovery_words_from_secret(secret).view());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->same_as(secret));
  }
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::crypto
