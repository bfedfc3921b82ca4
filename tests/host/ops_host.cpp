// Ops about the host itself.
#include "host.hpp"

namespace {
namespace TUCKVAULT_THIS_FILE {
using namespace tuckvault::host;

TUCKVAULT_HOST_OP("list_ops", [](const NoArgs&) -> Reply {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, op] : registry()) names.push_back(name);
  return json_text(names);
});
}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
