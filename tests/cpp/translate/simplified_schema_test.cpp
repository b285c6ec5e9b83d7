/*
 * Feeds JSON text to parse_simplified_likelihood and checks the struct that comes back, or the
 * error message and its position. doc() builds a valid one-line document into which a test splices
 * extra keys or another uncertainty model, and read_error() reduces a parse to one comparable
 * string. The tests cover defaults and nulls, tagged and positional forms, which of several faults
 * is reported, and the nesting limit. Some expected column numbers depend on the exact text in
 * front of the spliced part.
 */
#include "translate/simplified/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

namespace ss = tl_translate::simplified::schema;

// A complete covariance document with `extra` spliced in after the opening brace and the
// uncertainty model replaced by `model`.
std::string doc(const std::string& extra = "",
                const std::string& model = R"({"kind":"covariance","total_covariance":[[1]]})") {
  // `extra` has to end in its own comma, since the first regular key follows directly. It may
  // repeat a regular key: with an extra `poi` whose bounds are [1], the reader meets that one
  // first and fails there, before the regular `poi` could count as a duplicate.
  return "{" + extra +
         R"("schema_version":"v","metadata":{"experiment":"X","analysis_id":"A","source_format":"covariance",)"
         R"("reference":"r"},"poi":{"name":"mu","init":1,"bounds":[0,10]},"bins":[{"channel":"SR","name":"b"}],)"
         R"("observed":[3],"background_nominal":[2],"uncertainty_model":)" +
         model + "}";
}

std::string read_error(const std::string& text) {
  auto r = ss::parse_simplified_likelihood(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(SimplifiedReader, ReadsTheDocumentAndItsDefaults) {
  auto r = ss::parse_simplified_likelihood(doc());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->schema_version, "v");  // any string reads; validation compares it
  EXPECT_EQ(r->poi.init, 1.0);        // an integer reads as the same float
  EXPECT_EQ(r->poi.bounds[1], 10.0);
  ASSERT_TRUE(std::holds_alternative<ss::Covariance>(r->uncertainty_model));
  EXPECT_FALSE(std::get<ss::Covariance>(r->uncertainty_model).stat_covariance);
  EXPECT_FALSE(r->signal_nominal);
  EXPECT_FALSE(r->diagnostics);
}

TEST(SimplifiedReader, NullMeansAbsentForOptionalFieldsOnly) {
  // The nulls stand at the top level, inside diagnostics, inside fidelity and inside the model. A
  // null within fidelity leaves the object itself present, so only the single count is absent.
  auto r = ss::parse_simplified_likelihood(doc(
      R"("signal_nominal":null,"derivation":null,"diagnostics":{"factorization":null,"fidelity":{"bins_count":null}},)",
      R"({"kind":"covariance","total_covariance":[[1]],"stat_covariance":null})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->signal_nominal);
  ASSERT_TRUE(r->diagnostics && r->diagnostics->fidelity);
  EXPECT_FALSE(r->diagnostics->factorization);
  EXPECT_FALSE(r->diagnostics->fidelity->bins_count);
}

TEST(SimplifiedReader, TaggedModelReadsWhereverKindStands) {
  // The matrix arrives before the tag that says which variant it belongs to, so its value has to
  // be kept until `kind` is met.
  auto cov = ss::parse_simplified_likelihood(doc("", R"({"total_covariance":[[4]],"kind":"covariance"})"));
  ASSERT_TRUE(cov) << cov.error().message();
  EXPECT_EQ(std::get<ss::Covariance>(cov->uncertainty_model).total_covariance[0][0], 4.0);

  // The other variant's fields are ignored.
  auto basis = ss::parse_simplified_likelihood(doc("", R"({"kind":"basis","total_covariance":[[4]]})"));
  ASSERT_TRUE(basis) << basis.error().message();
  EXPECT_TRUE(std::get<ss::Basis>(basis->uncertainty_model).components.empty());

  // In the array form the tag is the first element and the variant's fields follow it. A component
  // is an array too, in the order name, hi, lo, so the 0.5 has to land in lo.
  auto positional = ss::parse_simplified_likelihood(doc("", R"(["basis",[["c",[1],[0.5]]]])"));
  ASSERT_TRUE(positional) << positional.error().message();
  const auto& comps = std::get<ss::Basis>(positional->uncertainty_model).components;
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps[0].name, "c");
  EXPECT_EQ(comps[0].lo[0], 0.5);
}

TEST(SimplifiedReader, PositionalRecords) {
  // Fields are matched by place alone: an absent signal needs an explicit null in seventh place to
  // keep the model eighth. The array may stop there, with nothing standing for derivation or
  // diagnostics.
  auto r = ss::parse_simplified_likelihood(
      R"(["v",["X","A","basis","r"],["mu",1,[0,1]],[["SR","b"]],[1],[1],null,{"kind":"basis"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bins[0].channel, "SR");
  EXPECT_EQ(r->bins[0].name, "b");
}

struct ReaderCase {
  const char* label;
  std::string text;
  std::string expected;  // message prefix (position text follows)
};

TEST(SimplifiedReader, RefusalsAndTheirPrecedence) {
  // Column 116 in the second case is the closing quote of the second `metadata` key: 106
  // characters come before the key and the quoted key adds 10. The duplicate is refused as soon as
  // its key is read, so the missing poi goes unmentioned. In the first case bins and later fields
  // are missing as well, and only the first one lacking is named.
  const ReaderCase cases[] = {
      {"missing poi reported first",
       R"({"schema_version":"v","metadata":{"experiment":"X","analysis_id":"A",)"
       R"("source_format":"basis","reference":"r"}})",
       "missing field `poi` at line 1 column "},
      {"duplicate met before the object closes",
       R"({"schema_version":"v","metadata":{"experiment":"X","analysis_id":"A","source_format":"b","reference":"r"},)"
       R"("metadata":{}})",
       "duplicate field `metadata` at line 1 column 116"},
      {"unknown variant", doc("", R"({"kind":"Covariance"})"),
       "unknown variant `Covariance`, expected `basis` or `covariance`"},
      {"covariance without its matrix", doc("", R"({"kind":"covariance"})"), "missing field `total_covariance`"},
      {"model without kind", doc("", R"({"total_covariance":[[1]]})"), "missing field `kind`"},
      {"empty positional model", doc("", "[]"), "missing field `kind`"},
      {"repeated kind", doc("", R"({"kind":"basis","kind":"basis"})"), "duplicate field `kind`"},
      {"repeated variant field", doc("", R"({"kind":"covariance","total_covariance":[[1]],"total_covariance":[[1]]})"),
       "duplicate field `total_covariance`"},
      // A field after `kind` is read where it stands; a wrong value there still loses to a
      // fault further on in the object, as it does before `kind`.
      {"wrong field value, then repeated kind",
       doc("", R"({"kind":"covariance","total_covariance":[[true]],"kind":"basis"})"), "duplicate field `kind`"},
      {"wrong field value, then a syntax error",
       doc("", R"({"kind":"covariance","total_covariance":[[true]],"stat_covariance":[1,}})"), "expected value"},
      {"wrong field value after kind", doc("", R"({"kind":"covariance","total_covariance":[[1],[true]]})"),
       "invalid type: boolean `true`, expected f64 at line 1 column "},
      {"model of wrong type", doc("", "3"),
       "invalid type: integer `3`, expected internally tagged enum SimplifiedUncertaintyModel"},
      {"positional covariance too short", doc("", R"(["covariance"])"),
       "invalid length 0, expected struct variant SimplifiedUncertaintyModel::Covariance with 2 elements"},
      {"bounds of one number", doc(R"("poi":{"name":"mu","init":1,"bounds":[1]},)"),
       "invalid length 1, expected an array of length 2"},
      {"bounds of three numbers", doc(R"("poi":{"name":"mu","init":1,"bounds":[1,2,3]},)"), "trailing characters"},
      {"null for a defaulted flag",
       doc(R"("derivation":{"source_workspace_format":"pyhf","selected_channels":[],"basis_method":"eigen",)"
           R"("explained_variance_target":1,"constraint_covariance_source":"c","jacobian_method":"j",)"
           R"("split_stat_covariance":null},)"),
       "invalid type: null, expected a boolean"},
      {"null for a defaulted count",
       doc(R"("diagnostics":{"factorization":{"method":"m","original_rank":1,"retained_rank":1,)"
           R"("explained_variance_fraction":1,"frobenius_residual":0,"input_trace":null}},)"),
       "invalid type: null, expected f64"},
      {"rank written with a fraction",
       doc(R"("diagnostics":{"factorization":{"method":"m","original_rank":3.0,"retained_rank":1,)"
           R"("explained_variance_fraction":1,"frobenius_residual":0}},)"),
       "invalid type: floating point `3.0`, expected u64"},
      {"bin of one element", doc(R"("bins":[["SR"]],)"),
       "invalid length 1, expected struct SimplifiedLikelihoodBin with 2 elements"},
      {"syntax error inside an unknown key", doc(R"("extra":{"a":[1,2,}],)"), "expected value"},
      {"trailing text", doc() + " x", "trailing characters"},
      {"not an object", "7", "invalid type: integer `7`, expected struct SimplifiedLikelihoodWorkspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = read_error(c.text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The position is checked separately because many cases leave it out.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

TEST(SimplifiedReader, UnknownKeysCountTowardsTheDepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto big = ss::parse_simplified_likelihood(doc(R"("extra":{"a":{"b":[1,{"c":null}]}},"deep":)" + nested(100) + ","));
  EXPECT_TRUE(big) << big.error().message();
  // The document is the first of 128 levels; the levels of an ignored value count, so 127
  // nested arrays fit and a 128th is refused at its opening bracket, however deep the rest.
  auto fits = ss::parse_simplified_likelihood(doc(R"("deep":)" + nested(127) + ","));
  EXPECT_TRUE(fits) << fits.error().message();
  // The opening `{"deep":` takes 8 characters, so the 128th bracket stands in column 8 + 128 =
  // 136. The third text is never closed, yet gives the same message, because reading stops at that
  // bracket.
  for (const std::string& deep : {nested(128), nested(100000), std::string(100000, '[')}) {
    EXPECT_EQ(read_error(doc(R"("deep":)" + deep + ",")), "recursion limit exceeded at line 1 column 136");
  }
  // Inside an ignored object as well.
  EXPECT_EQ(read_error(doc(R"("x":{"y":)" + nested(127) + "},")), "recursion limit exceeded at line 1 column 137");
}

}  // namespace
