// The version store's error value: one full sentence, built from a fixed beginning, the full path
// concerned and the underlying reason. Callers pass it on or put their own words in front of it.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace tuckvault::store {

struct StoreError {
  std::string message;

  const std::string& text() const noexcept { return message; }
};

inline StoreError store_error(std::string message) { return StoreError{std::move(message)}; }

// The operating system's text for an error number, as it follows our own words in a sentence.
inline std::string os_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace tuckvault::store
