// UTF-8 code points, one at a time, for code that works on text character by character (case
// folding, white space) or has to make text of bytes that may not be UTF-8 (file names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tuckvault::util {

// The code point that starts at `i`, advancing `i` past it. None for a byte that starts no
// well-formed sequence (a stray continuation byte, a cut, overlong or surrogate sequence, a
// value above U+10FFFF); `i` then moves on by that one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

void append_utf8(std::string& out, char32_t code_point);

// `bytes` as text: unchanged when it is UTF-8, otherwise with every byte that starts no
// well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tuckvault::util
