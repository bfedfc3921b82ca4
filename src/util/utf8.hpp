// UTF-8 code points, one at a time, for code that works on text character by character (case
// folding, white space) or has to make text of bytes that may not be UTF-8 (file names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tuckvault::util {

// The code point that starts at `i`, advancing `i` past it. None where no well-formed sequence
// starts (a stray continuation byte, a cut, overlong or surrogate sequence, a value above
// U+10FFFF); `i` then moves past the maximal subpart, the longest start of a well-formed sequence
// found there, or one byte when not even the first byte can start one. "E2 82" followed by "c"
// is one such subpart; "C0 AF" is two, since C0 starts nothing.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

void append_utf8(std::string& out, char32_t code_point);

// `bytes` as text: unchanged when it is UTF-8, otherwise with each maximal subpart that is not
// well formed replaced by one U+FFFD (Unicode's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Bytes that may not be UTF-8 (a Linux name is any bytes) as UTF-8 text that gives them back
// exactly: the form names take in the backup's records and snapshots, and in the window, so that a
// name read back, or sent back by the window, still names that very file. Valid UTF-8 stays as it
// is; each byte that is not part of a well-formed sequence becomes U+FFFD followed by two
// variation selectors (U+FE00 + its high and low four bits), which draw as nothing, so the window
// shows the byte as U+FFFD. A genuine U+FFFD that a variation selector follows is written the same
// way, byte by byte, so that no text is read back as another. With `carry_backslash`, each "\"
// is carried the same way too: the backup's records read "\" as a folder separator (records made
// on Windows hold it between components), so a Linux name holding one keeps it only so.
std::string to_reversible_text(std::string_view bytes, bool carry_backslash = false);

// The bytes a text in that form stands for: each U+FFFD with two variation selectors after
// it that carry a byte of 80 or above, or a "\", becomes that byte; everything else is kept as
// it is.
std::string from_reversible_text(std::string_view text);

}  // namespace tuckvault::util
