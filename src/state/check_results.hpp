// The results of checks, as they rest in "checks.json" (pretty) and travel in replies (compact):
// VerificationResult for a full or rolling checksum check, Proof for a check by restoring
// samples with its Tried files, Verdicts and Gaps, and the Cursor a rolling pass leaves behind.
//
// Each record is described once, by its json::Record table below, which drives its reader and
// both writers. Verdict is the one record that is not a table: it is an object tagged by "kind",
// and the tag may stand anywhere among its keys, so its codec reads the object whole first and
// the variant's own keys afterwards.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json/record.hpp"
#include "util/json/tagged.hpp"

namespace tuckvault::state {

// The outcome of a full or rolling checksum check.
struct VerificationResult {
  std::uint64_t total = 0;        // recorded files taken up (the share, for a rolling check)
  std::uint64_t verified_ok = 0;  // recomputed hash equalled the recorded one
  std::uint64_t mismatched = 0;
  std::uint64_t missing = 0;
  std::uint64_t skipped = 0;        // no recorded hash to compare with
  std::uint64_t not_checkable = 0;  // a recorded name that cannot be opened safely
  std::vector<std::string> mismatched_files;
  std::vector<std::string> missing_files;
  std::uint64_t duration_secs = 0;
  // One sentence when sealed files cannot be opened with the backup folder's key.
  std::optional<std::string> encryption_key_problem;
  // The full check only, which also reads the version store: how many points in time of the job
  // the folder keeps, and the snapshot file names of those that cannot be restored whole (a
  // file's blob missing, or not of its size and hash), newest first.
  std::optional<std::uint64_t> points_in_time;
  std::optional<std::vector<std::string>> unrestorable_points;

  bool operator==(const VerificationResult&) const = default;
};

// The kinds of file a check by restoring tries to cover, in their declaration order.
enum class Stratum {
  never_checksummed,
  oldest,
  largest,
  no_extension,
  stored_name_differs,
};

// What trying one file showed. The alternatives stand in the order of their kind words.
namespace verdict {
struct MatchedSource {
  bool operator==(const MatchedSource&) const = default;
};
struct OpenedAndComplete {
  bool operator==(const OpenedAndComplete&) const = default;
};
struct CopiedBack {
  bool operator==(const CopiedBack&) const = default;
};
struct Differed {
  std::string source_hash;    // BLAKE3 of the source file on this computer
  std::string restored_hash;  // BLAKE3 of the restored copy
  bool operator==(const Differed&) const = default;
};
struct Failed {
  std::string why;  // the restore's error text
  bool operator==(const Failed&) const = default;
};
struct Unchecked {
  std::string why;  // one sentence saying why nothing is concluded
  bool operator==(const Unchecked&) const = default;
};
}  // namespace verdict

using Verdict =
    std::variant<verdict::MatchedSource, verdict::OpenedAndComplete, verdict::CopiedBack,
                 verdict::Differed, verdict::Failed, verdict::Unchecked>;

// The "kind" words of Verdict, index for index.
enum class VerdictKind {
  matched_source,
  opened_and_complete,
  copied_back,
  differed,
  failed,
  unchecked,
};

// One file a check by restoring tried.
struct Tried {
  std::string key;  // relative path as the backup's record names it, "/" between components
  std::vector<Stratum> covers;
  std::uint64_t bytes = 0;  // written by the restore; 0 when it was not restored
  Verdict verdict;

  bool operator==(const Tried&) const = default;
};

// A stratum for which the backup had no file to try.
struct Gap {
  Stratum stratum = Stratum::never_checksummed;
  std::string why;

  bool operator==(const Gap&) const = default;
};

// The outcome of a check by restoring.
struct Proof {
  std::vector<Tried> tried;  // in the order tried
  std::vector<Gap> nothing_to_try;
  bool scratch_cleaned = false;
  std::uint64_t duration_secs = 0;

  bool operator==(const Proof&) const = default;
};

// A progress mark: the relative path last handled; empty when the next pass starts afresh.
struct Cursor {
  std::string after;

  bool operator==(const Cursor&) const = default;
};

// Appends the compact JSON text to `out`. Writing these records cannot fail.
void serialize_proof(const Proof& proof, std::string& out);
void serialize_verification_result(const VerificationResult& result, std::string& out);

// Reads one record from JSON text: the object form or the array of its values. The error is
// the JSON reader's, with its position.
json::Result<Proof> deserialize_proof(std::string_view text);
json::Result<VerificationResult> deserialize_verification_result(std::string_view text);

// Whether a check found a problem. Skipped and not-checkable files are none, and neither is an
// unchecked verdict; a scratch folder left behind is one, and so is a point in time that cannot
// be restored whole.
bool found_a_problem(const VerificationResult& result);
bool found_a_problem(const Proof& proof);
// Whether a tried file's verdict is a problem: it differed from its source, or failed.
bool is_a_problem(const Verdict& verdict);

// The second half of reading a Verdict: the variant named by `kind`, read from the object's
// other members. `repeated` names the members that occurred more than once. The error carries
// no position; the codec adds the object's.
[[nodiscard]] std::expected<Verdict, std::string> verdict_from_members(VerdictKind kind,
                                                         const nlohmann::ordered_json& members,
                                                         const std::vector<std::string>& repeated);

}  // namespace tuckvault::state

namespace tuckvault::json {

template <>
struct Variants<state::Stratum> {
  using S = state::Stratum;
  static constexpr std::array<std::pair<std::string_view, S>, 5> values{{
      {"neverChecksummed", S::never_checksummed},
      {"oldest", S::oldest},
      {"largest", S::largest},
      {"noExtension", S::no_extension},
      {"storedNameDiffers", S::stored_name_differs},
  }};
};

template <>
struct Variants<state::VerdictKind> {
  using K = state::VerdictKind;
  static constexpr std::array<std::pair<std::string_view, K>, 6> values{{
      {"matchedSource", K::matched_source},
      {"openedAndComplete", K::opened_and_complete},
      {"copiedBack", K::copied_back},
      {"differed", K::differed},
      {"failed", K::failed},
      {"unchecked", K::unchecked},
  }};
};

template <>
struct Record<state::VerificationResult> {
  using R = state::VerificationResult;
  static constexpr std::string_view name = "VerificationResult";
  static constexpr auto fields = std::tuple{
      field("total", &R::total).required(),
      field("verifiedOk", &R::verified_ok).required(),
      field("mismatched", &R::mismatched).required(),
      field("missing", &R::missing).required(),
      field("skipped", &R::skipped).required(),
      field("notCheckable", &R::not_checkable),  // older builds did not write it
      field("mismatchedFiles", &R::mismatched_files).required(),
      field("missingFiles", &R::missing_files).required(),
      field("durationSecs", &R::duration_secs).required(),
      field("encryptionKeyProblem", &R::encryption_key_problem),
      // Written only by the full check, and not by builds before it read the version store.
      field("pointsInTime", &R::points_in_time).if_present(),
      field("unrestorablePoints", &R::unrestorable_points).if_present(),
  };
  // In the array form only the last value may be left off: notCheckable still takes its place.
  static constexpr std::size_t array_required = 9;
};

// The variants' own keys; "kind" is the Verdict codec's.
template <>
struct Record<state::verdict::Differed> {
  using R = state::verdict::Differed;
  static constexpr std::string_view name = "Differed";
  static constexpr auto fields = std::tuple{
      field("source_hash", &R::source_hash).required(),
      field("restored_hash", &R::restored_hash).required(),
  };
};

template <>
struct Record<state::verdict::Failed> {
  using R = state::verdict::Failed;
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::tuple{field("why", &R::why).required()};
};

template <>
struct Record<state::verdict::Unchecked> {
  using R = state::verdict::Unchecked;
  static constexpr std::string_view name = "Unchecked";
  static constexpr auto fields = std::tuple{field("why", &R::why).required()};
};

// An object tagged by "kind", written first; read with the tag anywhere in the object. There is
// no array form: without the tag's key nothing would say which variant the values belong to.
template <>
struct Codec<state::Verdict> {
  static constexpr std::string_view expecting = "internally tagged enum Verdict";
  using Kinds = Codec<state::VerdictKind>;

  template <class In>
  [[nodiscard]] static Result<state::Verdict> read(In& in) {
    auto kind = in.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Object) return std::unexpected(in.invalid_type(expecting));
    auto object = read_tagged_object<state::VerdictKind>(
        in, [](std::string_view w) { return Kinds::lookup(w); },
        [](std::string_view w) { return Kinds::unknown(w); });
    if (!object) return std::unexpected(object.error());
    auto v = state::verdict_from_members(object->tag, object->members, object->repeated);
    if (!v) return std::unexpected(in.fail(std::move(v.error())));
    return std::move(*v);
  }

  static void write(Writer& w, const state::Verdict& v);
};

template <>
struct Record<state::Tried> {
  using R = state::Tried;
  static constexpr std::string_view name = "Tried";
  static constexpr auto fields = std::tuple{
      field("key", &R::key).required(),
      field("covers", &R::covers).required(),
      field("bytes", &R::bytes).required(),
      field("verdict", &R::verdict).required(),
  };
};

template <>
struct Record<state::Gap> {
  using R = state::Gap;
  static constexpr std::string_view name = "Gap";
  static constexpr auto fields = std::tuple{
      field("stratum", &R::stratum).required(),
      field("why", &R::why).required(),
  };
};

template <>
struct Record<state::Proof> {
  using R = state::Proof;
  static constexpr std::string_view name = "Proof";
  static constexpr auto fields = std::tuple{
      field("tried", &R::tried).required(),
      field("nothingToTry", &R::nothing_to_try).required(),
      field("scratchCleaned", &R::scratch_cleaned).required(),
      field("durationSecs", &R::duration_secs).required(),
  };
};

template <>
struct Record<state::Cursor> {
  using R = state::Cursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto fields = std::tuple{field("after", &R::after).required()};
};

}  // namespace tuckvault::json
