// Recovery words: a 32-byte recovery secret written as 24 words of the BIP-39 English list.
//
// The encoding is BIP-39's entropy-to-words step for 256 bits and nothing more (no seed, no
// BIP-39 passphrase): the 32 secret bytes and a check byte (the first byte of their SHA-256)
// make 264 bits, read as 24 indices of 11 bits, most significant bit first. The secret opens
// the backup's recovery slot; it is not the repository key.
//
// Reading typed words forgives what people do when they copy words by hand: any Unicode white
// space between words, any letter case, and a word shortened to a unique beginning of at least
// 4 letters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/secret.hpp"
#include "util/secret_text.hpp"

namespace tuckvault::crypto {

inline constexpr std::size_t RECOVERY_WORD_COUNT = 24;
inline constexpr std::size_t BIP39_WORD_COUNT = 2048;
inline constexpr std::size_t MIN_WORD_PREFIX = 4;

struct WordTable {
  std::vector<std::string_view> words;                        // index → word
  std::unordered_map<std::string_view, std::uint16_t> index;  // word → index
};

// The shared, read-only table, built on first use from the list compiled into the program.
const WordTable& bip39_words();

// Why typed words are not a recovery key.
struct RecoveryWordsError {
  enum class Kind { WrongCount, WordNotOnList, ChecksumMismatch };
  Kind kind = Kind::WrongCount;
  std::size_t count = 0;     // WrongCount: the number of words found
  std::size_t position = 0;  // WordNotOnList: counted from 1
  util::SecretText word;     // WordNotOnList: the word as typed, lowercased

  // The sentence for the window. WordNotOnList quotes what was typed, which is likely a real
  // recovery word misspelt: it is held as secret text, to be shown to the person who typed it
  // and never logged.
  util::SecretText text() const;
  // The same sentence without the typed word: the only form fit for a log line.
  std::string log_text() const;
  // The sentence for the window with the typed word left out and only its position named: the
  // form a command answers, since its sentence may travel further than the screen the words
  // were typed on.
  std::string unquoted_text() const;
};

util::SecretText recovery_words_error_text(const RecoveryWordsError& error);

// The words of a typed text as they stand: the pieces between runs of white space (every
// character with the Unicode White_Space property).
std::vector<std::string_view> split_recovery_words(std::string_view text);

// The 24 words of a secret, lowercase, separated by single spaces.
util::SecretText recovery_words_from_secret(const Key32& secret);

// The secret behind typed words. The count is checked first, then each word in order (the
// first that is not on the list is named), then the check byte.
[[nodiscard]] std::expected<Key32, RecoveryWordsError> recovery_secret_from_words(std::string_view typed);

}  // namespace tuckvault::crypto
