// A streaming reader over JSON text, positioned at one value at a time. The record codecs
// (record.hpp) drive it; it never builds a tree, so reading is linear in the text's size.
//
// Every error carries " at line L column C": C counts the bytes of line L that were read before
// the fault was seen. Nesting deeper than 127 arrays and objects is refused.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/error.hpp"

namespace tuckvault::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

template <class T>
using Result = std::expected<T, Error>;

// A parsed JSON number, kept in the kind the text wrote it in.
struct Number {
  enum class Type { Unsigned, Signed, Float } type;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string found() const;
};

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF): the test a string must pass to be read back from JSON text.
bool is_valid_utf8(std::string_view s);

class TextIn {
 public:
  static constexpr bool kSortedKeys = false;  // keys come in document order
  static constexpr int kDepthLimit = 128;

  explicit TextIn(std::string_view text) : s_(text) {}

  // The kind of the value at the cursor (white space skipped). Fails at the end of the text or
  // on a byte that starts no value.
  [[nodiscard]] Result<Kind> peek() {
    // Compact text, as our writer makes it, is told here without a call.
    if (pending_colon_ && i_ < s_.size() && s_[i_] == ':') {
      pending_colon_ = false;
      ++i_;
    }
    if (!pending_colon_ && i_ < s_.size()) {
      signed char kind = kKindAt[static_cast<unsigned char>(s_[i_])];
      if (kind >= 0) return static_cast<Kind>(kind);
    }
    return peek_slow();
  }

  // Builds "invalid type: <found>, expected <expected>" for the value at the cursor; a scalar is
  // read past first (as the position then says), an array or object is not.
  Error invalid_type(std::string_view expected);
  // An error positioned at the cursor, for faults a codec finds (missing or duplicate fields).
  Error fail(std::string message) const;

  [[nodiscard]] Result<void> read_null(std::string_view expected) {
    if (!pending_colon_ && s_.size() - i_ >= 4 && std::memcmp(s_.data() + i_, "null", 4) == 0) {
      i_ += 4;
      return {};
    }
    return read_null_slow(expected);
  }
  [[nodiscard]] Result<bool> read_bool(std::string_view expected);
  [[nodiscard]] Result<std::string> read_string(std::string_view expected);
  [[nodiscard]] Result<Number> read_number(std::string_view expected);
  [[nodiscard]] Result<void> skip();

  [[nodiscard]] Result<void> begin_array();
  // True while another element follows; consumes the separating comma.
  [[nodiscard]] Result<bool> has_next_element();
  [[nodiscard]] Result<void> end_array();
  // For a record in array form that has read all its positions: the array must close here.
  [[nodiscard]] Result<void> end_record_array();

  [[nodiscard]] Result<void> begin_object();
  // The next key, or none at the closing brace (not consumed). The colon is read when the value
  // is read or skipped.
  [[nodiscard]] Result<std::optional<std::string>> next_key();
  // The same, without a copy: the view lasts until the next string is read, so it serves to look
  // the key up but must be copied before the value is read if it is to be kept.
  [[nodiscard]] Result<std::optional<std::string_view>> next_key_view();
  // When the next key is written exactly as `quoted` (the key in quotation marks, as our writer
  // writes it), reads it as next_key would and says so; otherwise reads nothing. This finds the
  // keys of a record in their usual order without scanning them.
  bool next_key_is(std::string_view quoted) {
    if (pending_colon_) return false;
    std::size_t at = i_;
    if (!first_) {
      if (at >= s_.size() || s_[at] != ',') return false;
      ++at;
    }
    if (s_.size() - at < quoted.size() || !same_bytes(s_.data() + at, quoted)) return false;
    i_ = at + quoted.size();
    first_ = false;
    pending_colon_ = true;
    return true;
  }
  [[nodiscard]] Result<void> end_object();

  // After the root value: only white space may follow.
  [[nodiscard]] Result<void> end();

  std::size_t offset() const { return i_; }
  // The length of the whole text.
  std::size_t size() const { return s_.size(); }

 private:
  Error error_at(std::size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(i_, std::move(message)); }
  Error peek_error(std::string message) const;
  // The kind each byte starts, as a Kind, or -1 for none.
  static constexpr std::array<signed char, 256> kKindAt = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    t['n'] = static_cast<signed char>(Kind::Null);
    t['t'] = t['f'] = static_cast<signed char>(Kind::Bool);
    t['"'] = static_cast<signed char>(Kind::String);
    t['['] = static_cast<signed char>(Kind::Array);
    t['{'] = static_cast<signed char>(Kind::Object);
    t['-'] = static_cast<signed char>(Kind::Number);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(Kind::Number);
    return t;
  }();

  // Keys are short: compared here a word at a time rather than through a call.
  static bool same_bytes(const char* p, std::string_view want) {
    std::size_t n = want.size();
    const char* q = want.data();
    for (; n >= 8; n -= 8, p += 8, q += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, q, 8);
      if (a != b) return false;
    }
    for (; n > 0; --n)
      if (*p++ != *q++) return false;
    return true;
  }

  [[nodiscard]] Result<Kind> peek_slow();
  [[nodiscard]] Result<void> read_null_slow(std::string_view expected);
  int peek_ws();  // next byte after white space, or -1 at the end; consumes nothing else
  [[nodiscard]] Result<void> take_colon();
  [[nodiscard]] Result<void> ident(std::string_view rest);
  [[nodiscard]] Result<void> parse_string(std::string& out);
  [[nodiscard]] Result<std::string_view> scan_string();
  [[nodiscard]] Result<std::optional<std::string_view>> key_at_cursor();
  [[nodiscard]] Result<void> unescape_rest(std::string& out);
  [[nodiscard]] Result<Number> parse_number();
  [[nodiscard]] Result<void> enter();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kDepthLimit;
  bool pending_colon_ = false;
  bool first_ = false;     // the next element or key is the first of its array or object
  std::string unescaped_;  // the last string read that held an escape, decoded
};

}  // namespace tuckvault::json
