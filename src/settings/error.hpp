// Why a settings document or a command's settings argument could not be read: one sentence,
// ready for the caller to pass on.
#pragma once

#include <string>

namespace tuckvault::settings {

struct SettingsError {
  std::string message;
  const std::string& text() const { return message; }
};

}  // namespace tuckvault::settings
