// The error value of the record JSON layer: one sentence, worded the way the rest of the program
// reports malformed JSON ("missing field `id` at line 3 column 1"). Text readers have already
// appended the position; readers of parsed values never do.
#pragma once

#include <string>

namespace tuckvault::json {

struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// What a reader found where it expected something else, in the words of the messages:
// null, boolean `true`, integer `5`, floating point `30.0`, string "x", sequence, map.
std::string found_null();
std::string found_bool(bool v);
std::string found_unsigned(unsigned long long v);
std::string found_signed(long long v);
std::string found_float(double v);
std::string found_string(std::string_view s);
// The text in double quotes, with quotes, backslashes, control and unprintable characters
// escaped by a backslash: "a \"b\"\n".
std::string quoted(std::string_view s);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }

inline std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
// "unknown variant `x`, expected one of `a`, `b`, `c`" (with the shorter forms for one or two).
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);
template <class Range>
std::string unknown_variant_of(std::string_view name, const Range& names) {
  std::string s = "unknown variant `" + std::string(name) + "`, ";
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& v : names) ++n;
  if (n == 0) return s + "there are no variants";
  s += n == 1 ? "expected " : n == 2 ? "expected " : "expected one of ";
  std::size_t i = 0;
  for (const auto& v : names) {
    if (i > 0) s += n == 2 ? " or " : ", ";
    s += "`" + std::string(v) + "`";
    ++i;
  }
  return s;
}

}  // namespace tuckvault::json
