// The test host's op registry. Each area of the core registers its ops in a file of its own
// (tests/host/ops_<area>.cpp) with TUCKVAULT_HOST_OP, so areas never edit a shared list. An op
// takes the struct of its arguments (args.hpp), which the registry reads before calling it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "args.hpp"

namespace tuckvault::host {

// An op's reply: JSON text for "ok" (kept as text so that records keep their own key order),
// or the sentence for "err".
using Reply = std::expected<std::string, std::string>;
using Op = std::function<Reply(const nlohmann::json& args)>;

std::map<std::string, Op, std::less<>>& registry();

namespace detail {
// The arguments struct an op takes: the one parameter of a function or of a lambda's call.
template <class F>
struct op_args;
template <class R, class A>
struct op_args<R (*)(A)> {
  using type = std::remove_cvref_t<A>;
};
template <class C, class R, class A>
struct op_args<R (C::*)(A) const> {
  using type = std::remove_cvref_t<A>;
};
template <class F>
  requires requires { &F::operator(); }
struct op_args<F> : op_args<decltype(&F::operator())> {};
}  // namespace detail

struct Registrar {
  template <class F>
  Registrar(std::string_view name, F fn) {
    using A = typename detail::op_args<std::decay_t<F>>::type;
    registry().emplace(std::string(name),
                       [op = std::string(name), fn = std::move(fn)](const nlohmann::json& args) {
                         auto read = read_args<A>(op, args);
                         if (!read) return Reply(std::unexpected(std::move(read.error())));
                         return Reply(fn(std::move(*read)));
                       });
  }
};

// Writes one event line: {"event":NAME,"payload":PAYLOAD_TEXT}. Thread-safe; lines keep the
// order in which they were emitted.
void emit_event(std::string_view name, std::string_view payload_json);

// Runs `work` on the host's main thread once the reply line of the op now running has been
// written. For ops on that thread only.
void after_this_reply(std::function<void()> work);

// JSON text of a plain value, for ops whose reply has no fixed key order.
inline std::string json_text(const nlohmann::json& value) { return value.dump(); }

// Answers one request line, {"id":…,"op":…,"args":{…}}, with its reply line (without the line
// break): the op's result, or "unknown op NAME", or "bad request: …" for a line that is not a
// request.
std::string answer_request(const std::string& line);

}  // namespace tuckvault::host

#define TUCKVAULT_HOST_CAT2(a, b) a##b
#define TUCKVAULT_HOST_CAT(a, b) TUCKVAULT_HOST_CAT2(a, b)
#define TUCKVAULT_HOST_OP(name, fn) \
  static const ::tuckvault::host::Registrar TUCKVAULT_HOST_CAT(host_op_, __LINE__)(name, fn)
