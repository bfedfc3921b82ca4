// HKDF-SHA-256 (RFC 5869) over OpenSSL.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tuckvault::crypto {

// Fills `out` with HKDF-SHA-256 of `ikm` under `salt` and `info`. An empty salt is "no salt",
// which RFC 5869 defines as 32 zero bytes. It cannot fail for any input this program gives it;
// should OpenSSL itself be unusable (no HKDF, no memory), the process stops rather than go on
// with a key that was never derived.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::string_view info, std::span<std::uint8_t> out);

}  // namespace tuckvault::crypto
