// "Blank" text: empty, or nothing but white space, where white space is every character with
// the Unicode White_Space property (so a folder of three no-break spaces is as blank as "").
#pragma once

#include <string_view>

namespace tuckvault::settings {

bool is_unicode_white_space(char32_t c);
bool is_blank(std::string_view text);
// The text without the white space at both its ends.
std::string_view trim_blank(std::string_view text);

}  // namespace tuckvault::settings
