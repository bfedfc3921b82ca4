/*
 * Walks the value tree recursively, rewriting each string in place.
 */
#include "util/json/exact_texts.hpp"

#include "util/utf8.hpp"

namespace tuckvault::json {

void to_exact_texts(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = util::from_reversible_text(text);
  } else if (value.is_structured()) {
    // Iterating an object yields its values, not its keys.
    for (auto& item : value) to_exact_texts(item);
  }
}

}  // namespace tuckvault::json
