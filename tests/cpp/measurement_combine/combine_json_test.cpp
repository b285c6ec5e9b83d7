#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "measurement_combine/wide_spec.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/numerical.hpp"

namespace {

using namespace tl_inference::measurement_combine;

// The pretty text on one line: a large input as json.dumps writes it.
std::string compact(std::string_view pretty) {
  std::string out;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    if (pretty[i] != '\n') {
      out.push_back(pretty[i]);
      continue;
    }
    while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
  }
  return out;
}

std::string combined(std::string_view text, double ci_level, std::string_view solver) {
  MeasurementCombinationFromJson run = combine_measurements_json(text, ci_level, solver);
  if (!*run.spec) return "read: " + run.spec->error().message();
  if (!*run.mode) return "solver: " + run.mode->error().message();
  if (!*run.result) return "combine: " + run.result->error().display();
  return (*run.result)->to_json_pretty();
}

// The same steps one after the other, as the JSON entry took them before it read large inputs
// with the pool's threads awake.
std::string in_order(std::string_view text, double ci_level, std::string_view solver) {
  auto spec = read_spec_json(text);
  if (!spec) return "read: " + spec.error().message();
  auto mode = measurement_combine_solver_mode(solver);
  if (!mode) return "solver: " + mode.error().message();
  auto r = combine_measurements_with_solver(*spec, ci_level, *mode);
  if (!r) return "combine: " + r.error().display();
  return r->to_json_pretty();
}

TEST(CombineJson, LargeInputsGiveTheResultsAndErrorsOfTheStepsInOrder) {
  // 30 measurements and 8 systematics: about 150 kB of text, read while the pool's threads
  // wake and prepare the systematics.
  MeasurementCombinationSpec spec = tl_test::wide_spec(30, 8, false);
  const std::string pretty = spec.to_json_pretty();
  const std::string text = compact(pretty);
  ASSERT_GT(text.size(), std::size_t{1} << 16);
  ASSERT_EQ(text.find('\n'), std::string::npos);
  for (const char* solver : {"numerical", "numerical-paper", "analytic-perturbative", "auto"}) {
    SCOPED_TRACE(solver);
    const std::string want = in_order(text, 0.68, solver);
    ASSERT_EQ(want.rfind("combine: ", 0), std::string::npos) << want;
    EXPECT_EQ(combined(text, 0.68, solver), want);
    EXPECT_EQ(combined(pretty, 0.68, solver), want);
  }

  MeasurementCombinationSpec bad = spec;
  bad.systematics[5].magnitudes.pop_back();
  // Systematics checked on several threads: the first failure in input order is reported, and
  // a failure before the systematics before any of theirs.
  MeasurementCombinationSpec two_bad = bad;
  two_bad.systematics[2].corr[0][1] += 0.5;
  MeasurementCombinationSpec head_bad = two_bad;
  head_bad.stat_covariance[0][1] += 1.0;
  MeasurementCombinationSpec certain = spec;
  for (SystematicSource& s : certain.systematics) s.error_on_error = 0.0;
  std::string bad_number = text;
  const std::size_t plus = bad_number.rfind("\"error_on_error\": ") + 18;
  bad_number.insert(plus, "+");
  // A truncated text, an invalid input, a rank-deficient correlation (prepared through its
  // eigenvalues), sizes all known (the closed form), and a number that is not one in the last
  // systematic (read by another thread), each with an invalid level and solver name as well.
  const std::string others[] = {text.substr(0, text.size() - 2),
                                compact(bad.to_json_pretty()),
                                compact(tl_test::wide_spec(30, 8, true).to_json_pretty()),
                                compact(certain.to_json_pretty()),
                                bad_number,
                                compact(two_bad.to_json_pretty()),
                                compact(head_bad.to_json_pretty())};
  for (const std::string& t : others) {
    for (const double level : {0.68, 1.0}) {
      for (const char* solver : {"numerical", "Numerical"}) {
        EXPECT_EQ(combined(t, level, solver), in_order(t, level, solver));
      }
    }
  }
  EXPECT_EQ(combined(others[1], 0.68, "numerical"),
            "combine: Validation error: systematics[5].magnitudes length mismatch: got=29 expected=30");
  EXPECT_EQ(combined(others[5], 0.68, "numerical"), "combine: Validation error: systematics[2].corr must be symmetric");
  EXPECT_EQ(combined(others[6], 0.68, "numerical"), "combine: Validation error: stat_covariance must be symmetric");
  EXPECT_NE(combined(others[3], 0.68, "numerical").find("\"closed_form_blue\""), std::string::npos);
  EXPECT_EQ(combined(bad_number, 0.68, "numerical"),
            "read: expected value at line 1 column " + std::to_string(plus + 1));
}

TEST(NumericalGvmRun, JobsLeftUnrunAreRunByFinish) {
  // A fork of fewer threads than jobs: what no thread took, finish() runs.
  const auto p = PreparedSpec::from_spec(tl_test::wide_spec(30, 8, false));
  ASSERT_TRUE(p) << p.error().display();
  const auto want = numerical_gvm_result(*p, 0.68);
  ASSERT_TRUE(want) << want.error().display();
  for (std::size_t ran : {0, 1, 2}) {
    NumericalGvmRun run(*p, 0.68);
    ASSERT_TRUE(run.fit());
    for (std::size_t i = 0; i < ran; ++i) run.job(i);
    const auto got = run.finish();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->to_json_pretty(), want->to_json_pretty()) << ran;
  }
}

}  // namespace
