// A streaming reader over JSON text, positioned at one value at a time. The record codecs
// (record.hpp) drive it; it never builds a tree, so reading is linear in the text's size.
//
// Every error carries " at line L column C": C counts the bytes of line L that were read before
// the fault was seen. Nesting deeper than 127 arrays and objects is refused.
#pragma once

#include <cstdint>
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
  Result<Kind> peek();

  // Builds "invalid type: <found>, expected <expected>" for the value at the cursor; a scalar is
  // read past first (as the position then says), an array or object is not.
  Error invalid_type(std::string_view expected);
  // An error positioned at the cursor, for faults a codec finds (missing or duplicate fields).
  Error fail(std::string message) const;

  Result<void> read_null(std::string_view expected);
  Result<bool> read_bool(std::string_view expected);
  Result<std::string> read_string(std::string_view expected);
  Result<Number> read_number(std::string_view expected);
  Result<void> skip();

  Result<void> begin_array();
  // True while another element follows; consumes the separating comma.
  Result<bool> has_next_element();
  Result<void> end_array();
  // For a record in array form that has read all its positions: the array must close here.
  Result<void> end_record_array();

  Result<void> begin_object();
  // The next key, or none at the closing brace (not consumed). The colon is read when the value
  // is read or skipped.
  Result<std::optional<std::string>> next_key();
  Result<void> end_object();

  // After the root value: only white space may follow.
  Result<void> end();

  std::size_t offset() const { return i_; }

 private:
  Error error_at(std::size_t index, std::string message) const;
  Error error(std::string message) const { return error_at(i_, std::move(message)); }
  Error peek_error(std::string message) const;
  int peek_ws();  // next byte after white space, or -1 at the end; consumes nothing else
  Result<void> take_colon();
  Result<void> ident(std::string_view rest);
  Result<void> parse_string(std::string& out);
  Result<void> scan_string(std::string* out);
  Result<Number> parse_number();
  Result<void> enter();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_left_ = kDepthLimit;
  bool pending_colon_ = false;
  bool first_ = false;  // the next element or key is the first of its array or object
};

}  // namespace tuckvault::json
