// The record JSON layer: every JSON record of the program is described once, by a table of its
// fields, and that table drives both its reader and its writer.
//
//   struct Schedule { bool enabled = false; ScheduleType type = ScheduleType::Daily; ... };
//   template <> struct json::Record<Schedule> {
//     static constexpr std::string_view name = "Schedule";
//     static constexpr auto fields = std::tuple{
//         json::field("enabled", &Schedule::enabled).required(),
//         json::field("scheduleType", &Schedule::type).required().or_key("schedule_type"),
//         json::field("dayOfMonth", &Schedule::day_of_month),       // optional<>: null = absent
//         json::field<BlankAsNone>("destination_path", &Job::destination_path),  // own codec
//         json::field("sources", &Job::sources).if_not_empty(),     // left out when empty
//         json::field("destination_uuid", &Job::uuid).if_present(), // left out when absent
//         json::field("recheck", &Entry::recheck).if_present(),     // a bool: left out when false
//     };
//     static constexpr bool array_form = true;  // optional; false refuses the array form
//     static constexpr std::size_t array_required = 5;  // optional; see below
//   };
//
// A field missing on reading keeps the value of a default-constructed record, so the record's
// default member initialisers are its defaults; `required()` fields must be present instead.
// Reading follows the program's JSON rules: keys compared exactly; unknown keys skipped (their
// value must still be well-formed); a key given twice refuses the record ("duplicate field `k`");
// the first missing required key in table order is reported ("missing field `k`"); null only
// where the field is optional; the array form takes the values in table order, its leading
// required positions first ("invalid length n, expected struct X with N elements"). A record
// whose array form must hold more positions than its required fields (optional values that
// still take a place) names that count in `array_required`.
//
// The same codecs read JSON text (TextIn, with positions) and parsed values (ValueIn, keys in
// byte order, no positions). Unit enumerations are read and written through json::Variants<E>.
#pragma once

#include <array>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json/error.hpp"
#include "util/json/text_in.hpp"
#include "util/json/value_in.hpp"
#include "util/json/writer.hpp"

namespace tuckvault::json {

// Specialise for each record type (see above).
template <class R>
struct Record;

// Specialise for each unit enumeration:
//   template <> struct json::Variants<Mode> {
//     static constexpr std::array<std::pair<std::string_view, Mode>, 3> values{{...}};
//   };
template <class E>
struct Variants;

template <class T, class Enable = void>
struct Codec;

// ---- scalars -------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  template <class In>
  [[nodiscard]] static Result<bool> read(In& in) {
    return in.read_bool(expecting);
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  [[nodiscard]] static Result<std::string> read(In& in) {
    return in.read_string(expecting);
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expecting = integer_name<T>();
  template <class In>
  [[nodiscard]] static Result<T> read(In& in) {
    auto n = in.read_number(expecting);
    if (!n) return std::unexpected(n.error());
    using L = std::numeric_limits<T>;
    switch (n->type) {
      case Number::Type::Unsigned:
        if (n->u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n->u);
        break;
      case Number::Type::Signed:
        if (n->i >= 0 ? static_cast<std::uint64_t>(n->i) <= static_cast<std::uint64_t>(L::max())
                      : L::is_signed && n->i >= static_cast<std::int64_t>(L::min()))
          return static_cast<T>(n->i);
        break;
      case Number::Type::Float:
        return std::unexpected(in.fail(invalid_type(n->found(), expecting)));
    }
    return std::unexpected(in.fail(invalid_value(n->found(), expecting)));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.number(static_cast<std::int64_t>(v));
    else
      w.number(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  template <class In>
  [[nodiscard]] static Result<double> read(In& in) {
    auto n = in.read_number(expecting);
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
      case Number::Type::Unsigned: return static_cast<double>(n->u);
      case Number::Type::Signed: return static_cast<double>(n->i);
      case Number::Type::Float: return n->f;
    }
    return 0.0;
  }
  static void write(Writer& w, double v) { w.number(v); }
};

// ---- containers ----------------------------------------------------------------------------

// The expecting text of the value inside; a record codec builds its own at run time, and an
// optional is never refused for being null, so any text serves there.
template <class T>
constexpr std::string_view optional_expecting() {
  if constexpr (std::is_convertible_v<decltype(Codec<T>::expecting), std::string_view>)
    return Codec<T>::expecting;
  else
    return "option";
}

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = optional_expecting<T>();
  template <class In>
  [[nodiscard]] static Result<std::optional<T>> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
      if (auto r = in.read_null(expecting); !r) return std::unexpected(r.error());
      return std::optional<T>();
    }
    auto v = Codec<T>::read(in);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  template <class In>
  [[nodiscard]] static Result<std::vector<T>> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Array) return std::unexpected(in.invalid_type(expecting));
    if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
    std::vector<T> out;
    for (;;) {
      auto more = in.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto v = Codec<T>::read(in);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    if (auto r = in.end_array(); !r) return std::unexpected(r.error());
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    const std::size_t start = w.size();
    std::size_t done = 0;
    for (const auto& e : v) {
      Codec<T>::write(w, e);
      if (++done == Writer::kSampleRun) w.reserve_like(start, done, v.size());
    }
    w.end_array();
  }
};

// Maps from text keys are written in ascending byte order of the keys; a key given twice keeps
// its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";
  // Reads the object member by member, handing each key and value to `take(std::string&&, T&&)`
  // in the order the text gives them, a key given twice as often as it comes. The map is built
  // this way, so the two readings refuse the same texts with the same errors.
  template <class In, class Take>
  [[nodiscard]] static Result<void> read_each(In& in, Take&& take) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return std::unexpected(in.invalid_type(expecting));
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    for (;;) {
      auto key = in.next_key_view();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::string k(**key);  // the view does not outlast reading the value
      auto v = Codec<T>::read(in);
      if (!v) return std::unexpected(v.error());
      take(std::move(k), std::move(*v));
    }
    return in.end_object();
  }
  template <class In>
  [[nodiscard]] static Result<std::map<std::string, T>> read(In& in) {
    std::map<std::string, T> out;
    auto r = read_each(in, [&out](std::string&& k, T&& v) {
      // Our writer puts keys in ascending order, so a key nearly always goes after the last one:
      // hinted there, it lands without a search.
      const std::size_t before = out.size();
      auto at = out.try_emplace(out.end(), std::move(k), std::move(v));
      if (out.size() == before) at->second = std::move(v);
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    const std::size_t start = w.size();
    std::size_t done = 0;
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
      if (++done == Writer::kSampleRun) w.reserve_like(start, done, v.size());
    }
    w.end_object();
  }
};

// Any JSON value, kept whole with its keys in document order (records that keep what a newer
// build wrote, and fields that are read in a second pass).
template <>
struct Codec<nlohmann::ordered_json> {
  static constexpr std::string_view expecting = "any valid JSON value";
  template <class In>
  [[nodiscard]] static Result<nlohmann::ordered_json> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case Kind::Null: {
        if (auto r = in.read_null(expecting); !r) return std::unexpected(r.error());
        return nlohmann::ordered_json(nullptr);
      }
      case Kind::Bool: {
        auto b = in.read_bool(expecting);
        if (!b) return std::unexpected(b.error());
        return nlohmann::ordered_json(*b);
      }
      case Kind::String: {
        auto s = in.read_string(expecting);
        if (!s) return std::unexpected(s.error());
        return nlohmann::ordered_json(std::move(*s));
      }
      case Kind::Number: {
        auto n = in.read_number(expecting);
        if (!n) return std::unexpected(n.error());
        return n->type == Number::Type::Unsigned ? nlohmann::ordered_json(n->u)
               : n->type == Number::Type::Signed ? nlohmann::ordered_json(n->i)
                                                 : nlohmann::ordered_json(n->f);
      }
      case Kind::Array: {
        if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
        auto out = nlohmann::ordered_json::array();
        for (;;) {
          auto more = in.has_next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto v = read(in);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        if (auto r = in.end_array(); !r) return std::unexpected(r.error());
        return out;
      }
      case Kind::Object: {
        if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
        auto out = nlohmann::ordered_json::object();
        for (;;) {
          auto key = in.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          auto v = read(in);
          if (!v) return v;
          out[**key] = std::move(*v);
        }
        if (auto r = in.end_object(); !r) return std::unexpected(r.error());
        return out;
      }
    }
    return nlohmann::ordered_json();
  }
  static void write(Writer& w, const nlohmann::ordered_json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        w.begin_object();
        for (const auto& [k, e] : v.items()) {
          w.key(k);
          write(w, e);
        }
        w.end_object();
        break;
      case nlohmann::json::value_t::array:
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
        break;
      case nlohmann::json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::boolean: w.boolean(v.get<bool>()); break;
      case nlohmann::json::value_t::number_unsigned: w.number(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_integer: w.number(v.get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_float: w.number(v.get<double>()); break;
      default: w.null(); break;
    }
  }
};

// ---- unit enumerations ---------------------------------------------------------------------

// Written as the string of the name; read from that string, or from an object whose one key is
// the name and whose value is null.
template <class E>
concept UnitEnum = std::is_enum_v<E> && requires { Variants<E>::values; };

template <UnitEnum E>
struct Codec<E> {
  static constexpr std::string_view expecting = "string or map";

  static std::string unknown(std::string_view name) {
    std::array<std::string_view, Variants<E>::values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Variants<E>::values[i].first;
    return unknown_variant_of(name, names);
  }
  static std::optional<E> lookup(std::string_view name) {
    for (const auto& [n, v] : Variants<E>::values)
      if (n == name) return v;
    return std::nullopt;
  }
  static std::string_view name_of(E v) {
    for (const auto& [n, e] : Variants<E>::values)
      if (e == v) return n;
    return {};
  }

  template <class In>
  [[nodiscard]] static Result<E> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::String) {
      auto s = in.read_string("variant identifier");
      if (!s) return std::unexpected(s.error());
      if (auto v = lookup(*s)) return *v;
      return std::unexpected(in.fail(unknown(*s)));
    }
    if (*kind != Kind::Object) {
      if constexpr (In::kSortedKeys) return std::unexpected(in.invalid_type(expecting));
      return std::unexpected(in.fail("expected value"));
    }
    if constexpr (In::kSortedKeys) {
      if (in.current().size() != 1)
        return std::unexpected(in.fail(invalid_value("map", "map with a single key")));
    }
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return std::unexpected(in.fail("expected value"));
    auto v = lookup(**key);
    if (!v) return std::unexpected(in.fail(unknown(**key)));
    if (auto r = in.read_null("unit"); !r) return std::unexpected(r.error());
    if constexpr (In::kSortedKeys) {
      if (auto r = in.end_object(); !r) return std::unexpected(r.error());
    } else {
      // The object must close right after the one member.
      auto next = in.next_key();
      if (!next) return std::unexpected(next.error());
      if (*next) return std::unexpected(in.fail("expected value"));
      if (auto r = in.end_object(); !r) return std::unexpected(r.error());
    }
    return *v;
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
};

// ---- records -------------------------------------------------------------------------------

enum class Write { Always, IfPresent, IfNotEmpty };

template <class R, class T, class C>
struct Field {
  using record = R;
  using value_type = T;
  using codec = C;
  std::string_view key;
  T R::*member;
  bool is_required = false;
  Write write = Write::Always;
  std::string_view alias{};

  constexpr Field required() const {
    Field f = *this;
    f.is_required = true;
    return f;
  }
  constexpr Field if_present() const {
    Field f = *this;
    f.write = Write::IfPresent;
    return f;
  }
  constexpr Field if_not_empty() const {
    Field f = *this;
    f.write = Write::IfNotEmpty;
    return f;
  }
  // A second key name read as this field (a former spelling); never written.
  constexpr Field or_key(std::string_view a) const {
    Field f = *this;
    f.alias = a;
    return f;
  }
};

template <class C = void, class R, class T>
constexpr auto field(std::string_view key, T R::*member) {
  using Cod = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  return Field<R, T, Cod>{key, member};
}

template <class R>
concept Described = requires { Record<R>::fields; Record<R>::name; };

template <class R>
struct RecordCodec {
  using D = Record<R>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;

  static constexpr bool array_form() {
    if constexpr (requires { D::array_form; })
      return D::array_form;
    else
      return true;
  }
  static std::string expecting() { return "struct " + std::string(D::name); }
  static constexpr std::size_t array_required() {
    if constexpr (requires { D::array_required; })
      return D::array_required;
    else
      return 0;
  }

  template <std::size_t I>
  static constexpr const auto& nth() {
    return std::get<I>(D::fields);
  }

  // True when no key or former spelling names two fields: a key that matches a field's key then
  // names that field, whichever is tried first.
  static constexpr bool keys_distinct() {
    constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, 2 * N>{nth<I>().key..., nth<I>().alias...};
    }(std::make_index_sequence<N>{});
    for (std::size_t a = 0; a < names.size(); ++a)
      for (std::size_t b = a + 1; b < names.size(); ++b)
        if (!names[a].empty() && names[a] == names[b]) return false;
    return true;
  }

  // Which field a key names, or N.
  static std::size_t index_of(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t found = N;
      ((found == N && (nth<I>().key == key || (!nth<I>().alias.empty() && nth<I>().alias == key))
            ? (found = I, 0)
            : 0),
       ...);
      return found;
    }(std::make_index_sequence<N>{});
  }
  // The keys as they are written, quoted and escaped, made once for all records of the type.
  static const std::array<std::string, N>& quoted_keys() {
    static const std::array<std::string, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
      auto quoted = [](std::string_view key) {
        std::string s;
        append_escaped(s, key);
        return s;
      };
      return std::array<std::string, N>{quoted(nth<I>().key)...};
    }(std::make_index_sequence<N>{});
    return keys;
  }
  static std::string_view key_at(std::size_t i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::string_view k;
      ((i == I ? (k = nth<I>().key, 0) : 0), ...);
      return k;
    }(std::make_index_sequence<N>{});
  }
  static bool required_at(std::size_t i) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      ((i == I ? (r = nth<I>().is_required, 0) : 0), ...);
      return r;
    }(std::make_index_sequence<N>{});
  }

  template <class In, std::size_t I>
  [[nodiscard]] static Result<void> read_one(In& in, R& out) {
    const auto& f = nth<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    auto v = F::codec::read(in);
    if (!v) return std::unexpected(v.error());
    out.*(f.member) = std::move(*v);
    return {};
  }
  // Tests on the index rather than a table of function pointers, so that each field's reading
  // is inlined here.
  template <class In, std::size_t I = 0>
  [[nodiscard]] static Result<void> read_field(std::size_t i, In& in, R& out) {
    if constexpr (I < N) {
      if (i == I) return read_one<In, I>(in, out);
      return read_field<In, I + 1>(i, in, out);
    } else {
      return {};
    }
  }

  static std::string length_message(std::size_t n) {
    return "invalid length " + std::to_string(n) + ", expected " + expecting() + " with " +
           std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  template <class In>
  [[nodiscard]] static Result<R> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Object) return read_object(in);
    if (*kind == Kind::Array && array_form()) return read_array(in);
    return std::unexpected(in.invalid_type(expecting()));
  }

  template <class In>
  [[nodiscard]] static Result<R> read_object(In& in) {
    R out{};
    std::array<bool, N> seen{};
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    constexpr bool distinct = keys_distinct();
    const auto& quoted = quoted_keys();
    std::size_t likely = 0;  // keys mostly come in table order, as they are written
    if constexpr (distinct) {
      auto in_order = read_in_order(in, out, seen, quoted);
      if (!in_order) return std::unexpected(in_order.error());
      likely = *in_order;
    }
    for (;;) {
      std::size_t i;
      if (distinct && likely < N && in.next_key_is(quoted[likely])) {
        i = likely;
      } else {
        auto key = in.next_key_view();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        i = index_of(**key);
      }
      if (i == N) {
        if (auto r = in.skip(); !r) return std::unexpected(r.error());
        continue;
      }
      if (seen[i])
        return std::unexpected(in.fail("duplicate field `" + std::string(key_at(i)) + "`"));
      seen[i] = true;
      likely = i + 1;
      if (auto r = read_field(i, in, out); !r) return std::unexpected(r.error());
    }
    if (auto r = in.end_object(); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && required_at(i))
        return std::unexpected(in.fail("missing field `" + std::string(key_at(i)) + "`"));
    return out;
  }

  // Reads field I and those after it while the text gives their keys in table order, exactly as
  // written; says at which field it stopped.
  template <class In, std::size_t I = 0>
  [[nodiscard]] static Result<std::size_t> read_in_order(In& in, R& out, std::array<bool, N>& seen,
                                           const std::array<std::string, N>& quoted) {
    if constexpr (I == N) {
      return N;
    } else {
      if (!in.next_key_is(quoted[I])) return I;
      seen[I] = true;
      if (auto r = read_one<In, I>(in, out); !r) return std::unexpected(r.error());
      return read_in_order<In, I + 1>(in, out, seen, quoted);
    }
  }

  template <class In>
  [[nodiscard]] static Result<R> read_array(In& in) {
    R out{};
    if (auto r = in.begin_array(); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < N; ++i) {
      auto more = in.has_next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (auto r = in.end_array(); !r) return std::unexpected(r.error());
        if (required_at(i) || i < array_required())
          return std::unexpected(in.fail(length_message(i)));
        return out;
      }
      if (auto r = read_field(i, in, out); !r) return std::unexpected(r.error());
    }
    if (auto r = in.end_record_array(); !r) return std::unexpected(r.error());
    return out;
  }

  template <std::size_t I>
  static void write_one(Writer& w, const R& v) {
    const auto& f = nth<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& x = v.*(f.member);
    if constexpr (requires { x.has_value(); }) {
      if (f.write == Write::IfPresent && !x.has_value()) return;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, bool>) {
      if (f.write == Write::IfPresent && !x) return;
    }
    if constexpr (requires { x.empty(); }) {
      if (f.write == Write::IfNotEmpty && x.empty()) return;
    }
    w.quoted_key(quoted_keys()[I]);
    F::codec::write(w, x);
  }
  static void write(Writer& w, const R& v) {
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_one<I>(w, v), ...);
    }(std::make_index_sequence<N>{});
    w.end_object();
  }
};

template <Described R>
struct Codec<R> : RecordCodec<R> {
  static inline const std::string expecting_text = RecordCodec<R>::expecting();
};

// ---- entry points --------------------------------------------------------------------------

// Reads a whole document: the value, then nothing but white space.
template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> read_text(std::string_view text) {
  TextIn in(text);
  auto v = C::read(in);
  if (!v) return v;
  if (auto r = in.end(); !r) return std::unexpected(r.error());
  return v;
}

// Reads a whole document that is an object from text keys to T, as read_text of the map does and
// with the same errors, handing each member to `take(std::string&&, T&&)` as it is read instead
// of keeping it.
template <class T, class Take>
[[nodiscard]] Result<void> read_text_each(std::string_view text, Take&& take) {
  TextIn in(text);
  if (auto r = Codec<std::map<std::string, T>>::read_each(in, take); !r) return r;
  return in.end();
}

// Reads a value that was parsed already (a command argument).
template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> read_value(const nlohmann::json& value) {
  ValueIn in(value);
  return C::read(in);
}

template <class T, class C = Codec<T>>
std::string write_compact(const T& v) {
  Writer w(false);
  C::write(w, v);
  return w.take();
}

template <class T, class C = Codec<T>>
std::string write_pretty(const T& v) {
  Writer w(true);
  C::write(w, v);
  return w.take();
}

}  // namespace tuckvault::json
