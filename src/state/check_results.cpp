/*
 * Turns check results into JSON text and back, and decides which results count as problems. A
 * Verdict is read in two steps: its codec finds the "kind" tag, then verdict_from_members picks
 * the variant and own_keys reads the remaining members through that variant's table. Writing puts
 * "kind" first and the variant's keys after it in the same object. The variant, VerdictKind and
 * its table of words must keep one order.
 */
#include "state/check_results.hpp"

#include <algorithm>

namespace tuckvault::state {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Reads variant T's own keys from the members beside "kind". A repeated member counts only when
// T knows it: keys a variant does not know are skipped however often they occur.
template <class T>
std::expected<Verdict, std::string> own_keys(const nlohmann::ordered_json& members,
                                             const std::vector<std::string>& repeated) {
  using Table = json::RecordCodec<T>;
  // index_of gives N for a key the table does not have, so only a repeated key that T would read
  // is an error.
  for (const std::string& key : repeated)
    if (Table::index_of(key) != Table::N) return std::unexpected("duplicate field `" + key + "`");
  json::BasicValueIn<nlohmann::ordered_json> in(members);
  auto v = Table::read_object(in);
  if (!v) return std::unexpected(std::move(v.error().message));
  return Verdict(std::move(*v));
}

// Writes T's own keys into the object the caller has opened.
template <class T>
void write_own_keys(json::Writer& w, const T& v) {
  using Table = json::RecordCodec<T>;
  // The comma fold runs from left to right, so the keys come out in the order of T's table.
  [&]<std::size_t... I>(std::index_sequence<I...>) { (Table::template write_one<I>(w, v), ...); }
  (std::make_index_sequence<Table::N>{});
}

}  // namespace

std::expected<Verdict, std::string> verdict_from_members(VerdictKind kind,
                                                         const nlohmann::ordered_json& members,
                                                         const std::vector<std::string>& repeated) {
  switch (kind) {
    // The first three kinds carry no data, so extra or repeated members beside their tag are
    // ignored.
    case VerdictKind::matched_source:
      return verdict::MatchedSource{};
    case VerdictKind::opened_and_complete:
      return verdict::OpenedAndComplete{};
    case VerdictKind::copied_back:
      return verdict::CopiedBack{};
    case VerdictKind::differed:
      return own_keys<verdict::Differed>(members, repeated);
    case VerdictKind::failed:
      return own_keys<verdict::Failed>(members, repeated);
    case VerdictKind::unchecked:
      return own_keys<verdict::Unchecked>(members, repeated);
  }
  return std::unexpected(std::string("missing field `kind`"));
}

void serialize_proof(const Proof& proof, std::string& out) { out += json::write_compact(proof); }

void serialize_verification_result(const VerificationResult& result, std::string& out) {
  out += json::write_compact(result);
}

json::Result<Proof> deserialize_proof(std::string_view text) {
  return json::read_text<Proof>(text);
}

json::Result<VerificationResult> deserialize_verification_result(std::string_view text) {
  return json::read_text<VerificationResult>(text);
}

bool found_a_problem(const VerificationResult& result) {
  // An absent unrestorable_points means the version store was not looked at, and an empty list
  // means nothing was found wrong; neither is a problem.
  return result.mismatched > 0 || result.missing > 0 || result.encryption_key_problem.has_value() ||
         (result.unrestorable_points && !result.unrestorable_points->empty());
}

bool is_a_problem(const Verdict& verdict) {
  return std::holds_alternative<verdict::Differed>(verdict) ||
         std::holds_alternative<verdict::Failed>(verdict);
}

bool found_a_problem(const Proof& proof) {
  const bool bad_verdict = std::any_of(proof.tried.begin(), proof.tried.end(),
                                       [](const Tried& t) { return is_a_problem(t.verdict); });
  // scratch_cleaned starts as false, so a Proof that never had it set counts as a problem even
  // with nothing tried.
  return bad_verdict || !proof.scratch_cleaned;
}

}  // namespace tuckvault::state

namespace tuckvault::json {

void Codec<state::Verdict>::write(Writer& w, const state::Verdict& v) {
  using namespace state;
  w.begin_object();
  w.key("kind");
  // The word is found by the variant's index: Differed is alternative 3 and values[3] is
  // "differed". Reordering only one of the two would write the wrong word.
  w.string(Variants<state::VerdictKind>::values[v.index()].first);
  // The generic lambda takes whatever the three exact ones do not. A new variant with keys needs
  // its own line, or only its "kind" is written.
  std::visit(Overloaded{
                 [&](const verdict::Differed& d) { write_own_keys(w, d); },
                 [&](const verdict::Failed& f) { write_own_keys(w, f); },
                 [&](const verdict::Unchecked& u) { write_own_keys(w, u); },
                 [](const auto&) {},  // the first three have no keys of their own
             },
             v);
  w.end_object();
}

}  // namespace tuckvault::json
