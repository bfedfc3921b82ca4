/*
 * Pins the JSON form of the results of checking a backup, and the rule that decides whether a
 * result counts as a problem. Values are written and compared with literal text, then read back
 * and compared as values, so a renamed or reordered key fails even if writer and reader still
 * agree. Tables of bad input hold the reader to its error messages. A verdict is tested alone
 * first, then inside a proof, which lists the files tried with a verdict for each. The tests share
 * no state and can run in any order.
 */
#include "state/check_results.hpp"

#include <gtest/gtest.h>

namespace tuckvault::state {
namespace {
namespace TUCKVAULT_THIS_FILE {

using namespace verdict;

std::string verdict_text(const Verdict& v) { return json::write_compact(v); }

// A verdict's own keys are written with underscores, as in source_hash, while the proof around it
// uses names like nothingToTry. Both spellings are part of the stored form.
TEST(Verdict, EveryKindIsWrittenKindFirstAndReadsBack) {
  const struct {
    Verdict verdict;
    const char* text;
  } cases[] = {
      {MatchedSource{}, R"({"kind":"matchedSource"})"},
      {OpenedAndComplete{}, R"({"kind":"openedAndComplete"})"},
      {CopiedBack{}, R"({"kind":"copiedBack"})"},
      {Differed{"aa", "bb"}, R"({"kind":"differed","source_hash":"aa","restored_hash":"bb"})"},
      {Failed{"Disk gone."}, R"({"kind":"failed","why":"Disk gone."})"},
      {Unchecked{"No room."}, R"({"kind":"unchecked","why":"No room."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_text(c.verdict), c.text);
    auto back = json::read_text<Verdict>(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.verdict) << c.text;
  }
}

// Which keys are known depends on the kind. A number under "why" is ignored for matchedSource, and
// so is a repeated "why" for copiedBack, although both are refused for failed in the next test.
TEST(Verdict, KindIsFoundAnywhereAndUnknownKeysAreSkipped) {
  const struct {
    const char* text;
    Verdict verdict;
  } cases[] = {
      {R"({"source_hash":"aa","kind":"differed","extra":[1,{"x":null}],"restored_hash":"bb"})",
       Differed{"aa", "bb"}},
      {R"({"why":"gone","kind":"failed"})", Failed{"gone"}},
      {R"({"why":"not mine","kind":"copiedBack","why":"twice is fine when unknown"})",
       CopiedBack{}},
      {R"({"why":1,"kind":"matchedSource"})", MatchedSource{}},
  };
  for (const auto& c : cases) {
    // The text is read as it stands, with its key order and repeats. The parsed value read
    // afterwards has sorted keys and one value per key, so "extra" comes before the tag and the
    // doubled "why" arrives once.
    auto text = json::read_text<Verdict>(c.text);
    ASSERT_TRUE(text) << c.text << ": " << text.error().message;
    EXPECT_EQ(*text, c.verdict) << c.text;
    // A parsed value visits its keys in byte order; the tag must still be found.
    auto value = json::read_value<Verdict>(nlohmann::json::parse(c.text, nullptr, true, false));
    ASSERT_TRUE(value) << c.text << ": " << value.error().message;
    EXPECT_EQ(*value, c.verdict) << c.text;
  }
}

// Messages are compared whole, so the columns count. A repeated "kind" is reported at column 23,
// the end of the second key. A repeated "why" is reported at column 37, the closing brace, which
// is also where missing fields are reported.
TEST(Verdict, RefusalsNameTheFault) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"kind":"MatchedSource"})",
       "unknown variant `MatchedSource`, expected one of `matchedSource`, `openedAndComplete`, "
       "`copiedBack`, `differed`, `failed`, `unchecked` at line 1 column 23"},
      {R"({"why":"x"})", "missing field `kind` at line 1 column 11"},
      {R"({"kind":"failed","kind":"failed","why":"x"})",
       "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":"differed","source_hash":"aa"})",
       "missing field `restored_hash` at line 1 column 38"},
      {R"({"kind":"failed","why":"a","why":"b"})", "duplicate field `why` at line 1 column 37"},
      {R"({"kind":"failed","why":5})",
       "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"({"kind":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"(["failed","x"])",
       "invalid type: sequence, expected internally tagged enum Verdict at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Verdict>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Built anew for each comparison. It covers a file with two strata, an empty file whose verdict
// carries a text, and a stratum with nothing to try.
Proof sample_proof() {
  Proof p;
  p.tried = {{"docs/a.txt", {Stratum::oldest, Stratum::largest}, 12, MatchedSource{}},
             {"README", {Stratum::no_extension}, 0, Failed{"Disk gone."}}};
  p.nothing_to_try = {{Stratum::never_checksummed, "Every file has a checksum."}};
  p.scratch_cleaned = true;
  p.duration_secs = 3;
  return p;
}

TEST(Proof, IsWrittenInItsKeyOrderAndReadsBack) {
  const char* compact =
      R"({"tried":[{"key":"docs/a.txt","covers":["oldest","largest"],"bytes":12,)"
      R"("verdict":{"kind":"matchedSource"}},{"key":"README","covers":["noExtension"],)"
      R"("bytes":0,"verdict":{"kind":"failed","why":"Disk gone."}}],)"
      R"("nothingToTry":[{"stratum":"neverChecksummed","why":"Every file has a checksum."}],)"
      R"("scratchCleaned":true,"durationSecs":3})";
  // Starts with text already in place to show that serialize_proof appends to the string and does
  // not replace it.
  std::string out = "prefix:";
  serialize_proof(sample_proof(), out);
  EXPECT_EQ(out, std::string("prefix:") + compact);
  auto back = deserialize_proof(compact);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, sample_proof());
  auto pretty = deserialize_proof(json::write_pretty(sample_proof()));
  ASSERT_TRUE(pretty) << pretty.error().message;
  EXPECT_EQ(*pretty, sample_proof());

  // Empty lists and a zero duration are still written out. They have to be, since the reader
  // refuses a proof that lacks one of its keys.
  Proof empty;
  empty.scratch_cleaned = true;
  EXPECT_EQ(json::write_pretty(empty),
            "{\n  \"tried\": [],\n  \"nothingToTry\": [],\n  \"scratchCleaned\": true,\n"
            "  \"durationSecs\": 0\n}");
  // The same record without keys: the four values stand in the order the keys are written.
  auto array = deserialize_proof(R"([[],[],true,0])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, empty);
}

// One bad entry deep inside a list refuses the whole proof; the entry is not dropped and the rest
// kept. Note that -1 is an invalid value for a count, but 1.5 is an invalid type.
TEST(Proof, RefusalsFailTheWholeRecord) {
  const struct {
    const char* text;
    const char* part;
  } cases[] = {
      {R"({"tried":[],"nothingToTry":[],"scratchCleaned":true})", "missing field `durationSecs`"},
      {R"({"tried":[],"tried":[],"nothingToTry":[],"scratchCleaned":true,"durationSecs":0})",
       "duplicate field `tried`"},
      {R"({"tried":[],"nothingToTry":[{"stratum":"newest","why":"x"}],"scratchCleaned":true,)"
       R"("durationSecs":0})",
       "unknown variant `newest`, expected one of `neverChecksummed`, `oldest`, `largest`, "
       "`noExtension`, `storedNameDiffers`"},
      {R"({"tried":[{"key":"a","covers":[],"bytes":-1,"verdict":{"kind":"copiedBack"}}],)"
       R"("nothingToTry":[],"scratchCleaned":true,"durationSecs":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"tried":[{"key":"a","covers":[],"bytes":1.5,"verdict":{"kind":"copiedBack"}}],)"
       R"("nothingToTry":[],"scratchCleaned":true,"durationSecs":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"tried":[{"key":"a","covers":[],"bytes":1,"verdict":{"kind":"differed",)"
       R"("source_hash":"aa"}}],"nothingToTry":[],"scratchCleaned":true,"durationSecs":0})",
       "missing field `restored_hash`"},
      {R"({"tried":[],"nothingToTry":[],"scratchCleaned":null,"durationSecs":0})",
       "invalid type: null, expected a boolean"},
      {R"([[],[],true])", "invalid length 3, expected struct Proof with 4 elements"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_proof(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searches for the fault and for a position separately, so these cases do not depend on the
    // exact column.
    EXPECT_NE(r.error().message.find(c.part), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
  }
}

TEST(VerificationResult, WritesEveryKeyWithAnAbsentKeyProblemAsNull) {
  VerificationResult r;
  // The counts add up, 2 + 1 + 1 + 1 = 5, with not_checkable left at 0 to show that a zero is
  // written too.
  r.total = 5;
  r.verified_ok = 2;
  r.mismatched = r.missing = r.skipped = 1;
  r.mismatched_files = {"a/b"};
  r.missing_files = {"c"};
  r.duration_secs = 9;
  std::string out;
  serialize_verification_result(r, out);
  EXPECT_EQ(out,
            R"({"total":5,"verifiedOk":2,"mismatched":1,"missing":1,"skipped":1,"notCheckable":0,)"
            R"("mismatchedFiles":["a/b"],"missingFiles":["c"],"durationSecs":9,)"
            R"("encryptionKeyProblem":null})");
  auto back = deserialize_verification_result(out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
}

TEST(VerificationResult, ReadsByItsRules) {
  // Split in two so that a case can add keys after the tail, or replace the tail to leave one out.
  const char* head = R"("total":1,"verifiedOk":1,"mismatched":0,"missing":0,"skipped":0,)";
  const char* tail = R"("mismatchedFiles":[],"missingFiles":[],"durationSecs":2)";
  const struct {
    std::string text;
    const char* error_part;  // empty: reads
    // A case that names no value here expects the defaults, which is what a record without these
    // two keys must read as. The two differ on null: it means no problem for encryptionKeyProblem,
    // but is refused for notCheckable. In the array form, nine values or ten are read, and eight
    // are not.
    std::uint64_t not_checkable = 0;
    std::optional<std::string> key_problem = std::nullopt;
  } cases[] = {
      // An older build wrote neither notCheckable nor encryptionKeyProblem.
      {std::string("{") + head + tail + "}", ""},
      {std::string("{") + head + tail + R"(,"encryptionKeyProblem":null,"notCheckable":4})", "", 4},
      {std::string("{") + head + tail + R"(,"encryptionKeyProblem":"Key file missing."})", "", 0,
       "Key file missing."},
      {R"([1,1,0,0,0,3,[],[],2])", "", 3},
      {R"([1,1,0,0,0,0,[],[],2,"K."])", "", 0, "K."},
      {std::string("{") + head + tail + R"(,"notCheckable":null})",
       "invalid type: null, expected u64"},
      {std::string("{") + head + R"("mismatchedFiles":[],"durationSecs":2})",
       "missing field `missingFiles`"},
      {std::string("{") + head + tail + R"(,"total":1})", "duplicate field `total`"},
      {std::string("{") + head + tail + R"(,"Total":"x"})", ""},  // keys match case and all
      // Only the last value may be left off in the array form.
      {R"([1,1,0,0,0])", "invalid length 5"},
      {R"([1,1,0,0,0,0,[],[]])", "invalid length 8"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_verification_result(c.text);
    // Tests the first character: an empty text ends at once, which marks a case that must be read.
    if (*c.error_part) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->not_checkable, c.not_checkable) << c.text;
    EXPECT_EQ(r->encryption_key_problem, c.key_problem) << c.text;
  }
}

TEST(CheckResults, FoundAProblem) {
  VerificationResult clean;
  clean.total = 3;
  // Files that were skipped or could not be checked do not make a problem by themselves.
  clean.verified_ok = clean.skipped = clean.not_checkable = 1;
  EXPECT_FALSE(found_a_problem(clean));
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have three different types, and the list could not be deduced.
  for (auto change : {+[](VerificationResult& r) { r.mismatched = 1; },
                      +[](VerificationResult& r) { r.missing = 1; },
                      +[](VerificationResult& r) { r.encryption_key_problem = "No key."; }}) {
    VerificationResult r = clean;
    change(r);
    EXPECT_TRUE(found_a_problem(r));
  }

  const struct {
    Verdict verdict;
    bool cleaned;
    bool problem;
  } cases[] = {
      {MatchedSource{}, true, false},   {Unchecked{"Rewritten meanwhile."}, true, false},
      {Differed{"a", "b"}, true, true}, {Failed{"x"}, true, true},
      {CopiedBack{}, false, true},
  };
  for (const auto& c : cases) {
    Proof p;
    // The case's verdict sits second, behind a good one, so looking at the first file alone would
    // not be enough. The last case has two good verdicts and still counts as a problem, because
    // the scratch folder was not cleaned.
    p.tried = {{"k", {}, 0, MatchedSource{}}, {"k2", {}, 0, c.verdict}};
    p.scratch_cleaned = c.cleaned;
    EXPECT_EQ(found_a_problem(p), c.problem) << verdict_text(c.verdict);
  }
  Proof nothing_tried;
  nothing_tried.scratch_cleaned = true;
  EXPECT_FALSE(found_a_problem(nothing_tried));
}

// An empty "after" is a valid value, but a missing key is an error and is not read as empty.
TEST(Cursor, IsOneRequiredKey) {
  EXPECT_EQ(json::write_compact(Cursor{}), R"({"after":""})");
  auto r = json::read_text<Cursor>(R"({"after":"a/b","other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->after, "a/b");
  auto missing = json::read_text<Cursor>("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `after` at line 1 column 2");
}

}  // namespace TUCKVAULT_THIS_FILE
}  // namespace
}  // namespace tuckvault::state
