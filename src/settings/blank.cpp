#include "settings/blank.hpp"

#include <cstddef>
#include <utility>

namespace tuckvault::settings {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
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
      return (c >= 0x09 && c <= 0x0d) || (c >= 0x2000 && c <= 0x200a);
  }
}

namespace {
// The code point at s[i] and its length in bytes; a byte that starts no valid sequence counts
// as a one-byte character that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  return {cp, len};
}
}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode(text, i);
    if (!is_unicode_white_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_blank(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode(text, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  // The end of the last character that is not white space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = decode(text, i);
    i += len;
    if (!is_unicode_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tuckvault::settings
