// One source of a job with several sources: its own settings and its kind.
//
// In JSON a source is one flat object: the kind's name under "kind" and the kind's fields stand
// beside the source's own keys, in any order. The reader therefore reads the own keys as they
// come and sets "kind" and every member named like a field of some kind aside; only once the
// object has closed (and `id` and `name` are known to be there) does it pick the kind and that
// kind's fields out of them, ignoring the fields of other kinds. Keys it does not know are
// skipped. Sources have no array form.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/record.hpp"

namespace tuckvault::settings {

// The kinds, in the order in which a kind may also be named by its position.
struct Folder {
  std::string path;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct DockerApp {
  std::string project;
  std::string working_dir;
  friend bool operator==(const DockerApp&, const DockerApp&) = default;
};
struct Postgres {
  std::string container;
  std::string database;
  std::string user;
  friend bool operator==(const Postgres&, const Postgres&) = default;
};
struct HomeAssistant {
  std::string url;
  friend bool operator==(const HomeAssistant&, const HomeAssistant&) = default;
};
struct SystemInfo {
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

using SourceKind = std::variant<Folder, DockerApp, Postgres, HomeAssistant, SystemInfo>;

inline constexpr std::array<std::string_view, std::variant_size_v<SourceKind>> kSourceKindNames{
    "folder", "docker_app", "postgres", "home_assistant", "system_info"};

struct Source {
  std::string id;
  std::string name;  // the folder inside the backup folder this source goes into
  SourceKind kind;
  std::uint32_t priority = 100;
  std::optional<std::uint32_t> at_most_every_days;
  std::optional<std::string> last_success;
  bool privileged = false;
  std::vector<std::string> exclusions;
  bool other_filesystems = false;

  friend bool operator==(const Source&, const Source&) = default;
};

std::string_view kind_name(const SourceKind& kind);

}  // namespace tuckvault::settings

namespace tuckvault::json {

template <>
struct Record<settings::Folder> {
  static constexpr std::string_view name = "Folder";
  static constexpr auto fields = std::tuple{field("path", &settings::Folder::path).required()};
};
template <>
struct Record<settings::DockerApp> {
  using D = settings::DockerApp;
  static constexpr std::string_view name = "DockerApp";
  static constexpr auto fields = std::tuple{field("project", &D::project).required(),
                                            field("working_dir", &D::working_dir).required()};
};
template <>
struct Record<settings::Postgres> {
  using P = settings::Postgres;
  static constexpr std::string_view name = "Postgres";
  static constexpr auto fields =
      std::tuple{field("container", &P::container).required(),
                 field("database", &P::database).required(), field("user", &P::user).required()};
};
template <>
struct Record<settings::HomeAssistant> {
  static constexpr std::string_view name = "HomeAssistant";
  static constexpr auto fields = std::tuple{field("url", &settings::HomeAssistant::url).required()};
};
template <>
struct Record<settings::SystemInfo> {
  static constexpr std::string_view name = "SystemInfo";
  static constexpr auto fields = std::tuple<>{};
};

// The source's own keys. Written in this order, with the kind after `name`.
template <>
struct Record<settings::Source> {
  using S = settings::Source;
  static constexpr std::string_view name = "Source";
  static constexpr auto fields = std::tuple{
      field("id", &S::id).required(),
      field("name", &S::name).required(),
      field("priority", &S::priority),
      field("at_most_every_days", &S::at_most_every_days),
      field("last_success", &S::last_success),
      field("privileged", &S::privileged),
      field("exclusions", &S::exclusions).if_not_empty(),
      field("other_filesystems", &S::other_filesystems),
  };
  static constexpr bool array_form = false;
};

template <>
struct Codec<settings::Source> {
  using Own = RecordCodec<settings::Source>;
  static inline const std::string expecting_text = Own::expecting();

  // A member set aside until the object has closed: "kind" or a field of some kind. Only a
  // scalar value can be of use there (the kind is a string or a number, a field a string), so a
  // list or an object is skipped and kept as an empty one, which still names what was found in
  // a refusal. That keeps reading flat however deep the value is nested.
  struct Aside {
    std::string key;
    nlohmann::json value;
  };

  template <class In>
  [[nodiscard]] static Result<nlohmann::json> set_aside(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
      case Kind::Null: {
        if (auto r = in.read_null("unit"); !r) return std::unexpected(r.error());
        return nlohmann::json(nullptr);
      }
      case Kind::Bool: {
        auto b = in.read_bool("a boolean");
        if (!b) return std::unexpected(b.error());
        return nlohmann::json(*b);
      }
      case Kind::String: {
        auto s = in.read_string("a string");
        if (!s) return std::unexpected(s.error());
        return nlohmann::json(std::move(*s));
      }
      case Kind::Number: {
        auto n = in.read_number("a number");
        if (!n) return std::unexpected(n.error());
        return n->type == Number::Type::Unsigned ? nlohmann::json(n->u)
               : n->type == Number::Type::Signed ? nlohmann::json(n->i)
                                                 : nlohmann::json(n->f);
      }
      case Kind::Array:
      case Kind::Object: {
        if (auto r = in.skip(); !r) return std::unexpected(r.error());
        return *kind == Kind::Array ? nlohmann::json::array() : nlohmann::json::object();
      }
    }
    return nlohmann::json();
  }

  // The kind's position in the variant list, from the value of "kind": its name, or the
  // position itself as a whole number.
  template <class In>
  [[nodiscard]] static Result<std::size_t> kind_index(In& in, const nlohmann::json& tag) {
    constexpr std::size_t n = settings::kSourceKindNames.size();
    if (tag.is_string()) {
      const auto& s = tag.get_ref<const std::string&>();
      for (std::size_t i = 0; i < n; ++i)
        if (settings::kSourceKindNames[i] == s) return i;
      return std::unexpected(in.fail(unknown_variant_of(s, settings::kSourceKindNames)));
    }
    if (tag.is_number_unsigned()) {
      auto v = tag.get<std::uint64_t>();
      if (v < n) return static_cast<std::size_t>(v);
      return std::unexpected(
          in.fail(invalid_value(found_unsigned(v), "variant index 0 <= i < " + std::to_string(n))));
    }
    return std::unexpected(in.fail(invalid_type(ValueIn(tag).found(), "variant identifier")));
  }

  // The kind's fields, by exact key among the set-aside members other than "kind".
  template <class K, class In>
  [[nodiscard]] static Result<K> read_kind(In& in, const std::vector<Aside>& aside) {
    using C = RecordCodec<K>;
    K out{};
    std::array<bool, C::N> seen{};
    for (const auto& a : aside) {
      if (a.key == "kind") continue;
      std::size_t i = C::index_of(a.key);
      if (i == C::N) continue;
      if (seen[i]) return std::unexpected(in.fail("duplicate field `" + a.key + "`"));
      seen[i] = true;
      ValueIn value(a.value);
      if (auto r = C::read_field(i, value, out); !r)
        return std::unexpected(in.fail(r.error().message));
    }
    for (std::size_t i = 0; i < C::N; ++i)
      if (!seen[i] && C::required_at(i))
        return std::unexpected(in.fail("missing field `" + std::string(C::key_at(i)) + "`"));
    return out;
  }

  // Whether a set-aside member can take part in reading the kind: "kind" itself or a field of
  // some kind. Any other member is skipped outright rather than kept.
  static bool names_kind_or_field(std::string_view key) {
    return key == "kind" || []<std::size_t... I>(std::string_view k, std::index_sequence<I...>) {
      return ((RecordCodec<std::variant_alternative_t<I, settings::SourceKind>>::index_of(k) <
               RecordCodec<std::variant_alternative_t<I, settings::SourceKind>>::N) ||
              ...);
    }
    (key, std::make_index_sequence<std::variant_size_v<settings::SourceKind>>{});
  }

  template <class In, std::size_t I>
  [[nodiscard]] static Result<settings::SourceKind> read_kind_as(In& in, const std::vector<Aside>& aside) {
    auto k = read_kind<std::variant_alternative_t<I, settings::SourceKind>>(in, aside);
    if (!k) return std::unexpected(k.error());
    return settings::SourceKind(std::in_place_index<I>, std::move(*k));
  }
  template <class In>
  [[nodiscard]] static Result<settings::SourceKind> read_kind_at(In& in, std::size_t index,
                                                   const std::vector<Aside>& aside) {
    using Fn = Result<settings::SourceKind> (*)(In&, const std::vector<Aside>&);
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Fn, sizeof...(I)>{&read_kind_as<In, I>...};
    }
    (std::make_index_sequence<std::variant_size_v<settings::SourceKind>>{});
    return table[index](in, aside);
  }

  template <class In>
  [[nodiscard]] static Result<settings::Source> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return std::unexpected(in.invalid_type(expecting_text));

    settings::Source out;
    std::array<bool, Own::N> seen{};
    std::vector<Aside> aside;
    if (auto r = in.begin_object(); !r) return std::unexpected(r.error());
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      std::size_t i = Own::index_of(**key);
      if (i == Own::N) {
        if (!names_kind_or_field(**key)) {
          if (auto r = in.skip(); !r) return std::unexpected(r.error());
          continue;
        }
        auto v = set_aside(in);
        if (!v) return std::unexpected(v.error());
        aside.push_back(Aside{std::move(**key), std::move(*v)});
        continue;
      }
      if (seen[i])
        return std::unexpected(in.fail("duplicate field `" + std::string(Own::key_at(i)) + "`"));
      seen[i] = true;
      if (auto r = Own::read_field(i, in, out); !r) return std::unexpected(r.error());
    }
    if (auto r = in.end_object(); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < Own::N; ++i)
      if (!seen[i] && Own::required_at(i))
        return std::unexpected(in.fail("missing field `" + std::string(Own::key_at(i)) + "`"));

    const nlohmann::json* tag = nullptr;
    for (const auto& a : aside) {
      if (a.key != "kind") continue;
      if (tag) return std::unexpected(in.fail("duplicate field `kind`"));
      tag = &a.value;
    }
    if (!tag) return std::unexpected(in.fail("missing field `kind`"));
    auto index = kind_index(in, *tag);
    if (!index) return std::unexpected(index.error());
    auto k = read_kind_at(in, *index, aside);
    if (!k) return std::unexpected(k.error());
    out.kind = std::move(*k);
    return out;
  }

  template <class R, std::size_t... I>
  static void write_members(Writer& w, const R& v, std::index_sequence<I...>) {
    (RecordCodec<R>::template write_one<I>(w, v), ...);
  }

  static void write(Writer& w, const settings::Source& v) {
    w.begin_object();
    write_members(w, v, std::index_sequence<0, 1>{});
    w.key("kind");
    w.string(settings::kind_name(v.kind));
    std::visit(
        [&](const auto& k) {
          using K = std::remove_cvref_t<decltype(k)>;
          write_members(w, k, std::make_index_sequence<RecordCodec<K>::N>{});
        },
        v.kind);
    write_members(w, v, std::index_sequence<2, 3, 4, 5, 6, 7>{});
    w.end_object();
  }
};

}  // namespace tuckvault::json
