// Small text helpers that several subsystems share.
#pragma once

#include <string>
#include <string_view>

namespace tuckvault::util {

// `text` without the white space at either end.
inline std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// `text` between double quotes, as a sentence names a thing.
inline std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace tuckvault::util
