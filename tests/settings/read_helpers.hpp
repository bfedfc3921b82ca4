// Small helpers for the settings readers' tests: the message of a refused read, with the
// position suffix of settings text cut off where a case is about the sentence only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json/record.hpp"

namespace tuckvault::settings::test_support {

inline std::string without_position(std::string message) {
  auto at = message.rfind(" at line ");
  if (at != std::string::npos) message.resize(at);
  return message;
}

// "ok" when `text` reads as a T, else the message without its position.
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r ? std::string("ok") : without_position(r.error().message);
}

// "ok" when the parsed `text` reads as a T through the value reader, else the message.
template <class T>
std::string value_error(std::string_view text) {
  auto r = json::read_value<T>(nlohmann::json::parse(text));
  return r ? std::string("ok") : r.error().message;
}

// Reads `text` (which must be good) and writes it back compactly, as held.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return "refused: " + r.error().message;
  return json::write_compact(*r);
}

}  // namespace tuckvault::settings::test_support
