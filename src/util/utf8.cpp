#include "util/utf8.hpp"

namespace tuckvault::util {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The well-formed sequences (Unicode's table 3-7): the length the lead byte starts, and the
  // range its second byte must fall in, which rules out overlong forms, surrogates and values
  // above U+10FFFF. Every later byte is 80..BF.
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  if (n == 0) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = lead & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char b = i + k < text.size() ? byte(i + k) : 0;
    const bool fits = k == 1 ? b >= low && b <= high : b >= 0x80 && b <= 0xbf;
    if (!fits) {
      i += k;  // the maximal subpart: the lead and the continuation bytes that fit so far
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (next_code_point(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      append_utf8(out, 0xfffd);
  }
  return out;
}

namespace {

constexpr char32_t kReplacement = 0xfffd;
constexpr char32_t kFirstSelector = 0xfe00;  // VS1; VS1 to VS16 carry four bits each

bool is_selector(char32_t cp) { return cp >= kFirstSelector && cp < kFirstSelector + 16; }

// The code point at `i`, or none (also at the end), leaving `i` alone.
std::optional<char32_t> peek_code_point(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::nullopt;
  return next_code_point(text, i);
}

void append_escaped_byte(std::string& out, unsigned char byte) {
  append_utf8(out, kReplacement);
  append_utf8(out, kFirstSelector + (byte >> 4));
  append_utf8(out, kFirstSelector + (byte & 0x0f));
}

// Most texts are plain ASCII; those need no look at their code points.
bool all_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_reversible_text(std::string_view bytes, bool carry_backslash) {
  const bool backslash = carry_backslash && bytes.find('\\') != std::string_view::npos;
  if (!backslash && all_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(bytes, i);
    const auto after = cp == kReplacement ? peek_code_point(bytes, i) : std::nullopt;
    if (cp && !(after && is_selector(*after)) && !(backslash && *cp == U'\\')) {
      out.append(bytes.substr(start, i - start));
      continue;
    }
    for (std::size_t k = start; k < i; ++k)
      append_escaped_byte(out, static_cast<unsigned char>(bytes[k]));
  }
  return out;
}

std::string from_reversible_text(std::string_view text) {
  if (all_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (next_code_point(text, i) == kReplacement) {
      std::size_t j = i;
      const auto high = j < text.size() ? next_code_point(text, j) : std::nullopt;
      const auto low =
          high && is_selector(*high) && j < text.size() ? next_code_point(text, j) : std::nullopt;
      const char32_t value =
          low && is_selector(*low) ? ((*high - kFirstSelector) << 4) | (*low - kFirstSelector) : 0;
      // The forward form only ever carries bytes of 80 and above (ASCII is always well formed)
      // and "\"; a text that carries another ("/", NUL) was not made by it and stays as it is.
      if (value >= 0x80 || value == '\\') {
        out.push_back(static_cast<char>(value));
        i = j;
        continue;
      }
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace tuckvault::util
