// Texts of a parsed JSON value from a client that holds names in their reversible form (the
// window's page, the test host's driver) turned into the bytes they stand for.
#pragma once

#include <nlohmann/json.hpp>

namespace tuckvault::json {

// Every string in `value`, at any depth, through util::from_reversible_text. Keys are left as
// they are: they name fields, never files.
void to_exact_texts(nlohmann::json& value);

}  // namespace tuckvault::json
