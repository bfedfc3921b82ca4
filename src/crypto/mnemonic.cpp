/*
 * Converts a 32-byte secret into recovery words and typed words back into the secret. The secret
 * and one check byte form 264 bits, cut into 24 groups of 11 that each index the word list;
 * reading splits the text, lowercases and looks up each piece, repacks the bits and compares the
 * check byte. Both directions share one table, built on first use, and one bit order, highest bit
 * first, so neither can change alone. Failures are carried as an error value, which separate
 * functions turn into sentences with or without the typed word.
 */
#include "crypto/mnemonic.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "crypto/hex.hpp"

namespace tuckvault::crypto {

namespace {

constexpr std::string_view kWordListText =
#include "crypto/mnemonic_words.inc"
    ;
static_assert(kWordListText.size() == 13'116, "the BIP-39 English list is 13,116 bytes");

// 11 bits count from 0 to 2047, one value for each word of the BIP-39 list. 24 words of 11 bits
// are 264 bits, exactly the 33 encoded bytes, so no padding bits exist.
constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kEncodedLen = 33;     // the secret and its check byte
constexpr std::size_t kMaxWordsText = 216;  // 24 words of at most 8 letters and 23 spaces

using Encoded = std::array<std::uint8_t, kEncodedLen>;
using Indices = std::array<std::uint16_t, RECOVERY_WORD_COUNT>;

// A word's place in the text is its index, so the order of the list is part of the encoding:
// moving one entry would change what existing recovery words mean.
WordTable build_table() {
  WordTable table;
  table.words.reserve(BIP39_WORD_COUNT);
  std::string_view rest = kWordListText;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    table.words.push_back(rest.substr(0, end));
    // When the last word has no newline after it, the rest is consumed whole; end + 1 would wrap
    // to 0 there and the loop would never finish.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // A list with a word too many or too few would shift indices and turn words into wrong secrets,
  // so the process stops before any conversion.
  if (table.words.size() != BIP39_WORD_COUNT) {
    std::fprintf(stderr,
                 "the embedded BIP-39 wordlist is not %zu words. It is compiled into the binary, "
                 "so this is a corrupted or edited resource file, not anything a user did.\n",
                 BIP39_WORD_COUNT);
    std::abort();
  }
  for (std::size_t i = 0; i < table.words.size(); ++i)
    table.index.emplace(table.words[i], static_cast<std::uint16_t>(i));
  return table;
}

// BIP-39 takes one checksum bit per 32 bits of secret, which for 256 bits is 8: the first byte of
// the SHA-256 digest. The digest is wiped because it is derived from the secret.
std::uint8_t check_byte(std::span<const std::uint8_t, Key32::kSize> secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(secret.data(), secret.size(), digest.data(), &len, EVP_sha256(), nullptr);
  const std::uint8_t check = digest[0];
  OPENSSL_cleanse(digest.data(), digest.size());
  return check;
}

// ---- UTF-8 --------------------------------------------------------------------------------

// One code point of UTF-8 text at s[i]. A byte that starts no valid sequence is taken alone and
// reported as not valid.
struct CodePoint {
  char32_t value;
  // At least 1, also for an invalid byte, so loops that advance by it always end.
  std::size_t length;
  bool valid;
};

// Needs i < s.size(). For the bytes C3 A9, the lead byte gives len 2 and cp 3, and the second
// gives (3 << 6) | 0x29 = 0xE9.
CodePoint next_code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp, min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xfffd, 1, false};
  }
  // A sequence cut off by the end of the text is refused here, before the loop could read past it.
  if (i + len > s.size()) return {0xfffd, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1, false};
    cp = (cp << 6) | (b & 0x3f);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. C0 A0, for example, decodes to
  // 0x20, below the minimum of 0x80 for two bytes, so it cannot pass for a space and split a word.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0xfffd, 1, false};
  return {cp, len, true};
}

// g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the returned length decides what
// is appended.
void append_utf8(std::string& out, char32_t cp) {
  char buf[6];
  const int n = g_unichar_to_utf8(static_cast<gunichar>(cp), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

// Titlecase letters count as neither upper nor lower case in GLib, so they need their own test.
// The final-sigma rule in lowercase() depends on this.
bool is_cased(gunichar c) {
  return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c);
}

// The full Unicode lowercase mapping of one typed word, the same in every locale (a Turkish
// locale must not turn "I" into a dotless i). Beyond the one-to-one mappings it applies the two
// that differ: U+0130 becomes "i" with a combining dot above, and a capital sigma that ends a
// word becomes the final sigma. Bytes that are not UTF-8 become U+FFFD, so the word can be
// quoted back. The caller wipes the result.
std::string lowercase(std::string_view piece) {
  std::vector<CodePoint> cps;
  cps.reserve(piece.size());  // no reallocation leaves a copy of the word behind
  for (std::size_t i = 0; i < piece.size();) {
    cps.push_back(next_code_point(piece, i));
    i += cps.back().length;
  }
  std::string out;
  out.reserve(piece.size() * 3 / 2 + 4);  // U+0130 grows from 2 bytes to 3; nothing grows more
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t c = cps[k].value;
    // g_unichar_tolower returns a single code point, so this two-character result has to be
    // written out by hand; CC 87 is U+0307 in UTF-8.
    if (c == 0x130) {
      out.append("i\xcc\x87");
    } else if (c == 0x3a3 && k > 0 && is_cased(cps[k - 1].value) &&
               (k + 1 == cps.size() || !is_cased(cps[k + 1].value))) {
      // In a typed "ΟΔΟΣ" the last letter follows a cased one and nothing comes after it, so it
      // becomes "ς". A sigma standing alone takes the ordinary mapping below.
      append_utf8(out, 0x3c2);
    } else {
      append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
    }
  }
  // The code points spell out the typed word just as the text does, so they are wiped too.
  OPENSSL_cleanse(cps.data(), cps.size() * sizeof(CodePoint));
  return out;
}

// Counts code points, with an invalid byte as one, so the minimum prefix is measured in
// characters: "é" is two bytes but counts once.
std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += next_code_point(text, i).length) ++n;
  return n;
}

// The index of a typed word: the word itself, or the one list word it is a beginning of.
std::optional<std::uint16_t> word_index(const WordTable& table, std::string_view word) {
  // The exact match comes first so that a list word which also begins others, as "act" begins
  // "action" and "actor", is accepted and not refused as short or ambiguous.
  if (auto it = table.index.find(word); it != table.index.end()) return it->second;
  if (count_chars(word) < MIN_WORD_PREFIX) return std::nullopt;
  std::optional<std::uint16_t> found;
  for (std::size_t i = 0; i < table.words.size(); ++i) {
    if (!table.words[i].starts_with(word)) continue;
    // A second match makes the beginning ambiguous, and it is refused, since a guess could yield a
    // different secret.
    if (found) return std::nullopt;
    found = static_cast<std::uint16_t>(i);
  }
  return found;
}

RecoveryWordsError error_of(RecoveryWordsError::Kind kind) {
  RecoveryWordsError e;
  e.kind = kind;
  return e;
}

}  // namespace

// The pieces are views into text, which must outlive them; no typed word is copied. Empty or
// all-blank text gives no pieces.
std::vector<std::string_view> split_recovery_words(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = next_code_point(text, i);
    // An invalid byte counts as part of a word, so it later shows up as a word that is not on the
    // list and does not vanish as a separator.
    if (c.valid && is_white_space(c.value)) {
      // start is npos between words, so leading or repeated white space adds no empty piece.
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  // The last word has no white space after it to close it inside the loop.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

// Initialisation of a local static runs once even when several threads arrive together, and the
// table is only read afterwards.
const WordTable& bip39_words() {
  static const WordTable table = build_table();
  return table;
}

util::SecretText recovery_words_error_text(const RecoveryWordsError& error) {
  using K = RecoveryWordsError::Kind;
  switch (error.kind) {
    case K::WrongCount:
      return util::SecretText("A recovery key is " + std::to_string(RECOVERY_WORD_COUNT) +
                              " words, and this is " + std::to_string(error.count) +
                              ". Check that nothing was cut off at either end and that no two "
                              "words ran together.");
    case K::WordNotOnList: {
      // Built in wiping memory throughout: the sentence embeds the typed word.
      const std::string before =
          "Word " + std::to_string(error.position) + " of the recovery key, \"";
      const std::string after =
          "\", is not on the recovery word list. Check its spelling. If you shortened it when "
          "you wrote it down, " +
          std::to_string(MIN_WORD_PREFIX) + " letters are enough, but no fewer.";
      std::string sentence;
      // Reserving the full length keeps the appends from reallocating, which would leave a copy of
      // the typed word in freed memory that the cleanse below cannot reach.
      sentence.reserve(before.size() + error.word.size() + after.size());
      sentence.append(before).append(error.word.view()).append(after);
      util::SecretText text(sentence);
      OPENSSL_cleanse(sentence.data(), sentence.size());
      return text;
    }
    case K::ChecksumMismatch:
      return util::SecretText(
          "Those are all real words, but together they are not a recovery key TuckVault "
          "produced. Two of them are probably swapped, or one was misread. Check them against "
          "what you wrote down, in order.");
  }
  return {};
}

util::SecretText RecoveryWordsError::text() const { return recovery_words_error_text(*this); }

std::string RecoveryWordsError::log_text() const {
  // The other two sentences hold only counts and fixed text, so they can be logged as they are.
  if (kind != Kind::WordNotOnList) return std::string(text().view());
  return "Word " + std::to_string(position) +
         " of the recovery key is not on the recovery word list (the word typed is not logged).";
}

// Differs from log_text() in keeping the advice on spelling and shortening, which helps the person
// but not a log reader.
std::string RecoveryWordsError::unquoted_text() const {
  if (kind != Kind::WordNotOnList) return std::string(text().view());
  return "Word " + std::to_string(position) +
         " of the recovery key is not on the recovery word list. Check its spelling. If you "
         "shortened it when you wrote it down, " +
         std::to_string(MIN_WORD_PREFIX) + " letters are enough, but no fewer.";
}

util::SecretText recovery_words_from_secret(const Key32& secret) {
  const WordTable& table = bip39_words();
  Encoded buf{};
  std::copy(secret.bytes().begin(), secret.bytes().end(), buf.begin());
  buf[Key32::kSize] = check_byte(secret.bytes());

  // At most 24 * 8 + 23 = 215 characters are written, so the fixed array holds any result and no
  // growing string leaves partial copies behind.
  std::array<char, kMaxWordsText> text{};
  std::size_t len = 0;
  for (std::size_t w = 0; w < RECOVERY_WORD_COUNT; ++w) {
    std::uint32_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      // Bits are numbered from the top of byte 0. Word 1 starts at bit 11, which is byte 1 shifted
      // right by 4; word 23 starts at bit 253 and takes the last 3 bits of the secret and the
      // whole check byte.
      const std::size_t bit = w * kBitsPerWord + b;
      // If the first bytes are 0x80 and 0x20, word 0 collects 10000000001, which is index 1025.
      index = (index << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (w > 0) text[len++] = ' ';
    const std::string_view word = table.words[index];
    std::copy(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(len));
    len += word.size();
  }
  util::SecretText words(std::string_view(text.data(), len));
  OPENSSL_cleanse(text.data(), text.size());
  wipe_key(buf);
  return words;
}

std::expected<Key32, RecoveryWordsError> recovery_secret_from_words(std::string_view typed) {
  const std::vector<std::string_view> pieces = split_recovery_words(typed);
  // The count is checked before any lookup, so a missing or joined word is reported as such and
  // indices is never written past its end.
  if (pieces.size() != RECOVERY_WORD_COUNT) {
    RecoveryWordsError e = error_of(RecoveryWordsError::Kind::WrongCount);
    e.count = pieces.size();
    return std::unexpected(std::move(e));
  }

  const WordTable& table = bip39_words();
  Indices indices{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string word = lowercase(pieces[i]);
    const std::optional<std::uint16_t> index = word_index(table, word);
    // Stops at the first unknown word and reports its position counted from 1. The word is copied
    // into the error before its buffer is wiped, and the indices found so far are wiped because
    // they already encode part of the secret.
    if (!index) {
      RecoveryWordsError e = error_of(RecoveryWordsError::Kind::WordNotOnList);
      e.position = i + 1;
      e.word = util::SecretText(word);
      OPENSSL_cleanse(word.data(), word.size());
      OPENSSL_cleanse(indices.data(), sizeof indices);
      return std::unexpected(std::move(e));
    }
    indices[i] = *index;
    OPENSSL_cleanse(word.data(), word.size());
  }

  Encoded buf{};
  // The inverse of the packing in recovery_words_from_secret. buf starts at zero, so only one bits
  // need setting: index 1025 as word 0 sets bit 0 (0x80 in byte 0) and bit 10 (0x20 in byte 1).
  for (std::size_t w = 0; w < RECOVERY_WORD_COUNT; ++w)
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t bit = w * kBitsPerWord + b;
      if ((indices[w] >> (kBitsPerWord - 1 - b)) & 1u)
        buf[bit / 8] |= static_cast<std::uint8_t>(1u << (7 - bit % 8));
    }
  OPENSSL_cleanse(indices.data(), sizeof indices);

  Key32 secret(std::span<const std::uint8_t, Key32::kSize>(buf.data(), Key32::kSize));
  // Compared before buf is wiped, since its last byte is the check byte the typed words carried.
  const bool matches = check_byte(secret.bytes()) == buf[Key32::kSize];
  wipe_key(buf);
  // With 8 check bits, about one in 256 wrong sets of list words still passes, so success here
  // means well-formed words and not that they open a given backup.
  if (!matches) return std::unexpected(error_of(RecoveryWordsError::Kind::ChecksumMismatch));
  return secret;
}

}  // namespace tuckvault::crypto
