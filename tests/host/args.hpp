// How an op reads its arguments. Each op declares a small struct of its arguments, right beside
// it, whose `fields` table is made of json::field entries, as every other record of the program:
//
//   struct LoadArgs {
//     std::string path;
//     std::optional<std::string> note;   // null or absent: none
//     std::uint64_t repeat = 1;          // absent: the member's default
//     static constexpr auto fields = std::tuple{tjson::field("path", &LoadArgs::path).required(),
//                                               tjson::field("note", &LoadArgs::note),
//                                               tjson::field("repeat", &LoadArgs::repeat)};
//   };
//   TUCKVAULT_HOST_OP("load", [](const LoadArgs& a) -> Reply { ... });
//
// The registry reads the request's arguments into the struct before the op runs; a missing or
// mistyped argument is the op's "err" reply, and the op never starts. Values are read by the
// record layer's value reader, so a job or a history record given as an argument is read by its
// own table, exactly as the command bridge reads it. Unknown arguments are ignored.
#pragma once

#include <openssl/crypto.h>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/filecrypt.hpp"
#include "crypto/hex.hpp"
#include "crypto/secret.hpp"
#include "util/json/record.hpp"
#include "util/secret_text.hpp"

// An args struct carries its table itself, so that it can live in an op file's unnamed namespace
// beside its op.
template <class A>
requires requires { A::fields; }
struct tuckvault::json::Record<A> {
  static constexpr std::string_view name = "arguments";
  static constexpr const auto& fields = A::fields;
};

namespace tuckvault::host {

// The arguments of an op that takes none.
struct NoArgs {
  static constexpr std::tuple<> fields{};
};

namespace detail {

template <class A, class F>
bool read_one_arg(std::string_view op, const nlohmann::json& args, const F& f, A& out,
                  std::string& problem) {
  auto it = args.find(f.key);
  if (it == args.end() && !f.alias.empty()) it = args.find(f.alias);
  if (it == args.end()) {
    if (!f.is_required) return true;
    problem = "argument `" + std::string(f.key) + "` of op `" + std::string(op) + "` is missing";
    return false;
  }
  json::ValueIn in(*it);
  auto value = F::codec::read(in);
  if (!value) {
    problem = "argument `" + std::string(f.key) + "` of op `" + std::string(op) +
              "`: " + value.error().message;
    return false;
  }
  out.*(f.member) = std::move(*value);
  return true;
}

}  // namespace detail

// Reads the arguments of `op` into A by A's table, in table order: the first missing required
// argument, or the first that does not read, is the sentence. Absent "args" (null) is {}.
template <class A>
std::expected<A, std::string> read_args(std::string_view op, const nlohmann::json& args) {
  static const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& object = args.is_null() ? none : args;
  if (!object.is_object())
    return std::unexpected("the arguments of op `" + std::string(op) + "` must be an object");
  A out{};
  std::string problem;
  const bool ok = std::apply(
      [&](const auto&... f) { return (detail::read_one_arg(op, object, f, out, problem) && ...); },
      json::Record<A>::fields);
  if (!ok) return std::unexpected(std::move(problem));
  return out;
}

// ---- codecs of the values the host's arguments carry ---------------------------------------
// They read only (the host never writes its arguments back) and only parsed values.

// null means absent, otherwise C reads the value.
template <class C>
struct OrNull {
  static constexpr std::string_view expecting = C::expecting;
  template <class In>
  static auto read(In& in)
      -> json::Result<std::optional<typename decltype(C::read(in))::value_type>> {
    using T = typename decltype(C::read(in))::value_type;
    if (in.current().is_null()) return std::optional<T>();
    auto v = C::read(in);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
};

// A key as 64 hex characters.
struct HexKey {
  static constexpr std::string_view expecting = "a key of 64 hex characters";
  template <class In>
  static json::Result<crypto::Key32> read(In& in) {
    auto text = in.read_string(expecting);
    if (!text) return std::unexpected(text.error());
    auto key = crypto::Key32::from_hex(*text);
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) return std::unexpected(in.fail(key.error().text()));
    return std::move(*key);
  }
};
using OptionalHexKey = OrNull<HexKey>;

// A key id as 32 hex digits.
struct HexKeyId {
  static constexpr std::string_view expecting = "a key id of 32 hex digits";
  template <class In>
  static json::Result<crypto::KeyId> read(In& in) {
    auto text = in.read_string(expecting);
    if (!text) return std::unexpected(text.error());
    crypto::KeyId id{};
    if (auto ok = crypto::decode_hex_into(*text, id); !ok)
      return std::unexpected(in.fail(ok.error().text()));
    return id;
  }
};

// Bytes as hex digits, two a byte.
struct HexBytes {
  static constexpr std::string_view expecting = "hex digits";
  template <class In>
  static json::Result<std::vector<std::uint8_t>> read(In& in) {
    auto text = in.read_string(expecting);
    if (!text) return std::unexpected(text.error());
    auto bytes = crypto::decode_hex_exact(*text, text->size() / 2);
    if (!bytes) return std::unexpected(in.fail(bytes.error().text()));
    return std::move(*bytes);
  }
};

// A passphrase, recovery words or a secret, taken into wiping memory.
struct Secret {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  static json::Result<util::SecretText> read(In& in) {
    auto text = in.read_string(expecting);
    if (!text) return std::unexpected(text.error());
    util::SecretText secret(*text);
    OPENSSL_cleanse(text->data(), text->size());
    return secret;
  }
};

// A time as seconds since 1970, fractions allowed.
struct Seconds {
  static constexpr std::string_view expecting = "seconds since 1970";
  template <class In>
  static json::Result<std::chrono::system_clock::time_point> read(In& in) {
    auto s = json::Codec<double>::read(in);
    if (!s) return std::unexpected(s.error());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(*s)));
  }
};

// Any JSON value, kept as given, for an op that reads it in a second step.
struct AnyValue {
  static constexpr std::string_view expecting = "any value";
  template <class In>
  static json::Result<nlohmann::json> read(In& in) {
    return in.current();
  }
};

// The pointer to an optional key, as the core takes it.
inline const crypto::Key32* key_or_null(const std::optional<crypto::Key32>& key) {
  return key ? &*key : nullptr;
}

}  // namespace tuckvault::host
