#include "util/json/text_in.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/utf8.hpp"

namespace tuckvault::json {

std::string Number::found() const {
  switch (type) {
    case Type::Unsigned:
      return found_unsigned(u);
    case Type::Signed:
      return found_signed(i);
    case Type::Float:
      return found_float(f);
  }
  return {};
}

Error TextIn::error_at(std::size_t index, std::string message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k)
    if (s_[k] == '\n') ++line, line_start = k + 1;
  message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  return Error{std::move(message)};
}

Error TextIn::peek_error(std::string message) const {
  return error_at(std::min(s_.size(), i_ + 1), std::move(message));
}

Error TextIn::fail(std::string message) const { return error(std::move(message)); }

int TextIn::peek_ws() {
  const char* p = s_.data() + i_;
  const char* end = s_.data() + s_.size();
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  i_ = static_cast<std::size_t>(p - s_.data());
  return p == end ? -1 : static_cast<unsigned char>(*p);
}

Result<void> TextIn::take_colon() {
  if (!pending_colon_) return {};
  pending_colon_ = false;
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

Result<Kind> TextIn::peek_slow() {
  if (auto r = take_colon(); !r) return std::unexpected(r.error());
  int c = peek_ws();
  switch (c) {
    case -1:
      return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      return std::unexpected(peek_error("expected value"));
  }
}

Result<void> TextIn::ident(std::string_view rest) {
  if (s_.size() - i_ >= rest.size() && std::memcmp(s_.data() + i_, rest.data(), rest.size()) == 0) {
    i_ += rest.size();
    return {};
  }
  for (char want : rest) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (s_[i_++] != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

Error TextIn::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  std::string found;
  switch (*kind) {
    case Kind::Null:
      ++i_;
      if (auto r = ident("ull"); !r) return r.error();
      found = found_null();
      break;
    case Kind::Bool: {
      bool v = s_[i_++] == 't';
      if (auto r = ident(v ? "rue" : "alse"); !r) return r.error();
      found = found_bool(v);
      break;
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return n.error();
      found = n->found();
      break;
    }
    case Kind::String: {
      std::string v;
      if (auto r = parse_string(v); !r) return r.error();
      found = found_string(v);
      break;
    }
    case Kind::Array:
      found = found_sequence();
      break;
    case Kind::Object:
      found = found_map();
      break;
  }
  return error(json::invalid_type(found, expected));
}

Result<void> TextIn::read_null_slow(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Null) return std::unexpected(invalid_type(expected));
  ++i_;
  return ident("ull");
}

Result<bool> TextIn::read_bool(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Bool) return std::unexpected(invalid_type(expected));
  bool v = s_[i_++] == 't';
  if (auto r = ident(v ? "rue" : "alse"); !r) return std::unexpected(r.error());
  return v;
}

Result<std::string> TextIn::read_string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::String) return std::unexpected(invalid_type(expected));
  auto v = scan_string();
  if (!v) return std::unexpected(v.error());
  return std::string(*v);
}

Result<Number> TextIn::read_number(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(invalid_type(expected));
  return parse_number();
}

namespace {
// Bytes that stand for themselves inside a string: not the quotation mark, the backslash or a
// control character, nor a byte of a multi-byte UTF-8 sequence (those are checked as a whole).
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Bytes that would make a number longer than its leading digits: more digits, a fraction or an
// exponent.
constexpr std::array<bool, 256> kNumberGoesOn = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['.'] = t['e'] = t['E'] = true;
  return t;
}();

// The first byte from `p` on that does not stand for itself in a string, or `end`. Eight bytes
// are tested at once for a quotation mark, a backslash, a control character or a byte of 0x80
// and above. A byte can be flagged wrongly only above one flagged rightly (a borrow runs
// upwards), so the lowest flag is always exact.
const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t backslash = w ^ (kOnes * '\\');
    std::uint64_t flags =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w) &
        kHigh;
    if (flags) return p + (std::countr_zero(flags) >> 3);
  }
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<void> TextIn::parse_string(std::string& out) {
  auto v = scan_string();
  if (!v) return std::unexpected(v.error());
  out.assign(*v);
  return {};
}

// Reads a string with every check of the text. A string without escapes (nearly all of them) is
// returned as a view of the text itself; one with an escape is decoded into unescaped_.
Result<std::string_view> TextIn::scan_string() {
  ++i_;  // opening quote
  const std::size_t start = i_;
  const std::size_t size = s_.size();
  for (;;) {
    i_ = static_cast<std::size_t>(skip_plain(s_.data() + i_, s_.data() + size) - s_.data());
    if (i_ >= size) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return s_.substr(start, i_ - 1 - start);
    }
    if (c == '\\') break;
    if (c < 0x20) {
      ++i_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t n = utf8_sequence(s_, i_);
    if (n == 0) {
      ++i_;
      return std::unexpected(error("invalid unicode code point"));
    }
    i_ += n;
  }
  unescaped_.assign(s_.substr(start, i_ - start));
  if (auto r = unescape_rest(unescaped_); !r) return std::unexpected(r.error());
  return std::string_view(unescaped_);
}

// Goes on with a string from a backslash, appending what it decodes to `out`.
Result<void> TextIn::unescape_rest(std::string& out) {
  for (;;) {
    std::size_t start = i_;
    i_ = static_cast<std::size_t>(skip_plain(s_.data() + i_, s_.data() + s_.size()) - s_.data());
    out.append(s_.substr(start, i_ - start));
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c < 0x20) {
      ++i_;
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s_, i_);
      if (n == 0) {
        ++i_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(s_.substr(i_, n));
      i_ += n;
      continue;
    }
    // A backslash escape.
    ++i_;
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = s_[i_++];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> Result<char32_t> {
          if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            return std::unexpected(error("EOF while parsing a string"));
          }
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(s_[i_++]);
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        if (cp >= 0xdc00 && cp <= 0xdfff)
          return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ + 2 > s_.size()) i_ = s_.size();
            return std::unexpected(error("unexpected end of hex escape"));
          }
          i_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xdc00 || *second > 0xdfff)
            return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*second - 0xdc00);
        }
        util::append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

Result<Number> TextIn::parse_number() {
  // Most numbers of a record are sizes and times: whole, not negative, at most 19 digits (so they
  // cannot overflow), and they are read in one pass. Anything else takes the full path below.
  if (s_[i_] >= '1' && s_[i_] <= '9') {
    const char* p = s_.data() + i_;
    const char* end = s_.data() + s_.size();
    const char* stop = end - p > 19 ? p + 19 : end;
    std::uint64_t v = 0;
    for (unsigned d; p != stop && (d = static_cast<unsigned char>(*p) - '0') <= 9; ++p)
      v = v * 10 + d;
    if (p == end || !kNumberGoesOn[static_cast<unsigned char>(*p)]) {
      i_ = static_cast<std::size_t>(p - s_.data());
      Number n{};
      n.type = Number::Type::Unsigned;
      n.u = v;
      return n;
    }
  }
  std::size_t start = i_;
  bool negative = s_[i_] == '-';
  if (negative) ++i_;
  auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
  if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
  if (!digit(i_)) {
    ++i_;
    return std::unexpected(error("invalid number"));
  }
  if (s_[i_] == '0') {
    ++i_;
    if (digit(i_)) return std::unexpected(peek_error("invalid number"));
  } else {
    while (digit(i_)) ++i_;
  }
  std::size_t int_end = i_;
  bool is_float = false;
  if (i_ < s_.size() && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (!digit(i_)) {
      if (i_ < s_.size()) ++i_;
      return std::unexpected(
          error(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (digit(i_)) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit(i_)) {
      if (i_ < s_.size()) ++i_;
      return std::unexpected(
          error(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (digit(i_)) ++i_;
  }
  Number n{};
  if (!is_float) {
    std::uint64_t mag = 0;
    const char* first = s_.data() + start + (negative ? 1 : 0);
    auto [p, ec] = std::from_chars(first, s_.data() + int_end, mag);
    (void)p;
    if (ec == std::errc()) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = mag;
        return n;
      }
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.type = Number::Type::Signed;
        n.i = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                               : -static_cast<std::int64_t>(mag);
        // "-0" reads as a signed zero; it is still a whole number.
        return n;
      }
    }
    // Too large for 64 bits: it becomes floating point, like a number with a fraction.
  }
  std::string lexeme(s_.substr(start, i_ - start));
  double v = std::strtod(lexeme.c_str(), nullptr);
  if (std::isinf(v)) return std::unexpected(error("number out of range"));
  n.type = Number::Type::Float;
  n.f = v;
  return n;
}

Result<void> TextIn::enter() {
  if (--depth_left_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  ++i_;
  first_ = true;
  return {};
}

Result<void> TextIn::skip() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      return read_null("unit");
    case Kind::Bool: {
      auto b = read_bool("a boolean");
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Kind::String: {
      auto v = scan_string();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case Kind::Array: {
      if (auto r = begin_array(); !r) return r;
      for (;;) {
        auto more = has_next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto r = skip(); !r) return r;
      }
      return end_array();
    }
    case Kind::Object: {
      if (auto r = begin_object(); !r) return r;
      for (;;) {
        auto key = next_key_view();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto r = skip(); !r) return r;
      }
      return end_object();
    }
  }
  return {};
}

Result<void> TextIn::begin_array() {
  if (auto r = take_colon(); !r) return r;
  peek_ws();
  return enter();
}

Result<bool> TextIn::has_next_element() {
  int c = peek_ws();
  if (c == ']') return false;
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  if (!first_) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++i_;
    c = peek_ws();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  first_ = false;
  return true;
}

Result<void> TextIn::end_array() {
  int c = peek_ws();
  ++depth_left_;
  first_ = false;
  if (c == ']') {
    ++i_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> TextIn::end_record_array() { return end_array(); }

Result<void> TextIn::begin_object() {
  if (auto r = take_colon(); !r) return r;
  peek_ws();
  return enter();
}

Result<std::optional<std::string>> TextIn::next_key() {
  auto key = next_key_view();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**key));
}

Result<std::optional<std::string_view>> TextIn::next_key_view() {
  // Compact text: the closing brace, or the key's quotation mark after a comma or first.
  if (!pending_colon_ && i_ < s_.size()) {
    char c = s_[i_];
    if (c == '}') return std::optional<std::string_view>();
    if (first_ ? c == '"' : c == ',' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
      if (!first_) ++i_;
      first_ = false;
      return key_at_cursor();
    }
  }
  if (auto r = take_colon(); !r) return std::unexpected(r.error());
  int c = peek_ws();
  if (c == '}') return std::optional<std::string_view>();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  if (!first_) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++i_;
    c = peek_ws();
  }
  first_ = false;
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  return key_at_cursor();
}

Result<std::optional<std::string_view>> TextIn::key_at_cursor() {
  auto key = scan_string();
  if (!key) return std::unexpected(key.error());
  pending_colon_ = true;
  return std::optional<std::string_view>(*key);
}

Result<void> TextIn::end_object() {
  int c = peek_ws();
  ++depth_left_;
  first_ = false;
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error("trailing characters"));
}

Result<void> TextIn::end() {
  if (peek_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace tuckvault::json
