// Random bytes from the operating system, and the random texts built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tuckvault::util {

// Fills `out` from the OS random source (getrandom). Aborts only if the kernel refuses, which
// cannot happen on any kernel this program supports.
void random_bytes(std::span<std::uint8_t> out);

// A random UUID version 4 (RFC 4122 variant) as 36 lowercase characters.
std::string uuid_v4();

// `n` random characters from a-z, A-Z and 0-9 (names of write-temporary files).
std::string random_alnum(std::size_t n);

// `n` random lowercase hexadecimal digits.
std::string random_hex(std::size_t n);

}  // namespace tuckvault::util
