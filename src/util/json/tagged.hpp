// Reading an object tagged by one key ("kind"), which may stand anywhere among the object's keys:
// the tag is looked up as soon as it is read (so an unknown tag is told at its place), and the
// other members are kept whole, with the names of repeated ones, for the variant's own reader.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json/record.hpp"

namespace tuckvault::json {

template <class Tag>
struct TaggedObject {
  Tag tag;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  std::vector<std::string> repeated;  // keys that stood more than once (the first is kept)
};

// Reads the object at `in`, whose kind the caller has checked. `lookup` gives the tag of a word
// (none for an unknown word) and `unknown` the sentence for a word it does not know.
template <class Tag, class In, class Lookup, class Unknown>
[[nodiscard]] Result<TaggedObject<Tag>> read_tagged_object(In& in, const Lookup& lookup, const Unknown& unknown,
                                             std::string_view tag_key = "kind") {
  if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
  std::optional<Tag> tag;
  TaggedObject<Tag> out{};
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == tag_key) {
      if (tag) return std::unexpected(in.fail("duplicate field `" + std::string(tag_key) + "`"));
      auto word = in.read_string("variant identifier");
      if (!word) return std::unexpected(word.error());
      tag = lookup(*word);
      if (!tag) return std::unexpected(in.fail(unknown(*word)));
      continue;
    }
    auto value = Codec<nlohmann::ordered_json>::read(in);
    if (!value) return std::unexpected(value.error());
    if (out.members.contains(**key))
      out.repeated.push_back(std::move(**key));
    else
      out.members[**key] = std::move(*value);
  }
  if (auto r = in.end_object(); !r) return std::unexpected(r.error());
  if (!tag) return std::unexpected(in.fail("missing field `" + std::string(tag_key) + "`"));
  out.tag = std::move(*tag);
  return out;
}

}  // namespace tuckvault::json
