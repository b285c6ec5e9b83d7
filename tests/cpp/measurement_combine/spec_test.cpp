/*
 * Checks the combination spec as text and as data: the pretty writer, the reader and validate. The
 * reader looks only at structure and types, so it accepts an unknown version or an empty
 * measurement list; validate judges the content and returns the first violation in a fixed order.
 * Most tests start from one small valid spec and change it, which ties each message to one edit.
 * The writer is also compared with the generic record writer byte for byte.
 */
#include "workflows/measurement_combine/spec.hpp"

#include "support/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

// A valid spec that each edit starts from. m2 comes before m1, so a writer or reader that sorted
// by name would fail the round trip. The last two numbers of a systematic are error_on_error and
// aux_mean.
MeasurementCombinationSpec two_measurements() {
  MeasurementCombinationSpec s;
  s.schema_version = std::string(kSpecSchemaVersion);
  s.poi = "mu";
  s.measurements = {{"m2", 10.4}, {"m1", 10.1}};
  s.stat_covariance = {{0.36, 0.05}, {0.05, 0.25}};
  s.systematics = {{"scale", {0.2, 0.3}, {{1.0, 0.8}, {0.8, 1.0}}, 0.5, 0.0}};
  return s;
}

// Turns the outcome into one string, so the table can expect "ok" or a message in the same column.
// Each failure is also checked to be of the Validation kind.
std::string validation_message(const MeasurementCombinationSpec& s) {
  const auto r = s.validate();
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
  return r.error().message();
}

TEST(MeasurementCombinationSpec, PrettyTextLayoutAndRoundTrip) {
  const MeasurementCombinationSpec s = two_measurements();
  const std::string text = s.to_json_pretty();
  EXPECT_TRUE(text.starts_with(
      "{\n  \"schema_version\": \"talvoris_measurement_combination_v0\",\n  \"poi\": \"mu\",\n  \"measurements\": ["));
  // The text ends at the closing brace, without a final line break.
  EXPECT_EQ(text.back(), '}');
  // Every matrix entry on its own line, zeros written even when defaulted.
  EXPECT_NE(text.find("\"stat_covariance\": [\n    [\n      0.36,\n      0.05\n    ],"), std::string::npos);
  EXPECT_NE(text.find("\"error_on_error\": 0.5,\n      \"aux_mean\": 0.0\n"), std::string::npos);
  const auto back = read_spec_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->clone(), s);

  // An empty list stays on one line as [], unlike a filled one, and systematics is the last key.
  MeasurementCombinationSpec empty = s;
  empty.systematics.clear();
  EXPECT_NE(empty.to_json_pretty().find("\"systematics\": []\n}"), std::string::npos);
}

TEST(MeasurementCombinationSpec, TextEqualsTheRecordWriter) {
  // The direct writer must give the bytes of the generic record writer, also for shapes no
  // valid combination input has and on the parallel path of large ones.
  std::vector<MeasurementCombinationSpec> specs = {two_measurements(), MeasurementCombinationSpec{}};
  MeasurementCombinationSpec odd = two_measurements();
  // Covers a quote, a backslash, a line break, a control character and a non-ASCII letter, which
  // take different paths through string escaping.
  odd.poi = "a\"b\\c\n\x01\u00e9";
  // An empty row next to a longer one, with a small exponent, negative zero, a large exponent and
  // infinity. validate would refuse this matrix, but the writer has to cope with any shape.
  odd.stat_covariance = {{}, {1e-7, -0.0, 1e300, std::numeric_limits<double>::infinity()}};
  odd.systematics.push_back({"", {}, {}, -1.5, std::numeric_limits<double>::quiet_NaN()});
  odd.systematics.push_back({"t", {1}, {{}}, 0, 0});
  specs.push_back(odd);
  MeasurementCombinationSpec large;
  large.schema_version = std::string(kSpecSchemaVersion);
  large.poi = "mu";
  // Each matrix has 160 x 160 = 25600 entries, and there are five of them with the four
  // systematics. If the size at which the writer goes parallel is raised above this, n has to grow
  // as well or that path is no longer covered.
  const std::size_t n = 160;
  for (std::size_t i = 0; i < n; ++i) large.measurements.push_back({"m" + std::to_string(i), 0.1 * double(i)});
  large.stat_covariance.assign(n, std::vector<double>(n, 0.01));
  for (int k = 0; k < 4; ++k) {
    // Magnitudes and matrix are sized to n before the loops below write by index.
    SystematicSource s{"s" + std::to_string(k), std::vector<double>(n, 0.3), Rows(n, std::vector<double>(n)), 0.1, 0};
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) s.corr[i][j] = i == j ? 1.0 : 1.0 / double(1 + i + j + k);
    // Off-diagonal entries are 1 / (1 + i + j + k), for example 1 / 2 at (0, 1) for k = 0 and 1 /
    // 3 for k = 1. Neighbouring entries and sources therefore differ, and pieces joined in the
    // wrong order would change the text.
    large.systematics.push_back(std::move(s));
  }
  specs.push_back(large);
  for (const auto& s : specs) {
    // The generic writer is the reference, so a change to its format has to be made in the direct
    // writer too.
    EXPECT_EQ(s.to_json_pretty(), tl_support::json_write::to_string(s, tl_support::json_write::JsonStyle::pretty));
  }
}

TEST(MeasurementCombinationSpec, ReaderFormsAndDefaults) {
  // Fields may be given by position. The fifth element, systematics, is left out and becomes an
  // empty list, and the integer 1 reads as 1.0.
  const auto arr = read_spec_json(R"(["talvoris_measurement_combination_v0","mu",[["a",1]],[[1]]])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->measurements, (std::vector<MeasurementInput>{{"a", 1.0}}));
  EXPECT_TRUE(arr->systematics.empty());
  EXPECT_TRUE(arr->validate());
  // Positional input is written out in the object form and still reads back equal.
  const auto again = read_spec_json(arr->to_json_pretty());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *arr);

  // A systematic without its optional fields is fixed, centred at 0; array form too.
  const auto obj =
      read_spec_json(R"({"poi":"x","schema_version":"v","measurements":[],"stat_covariance":[],"extra":{"a":[1,{}]},)"
                     R"("systematics":[{"name":"s","magnitudes":[1],"corr":[[1]]},["t",[2],[[1]]]]})");
  // The text above also has poi before schema_version and an unknown key with nested content,
  // which is skipped. Version "v" passes here because only validate checks it.
  ASSERT_TRUE(obj) << obj.error().message();
  ASSERT_EQ(obj->systematics.size(), 2u);
  EXPECT_EQ(obj->systematics[0].error_on_error, 0.0);
  EXPECT_EQ(obj->systematics[1].aux_mean, 0.0);
  EXPECT_EQ(obj->systematics[1].magnitudes, std::vector<double>{2.0});
}

TEST(MeasurementCombinationSpec, ReaderErrors) {
  // Only the start of a message is compared; the exact column is left open.
  struct Case {
    const char* text;
    const char* starts;
  };
  // Optional means the key may be absent, not null: null for error_on_error or systematics is
  // refused. A repeated poi is reported even though later required fields are missing as well. In
  // array form the message names the full element count, 5 for the spec, although the optional
  // tail may be left out. Text after the closing brace is an error.
  const Case cases[] = {
      {R"({"schema_version":"v","poi":"mu","measurements":[]})", "missing field `stat_covariance` at line 1 column"},
      {R"({"schema_version":"v","poi":"mu","poi":"x"})", "duplicate field `poi` at line 1 column"},
      {R"({"schema_version":"v","poi":"mu","measurements":[{"name":"a"}],"stat_covariance":[]})",
       "missing field `value`"},
      {R"({"schema_version":"v","poi":"mu","measurements":[],"stat_covariance":[],)"
       R"("systematics":[{"name":"s","magnitudes":[],"corr":[],"error_on_error":null}]})",
       "invalid type: null, expected f64"},
      {R"({"schema_version":"v","poi":"mu","measurements":[],"stat_covariance":[],"systematics":null})",
       "invalid type: null"},
      {R"({"schema_version":"v","poi":"mu","measurements":[["a",null]],"stat_covariance":[]})",
       "invalid type: null, expected f64"},
      {R"(["v","mu",[]])", "invalid length 3, expected struct MeasurementCombinationSpec with 5 elements"},
      {R"(["v","mu",[["a"]],[]])", "invalid length 1, expected struct MeasurementInput with 2 elements"},
      {R"(["v","mu",[],[],[["s",[]]]])", "invalid length 2, expected struct SystematicSource with 5 elements"},
      {R"({"schema_version":"v","poi":"mu","measurements":[],"stat_covariance":[]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    const auto r = read_spec_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.starts)) << c.text << "\n -> " << r.error().message();
    // Every message, whatever its kind, has to tell the position.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos);
  }
}

TEST(MeasurementCombinationSpec, NonFiniteNumbersAreWrittenAsNullAndRefusedOnReading) {
  MeasurementCombinationSpec s = two_measurements();
  // The null written for NaN is refused on reading, so a non-finite value cannot come back as some
  // other number.
  s.measurements[0].value = std::numeric_limits<double>::quiet_NaN();
  const std::string text = s.to_json_pretty();
  EXPECT_NE(text.find("\"value\": null"), std::string::npos);
  EXPECT_FALSE(read_spec_json(text));
}

TEST(MeasurementCombinationSpec, ValidationOrderAndMessages) {
  // Static, because the lambdas below become plain function pointers and so may not capture
  // anything.
  static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static constexpr double inf = std::numeric_limits<double>::infinity();
  using Edit = void (*)(MeasurementCombinationSpec&);
  struct Case {
    const char* what;
    Edit edit;
    const char* message;
  };
  // Rows follow the order of the checks, and several break two rules to show which is reported
  // first. Near-symmetric entries mark the tolerance: a gap of 5e-10 passes, 2e-9 fails. {{1, 2},
  // {2, 1}} has eigenvalues 3 and -1, so it fails as a covariance yet passes as a corr. The
  // covariance eigenvalue may be slightly negative: -1e-11 passes, -1e-9 does not.
  const Case cases[] = {
      {"valid", [](MeasurementCombinationSpec&) {}, "ok"},
      {"schema first, blank kept",
       [](MeasurementCombinationSpec& s) {
         // The trailing space is neither trimmed nor hidden: the message shows two spaces before
         // "expected". The empty poi is not reached.
         s.schema_version = "talvoris_measurement_combination_v0 ";
         s.poi = "";
       },
       "unsupported schema_version for measurement combination: got=talvoris_measurement_combination_v0  "
       "expected=talvoris_measurement_combination_v0"},
      {"blank poi", [](MeasurementCombinationSpec& s) { s.poi = " \t "; }, "poi must be non-empty"},
      {"no measurement",
       [](MeasurementCombinationSpec& s) {
         s.measurements.clear();
         s.stat_covariance.clear();
         s.systematics.clear();
       },
       "measurement combination requires at least one measurement"},
      {"value before covariance",
       [](MeasurementCombinationSpec& s) {
         // Both the value and the row count are wrong; the measurements are checked before the
         // covariance.
         s.measurements[1].value = nan;
         s.stat_covariance.pop_back();
       },
       "measurements[1].value must be finite"},
      {"row count", [](MeasurementCombinationSpec& s) { s.stat_covariance.push_back({0, 0}); },
       "stat_covariance row count mismatch: got=3 expected=2"},
      {"column count", [](MeasurementCombinationSpec& s) { s.stat_covariance[1].push_back(0); },
       "matrix column mismatch: got=3 expected=2"},
      {"symmetric within 1e-9",
       [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 0.5}, {0.5000000005, 1}}; }, "ok"},
      {"asymmetric", [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 0.5}, {0.500000002, 1}}; },
       "stat_covariance must be symmetric"},
      // Row-major order: the pair (0,1) is asymmetric before the NaN at (1,1) is reached.
      {"asymmetry before later non-finite",
       [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 0.5}, {0.7, nan}}; },
       "stat_covariance must be symmetric"},
      {"non-finite before asymmetry", [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, inf}, {0.7, 1}}; },
       "stat_covariance contains non-finite values"},
      {"not positive semidefinite", [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 2}, {2, 1}}; },
       "stat_covariance must be positive semidefinite"},
      {"eigenvalue -1e-11 passes", [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 0}, {0, -1e-11}}; },
       "ok"},
      {"eigenvalue -1e-9 fails", [](MeasurementCombinationSpec& s) { s.stat_covariance = {{1, 0}, {0, -1e-9}}; },
       "stat_covariance must be positive semidefinite"},
      {"corr needs no positive semidefiniteness",
       [](MeasurementCombinationSpec& s) { s.systematics[0].corr = {{1, 2}, {2, 1}}; }, "ok"},
      {"corr diagonal", [](MeasurementCombinationSpec& s) { s.systematics[0].corr = {{1.000000002, 0}, {0, 1}}; },
       "systematics[0].corr diagonal must equal 1 within tolerance"},
      // A bad diagonal in row 0 is reported before an asymmetry found in row 1.
      {"diagonal before later asymmetry",
       [](MeasurementCombinationSpec& s) {
         // Takes three rows, because in a 2 x 2 matrix the asymmetric pair would already be met in
         // row 0. Here 0.2 against 0.4 sits at (1, 2), while row 0 is symmetric and only its
         // diagonal is wrong.
         s.systematics[0].corr = {{1, 0.3, 0}, {0.3, 1, 0.2}, {0, 0.4, 1}};
         s.systematics[0].corr[0][0] = 2.0;
         // The other parts grow to three measurements as well; otherwise a length mismatch would
         // be reported instead.
         s.measurements.push_back({"m3", 1});
         s.stat_covariance = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
         s.systematics[0].magnitudes.push_back(0.1);
       },
       "systematics[0].corr diagonal must equal 1 within tolerance"},
      {"systematic 0 before systematic 1",
       [](MeasurementCombinationSpec& s) {
         // The copy is made before the original is broken, so systematic 1 has a good corr and
         // only a blank name. All checks on systematic 0, here 0.1 against 0.8, come before any on
         // systematic 1.
         s.systematics.push_back(s.systematics[0]);
         s.systematics[0].corr[0][1] = 0.1;
         s.systematics[1].name = " ";
       },
       "systematics[0].corr must be symmetric"},
      {"systematic name", [](MeasurementCombinationSpec& s) { s.systematics[0].name = "\n"; },
       "systematics[0].name must be non-empty"},
      {"magnitudes length", [](MeasurementCombinationSpec& s) { s.systematics[0].magnitudes = {1}; },
       "systematics[0].magnitudes length mismatch: got=1 expected=2"},
      {"magnitudes finite", [](MeasurementCombinationSpec& s) { s.systematics[0].magnitudes[1] = -inf; },
       "systematics[0].magnitudes must be finite"},
      {"error_on_error finite", [](MeasurementCombinationSpec& s) { s.systematics[0].error_on_error = nan; },
       "systematics[0].error_on_error must be finite"},
      {"error_on_error sign", [](MeasurementCombinationSpec& s) { s.systematics[0].error_on_error = -0.5; },
       "systematics[0].error_on_error must be >= 0"},
      {"error_on_error zero", [](MeasurementCombinationSpec& s) { s.systematics[0].error_on_error = 0.0; }, "ok"},
      {"sign before aux_mean",
       [](MeasurementCombinationSpec& s) {
         // aux_mean is NaN as well, but the sign of error_on_error is reported first.
         s.systematics[0].error_on_error = -1;
         s.systematics[0].aux_mean = nan;
       },
       "systematics[0].error_on_error must be >= 0"},
      {"aux_mean finite", [](MeasurementCombinationSpec& s) { s.systematics[0].aux_mean = inf; },
       "systematics[0].aux_mean must be finite"},
      {"corr non-finite", [](MeasurementCombinationSpec& s) { s.systematics[0].corr[1][0] = nan; },
       "systematics[0].corr contains non-finite values"},
      {"duplicate names pass",
       [](MeasurementCombinationSpec& s) {
         // Both measurements are now called m2 and the systematic appears twice; unlike scenario
         // names, these need not be unique.
         s.measurements[1].name = "m2";
         s.systematics.push_back(s.systematics[0]);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    MeasurementCombinationSpec s = two_measurements();
    c.edit(s);
    // Taken after the edit, so the comparison below shows what validate itself did.
    const MeasurementCombinationSpec before = s;
    EXPECT_EQ(validation_message(s), c.message) << c.what;
    // Compared as text, because a spec holding NaN is not equal to its own copy, whereas both
    // write null.
    EXPECT_EQ(s.to_json_pretty(), before.to_json_pretty()) << c.what;  // validate changes nothing
  }
}

TEST(MatrixFromRows, ReadsRowsInOrder) {
  // Two rows by three columns, so mixing up rows and columns would be noticed: (1, 2) is the last
  // number of the second row.
  const auto m = matrix_from_rows({{1, 2, 3}, {4, 5, 6}}, 2, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)(1, 2), 6.0);
  EXPECT_EQ((*m)(0, 1), 2.0);
  // Only the second row is short, so each row's length has to be checked, not just the first.
  const auto bad = matrix_from_rows({{1, 2, 3}, {4, 5}}, 2, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "matrix column mismatch: got=2 expected=3");
}

}  // namespace
