// A reader over an already parsed JSON value (command arguments), with the same interface as
// TextIn so that one codec serves both. Objects are visited in ascending byte order of their
// keys, as the parsed value holds them; messages carry no position.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "util/json/text_in.hpp"

namespace tuckvault::json {

// Walks the tree with one borrowed pointer, `cur_`, to the value the next read looks at, and a
// stack of frames for the containers that are open. Scalar reads leave `cur_` where it is;
// has_next_element and next_key_view move it to a child, and the end calls put it back on the
// container. The root must outlive the reader and stay unmodified, since the pointers and
// iterators lead into it.
template <class Json = nlohmann::json>
class BasicValueIn {
 public:
  static constexpr bool kSortedKeys = true;

  explicit BasicValueIn(const Json& root) : cur_(&root) {}

  // Looks at the type without moving the cursor, so it may be asked repeatedly. The parser's three
  // number types share one Kind; read_number tells them apart.
  [[nodiscard]] Result<Kind> peek() const {
    switch (cur_->type()) {
      case nlohmann::json::value_t::null: return Kind::Null;
      case nlohmann::json::value_t::boolean: return Kind::Bool;
      case nlohmann::json::value_t::string: return Kind::String;
      case nlohmann::json::value_t::array: return Kind::Array;
      case nlohmann::json::value_t::object: return Kind::Object;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float: return Kind::Number;
      default: return std::unexpected(Error{"invalid type: binary, expected a value"});
    }
  }

  std::string found() const {
    const Json& v = *cur_;
    switch (v.type()) {
      case nlohmann::json::value_t::null: return found_null();
      case nlohmann::json::value_t::boolean: return found_bool(v.template get<bool>());
      case nlohmann::json::value_t::string:
        return found_string(v.template get_ref<const std::string&>());
      case nlohmann::json::value_t::array: return found_sequence();
      case nlohmann::json::value_t::object: return found_map();
      case nlohmann::json::value_t::number_unsigned:
        return found_unsigned(v.template get<std::uint64_t>());
      case nlohmann::json::value_t::number_integer:
        return found_signed(v.template get<std::int64_t>());
      case nlohmann::json::value_t::number_float: return found_float(v.template get<double>());
      default: return "binary";
    }
  }

  // The `json::` is needed: inside the class the plain name means this member, which takes one
  // argument and hides the free function.
  Error invalid_type(std::string_view expected) const {
    return Error{json::invalid_type(found(), expected)};
  }
  Error fail(std::string message) const { return Error{std::move(message)}; }

  // As in the other scalar reads, the type is tested first, so a mismatch comes back as an error
  // in the Result and not as an exception from the library's get.
  [[nodiscard]] Result<void> read_null(std::string_view expected) const {
    if (!cur_->is_null()) return std::unexpected(invalid_type(expected));
    return {};
  }
  [[nodiscard]] Result<bool> read_bool(std::string_view expected) const {
    if (!cur_->is_boolean()) return std::unexpected(invalid_type(expected));
    return cur_->template get<bool>();
  }
  [[nodiscard]] Result<std::string> read_string(std::string_view expected) const {
    if (!cur_->is_string()) return std::unexpected(invalid_type(expected));
    return cur_->template get<std::string>();
  }
  [[nodiscard]] Result<Number> read_number(std::string_view expected) const {
    Number n{};
    // Unsigned must be tested first, because is_number_integer is true for unsigned values too.
    // Otherwise 18446744073709551615 would be read as a signed -1. A parsed 5 is Unsigned, -5
    // Signed and 5.0 Float.
    if (cur_->is_number_unsigned()) {
      n.type = Number::Type::Unsigned;
      n.u = cur_->template get<std::uint64_t>();
    } else if (cur_->is_number_integer()) {
      n.type = Number::Type::Signed;
      n.i = cur_->template get<std::int64_t>();
    } else if (cur_->is_number_float()) {
      n.type = Number::Type::Float;
      n.f = cur_->template get<double>();
    } else {
      return std::unexpected(invalid_type(expected));
    }
    return n;
  }
  // The value is not looked at.
  [[nodiscard]] Result<void> skip() const { return {}; }

  // Does not check the type: the caller must already know that the current value is an array. The
  // frame's iterator stays unused.
  [[nodiscard]] Result<void> begin_array() {
    frames_.push_back(Frame{cur_, {}, 0});
    return {};
  }
  [[nodiscard]] Result<bool> has_next_element() {
    Frame& f = frames_.back();
    if (f.index >= f.node->size()) return false;
    // `index` counts the elements already handed out, which end_record_array relies on.
    cur_ = &(*f.node)[f.index++];
    return true;
  }
  [[nodiscard]] Result<void> end_array() {
    // The node is read before the pop destroys its frame. An enclosing container keeps its own
    // position in its own frame, so it carries on from there.
    cur_ = frames_.back().node;
    frames_.pop_back();
    return {};
  }
  // A record in array form that has read all its positions: no element may remain.
  [[nodiscard]] Result<void> end_record_array() {
    // `f` dangles once end_array pops the frame, so the length and the verdict are taken first.
    // With 5 elements of which 3 were read, `extra` is true and the message names length 5.
    const Frame& f = frames_.back();
    std::size_t len = f.node->size();
    bool extra = f.index < len;
    if (auto r = end_array(); !r) return r;
    if (extra)
      return std::unexpected(
          Error{"invalid length " + std::to_string(len) + ", expected fewer elements in array"});
    return {};
  }

  // Needs an object as the current value, and does not check it. For an empty one begin equals
  // end, so the first request for a key gives none.
  [[nodiscard]] Result<void> begin_object() {
    frames_.push_back(Frame{cur_, cur_->begin(), 0});
    return {};
  }
  [[nodiscard]] Result<std::optional<std::string>> next_key() {
    auto key = next_key_view();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::optional<std::string>();
    return std::optional<std::string>(std::string(**key));
  }
  // The key stays in the parsed value, so the view lasts as long as it does.
  [[nodiscard]] Result<std::optional<std::string_view>> next_key_view() {
    Frame& f = frames_.back();
    if (f.it == f.node->end()) return std::optional<std::string_view>();
    // Key and value are both taken before the iterator steps on. The member's value becomes
    // current, ready for the next read; a caller that ignores it can ask for the next key at once,
    // as the position lives in the frame.
    std::string_view key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string_view>(key);
  }
  // Parsed keys are not text: they are always found through next_key_view.
  bool next_key_is(std::string_view) const { return false; }
  // Closing needs only the frame's node, so arrays and objects share it. Keys not yet visited are
  // no error.
  [[nodiscard]] Result<void> end_object() { return end_array(); }

  [[nodiscard]] Result<void> end() const { return {}; }

  const Json& current() const { return *cur_; }

 private:
  // One open container: `it` is the position in an object, `index` the position in an array.
  struct Frame {
    const Json* node;
    typename Json::const_iterator it;
    std::size_t index;
  };
  const Json* cur_;
  std::vector<Frame> frames_;
};

using ValueIn = BasicValueIn<nlohmann::json>;

}  // namespace tuckvault::json
