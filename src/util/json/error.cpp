#include "util/json/error.hpp"

#include <charconv>
#include <cstdint>

namespace tuckvault::json {

std::string found_null() { return "null"; }
std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_unsigned(unsigned long long v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_signed(long long v) { return "integer `" + std::to_string(v) + "`"; }

std::string found_float(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  // The shortest form that reads back the same; a whole number keeps ".0" so that it is seen
  // to be floating point.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

namespace {
// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Text given to the
// messages has been validated already, so a malformed byte is passed through as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  switch (cp) {
    case 0xad: case 0x61c: case 0x180e: case 0xfeff: return true;
    default: break;
  }
  return (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || (cp >= 0xfff0 && cp <= 0xfffb) ||
         (cp >= 0xe000 && cp <= 0xf8ff) || cp >= 0xf0000;
}
}  // namespace

std::string found_string(std::string_view s) { return "string " + quoted(s); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(cp)) {
      char buf[16];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
      (void)ec;
      out += "\\u{" + std::string(buf, end) + "}";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  return unknown_variant_of(name, names);
}

}  // namespace tuckvault::json
