#include "shell/permissions.hpp"

namespace tuckvault::shell {

bool is_facility_command(std::string_view name) { return name.starts_with("plugin:"); }

std::optional<std::string> facility_refusal(std::string_view name, std::string_view, bool) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace tuckvault::shell
