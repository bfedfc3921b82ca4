#include "util/json/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/big_buffer.hpp"

namespace tuckvault::json {

namespace {

// What each byte becomes inside a string: 0 for itself, the letter of its short escape, or 'u'
// for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Flags, in the high bit of each byte, the bytes of `w` that must be escaped: the quotation mark,
// the backslash and control characters. A byte can be flagged wrongly only above one flagged
// rightly (a borrow runs upwards), so the lowest flag is always exact.
std::uint64_t escapes_in(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
          ((w - kOnes * 0x20) & ~w)) &
         kHigh;
}

// The first byte from `p` on that must be escaped, or `end`; eight bytes are tested at once, and
// a last piece shorter than eight in the word that ends at `end` when there is room for one.
const char* skip_unescaped(const char* p, const char* end) {
  const char* const start = p;
  std::uint64_t w;
  for (; end - p >= 8; p += 8) {
    std::memcpy(&w, p, 8);
    if (std::uint64_t flags = escapes_in(w)) return p + (std::countr_zero(flags) >> 3);
  }
  if (p == end) return end;
  if (end - start >= 8) {
    // Its bytes before `p` were tested above and need no escape.
    const char* last = end - 8;
    std::memcpy(&w, last, 8);
    std::uint64_t flags = escapes_in(w);
    return flags ? last + (std::countr_zero(flags) >> 3) : end;
  }
  while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char e = kEscape[c];
  if (e == 'u') {
    const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
    out.append(esc, sizeof esc);
  } else {
    const char esc[] = {'\\', e};
    out.append(esc, sizeof esc);
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = s.data() + s.size();
  const char* stop = skip_unescaped(p, end);
  // The opening quote and the first run in one go, and the closing quote with them when nothing
  // needs escaping, as with nearly every string.
  const std::size_t at = out.size();
  const std::size_t run = static_cast<std::size_t>(stop - p);
  out.resize_and_overwrite(at + run + 2, [&](char* d, std::size_t) {
    d[at] = '"';
    if (run > 0) std::memcpy(d + at + 1, p, run);
    if (stop != end) return at + 1 + run;
    d[at + 1 + run] = '"';
    return at + run + 2;
  });
  if (stop == end) return;
  for (p = stop; p != end; p = stop) {
    append_escape(out, static_cast<unsigned char>(*p++));
    stop = skip_unescaped(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
  }
  out.push_back('"');
}

void Writer::reserve_like(std::size_t start, std::size_t done, std::size_t total) {
  // A guess past this is not acted on: the first elements may be far larger than the rest, and
  // the text still grows as it needs.
  constexpr std::size_t kMostGuessed = std::size_t{1} << 30;
  if (done == 0 || total <= done) return;
  std::size_t each = (out_.size() - start) / done + 1;
  if (each > kMostGuessed / (total - done)) return;
  std::size_t rest = each * (total - done);
  // Not having the room is no fault here: the text then grows by doubling as it would anyway.
  (void)util::reserve_big(out_, out_.size() + rest + rest / 8);
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent(stack_.size());
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (pretty_) newline_indent(stack_.size());
  append_escaped(out_, k);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::quoted_key(std::string_view quoted) {
  Level& top = stack_.back();
  const bool comma = !top.empty;
  top.empty = false;
  after_key_ = true;
  if (pretty_) {
    if (comma) out_.push_back(',');
    newline_indent(stack_.size());
    out_.append(quoted);
    out_.append(": ");
    return;
  }
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + quoted.size() + 2, [&](char* d, std::size_t) {
    char* q = d + at;
    if (comma) *q++ = ',';
    std::memcpy(q, quoted.data(), quoted.size());
    q += quoted.size();
    *q++ = ':';
    return static_cast<std::size_t>(q - d);
  });
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{true, c == '{'});
}

void Writer::close(char c) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent(stack_.size());
  out_.push_back(c);
}

template <class Int>
void Writer::integer(Int v) {
  before_value();
  // Written in place: 20 bytes hold any 64-bit number with its sign.
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + 20, [&](char* d, std::size_t size) {
    return static_cast<std::size_t>(std::to_chars(d + at, d + size, v).ptr - d);
  });
}

void Writer::number(std::uint64_t v) { integer(v); }
void Writer::number(std::int64_t v) { integer(v); }

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    null();  // JSON has no infinity or NaN
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  scalar(s);
}

void Writer::string(std::string_view v) {
  before_value();
  append_escaped(out_, v);
}

}  // namespace tuckvault::json
