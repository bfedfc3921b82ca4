/*
 * The variant's index picks the name, so both lists must keep one order.
 */
#include "settings/source.hpp"

namespace tuckvault::settings {

std::string_view kind_name(const SourceKind& kind) { return kSourceKindNames[kind.index()]; }

}  // namespace tuckvault::settings
