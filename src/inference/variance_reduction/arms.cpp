/*
 * Checks the input of the CUPED and CURE adjustments and computes the means, variances and
 * covariances they need. Overloads taking an arm record forward to functions on borrowed values,
 * so owned and borrowed data meet the same tests. Failures come back through the returned Status
 * or Result. The statistics test sizes but not finiteness, so validation has to run first, and the
 * means must be computed before the variance and covariance that take them as arguments. No state
 * is kept between calls.
 */
#include "inference/variance_reduction/arms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"
#include "inference/variance_reduction/sums.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"

namespace tl_inference::variance_reduction {

using tl_core::validation_error;

// These strings are also what timing_from_text compares against, so changing one changes both
// directions of the conversion.
std::string_view timing_text(CovariateTiming t) noexcept {
  switch (t) {
    case CovariateTiming::PreTreatment:
      return "pre_treatment";
    case CovariateTiming::Unknown:
      return "unknown";
    case CovariateTiming::PostTreatment:
      return "post_treatment";
    case CovariateTiming::Mixed:
      return "mixed";
  }
  // Reached only when t holds a value outside the enumerators; the switch has no default.
  return "unknown";
}

// Tries each enumerator's own text, so the two conversions cannot drift apart. A new enumerator
// has to be added to this list or its text will not be recognised.
std::optional<CovariateTiming> timing_from_text(std::string_view text) noexcept {
  for (auto t : {CovariateTiming::PreTreatment, CovariateTiming::Unknown, CovariateTiming::PostTreatment,
                 CovariateTiming::Mixed}) {
    if (text == timing_text(t)) return t;
  }
  return std::nullopt;
}

// Looks only at the flags of the two arms; the timing recorded in a provenance entry is judged
// separately by validate_covariate_provenance.
tl_core::Status require_pre_treatment(bool control_pre_treatment_only, bool variant_pre_treatment_only) {
  if (!control_pre_treatment_only || !variant_pre_treatment_only) {
    return validation_error("CUPED/CURE covariates must be pre-treatment only");
  }
  return {};
}

namespace {

using tl_support::all_finite;

}  // namespace

tl_core::Status validate_single_covariate_arm(std::string_view label, const ArmData& arm) {
  return validate_single_covariate_values(label, arm.outcomes, arm.covariates);
}

// Lengths are compared before the count, so 5 outcomes against 0 covariates is reported as a
// mismatch, not as too few observations. Two observations are the minimum because the sample
// variance divides by n - 1.
tl_core::Status validate_single_covariate_values(std::string_view label, std::span<const double> outcomes,
                                                 std::span<const double> covariates) {
  const std::string l(label);
  if (outcomes.size() != covariates.size()) {
    return validation_error(l + " outcomes/covariates length mismatch: " + std::to_string(outcomes.size()) + " vs " +
                            std::to_string(covariates.size()));
  }
  if (outcomes.size() < 2) return validation_error(l + " arm needs at least 2 observations for CUPED");
  // A single NaN or infinity would spread through the sums into every statistic of the arm.
  TL_TRY_VOID(tl_core::check_finite({}, l + " outcomes", outcomes));
  TL_TRY_VOID(tl_core::check_finite({}, l + " covariates", covariates));
  return {};
}

tl_core::Status validate_multi_covariate_arm(std::string_view label, const MultiCovariateArmData& arm) {
  return validate_covariate_rows(label, arm.outcomes, arm.covariates.view());
}

tl_core::Status validate_covariate_rows(std::string_view label, std::span<const double> outcomes,
                                        const tl_core::RowMajorView& rows) {
  const std::string l(label);
  if (outcomes.size() != rows.rows()) {
    return validation_error(l + " outcomes/covariates length mismatch: " + std::to_string(outcomes.size()) + " vs " +
                            std::to_string(rows.rows()));
  }
  if (outcomes.size() < 2) return validation_error(l + " arm needs at least 2 observations for CURE");
  TL_TRY_VOID(tl_core::check_finite({}, l + " outcomes", outcomes));
  // Rectangular non-empty rows are checked at once; the row scan below names the first bad row.
  if (rows.ragged().empty() && rows.cols() > 0 && all_finite(rows.values())) return {};
  // Walks the ragged records in step with the rows, which relies on them being in ascending row
  // order. With records for rows 2 and 5 it waits at 2 through rows 0 and 1, matches at 2, then
  // waits for 5.
  auto ragged = rows.ragged().begin();
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const bool is_ragged = ragged != rows.ragged().end() && ragged->row == i;
    const std::size_t len = is_ragged ? ragged->len : rows.cols();
    // When cols() is 0 a row without a ragged record has length 0, so it is refused here before
    // its values are looked at.
    if (len == 0) return validation_error(l + " covariate row " + std::to_string(i) + " must be non-empty");
    const std::string name = l + " covariate row " + std::to_string(i);
    if (is_ragged) {
      // Its values are not kept, only whether they were finite: refused as a value would be.
      if (!ragged->finite) return tl_core::check_finite({}, name, std::numeric_limits<double>::quiet_NaN());
      ++ragged;
    } else {
      TL_TRY_VOID(tl_core::check_finite({}, name, std::span<const double>(rows.row(i), len)));
    }
  }
  // Non-empty, finite rows of unequal width also arrive here and pass: this function does not
  // require a common width.
  return {};
}

// The name is tested before the timing, so a blank name is the error reported even for a
// post-treatment covariate. A name made only of whitespace counts as blank.
tl_core::Status validate_covariate_provenance(std::string_view label, const CovariateProvenance& provenance) {
  const std::string l(label);
  if (tl_support::text::trim_unicode_space(provenance.name).empty()) {
    return validation_error(l + ".name must be non-empty");
  }
  switch (provenance.timing) {
    case CovariateTiming::PreTreatment:
      return {};
    case CovariateTiming::Unknown:
      return validation_error(l + " has unknown timing; CUPED/CURE require explicit pre-treatment covariates");
    case CovariateTiming::PostTreatment:
      return validation_error(l + " is post-treatment; leakage-prone covariates are not allowed in CUPED/CURE");
    case CovariateTiming::Mixed:
      return validation_error(l +
                              " mixes pre- and post-treatment data; CUPED/CURE require pre-treatment covariates only");
  }
  return {};
}

// One arm's name is enough; two must be equal, and with neither the list is empty. A present but
// empty string still counts as declared, so "" against "age" is a mismatch. The arguments are
// taken by value so that the chosen name can be moved out.
tl_core::Result<std::vector<std::string>> normalize_single_covariate_names(std::optional<std::string> control,
                                                                           std::optional<std::string> variant) {
  if (control && variant) {
    if (*control != *variant) return validation_error("control/variant covariate names must match for CUPED");
    return std::vector<std::string>{std::move(*control)};
  }
  if (control) return std::vector<std::string>{std::move(*control)};
  if (variant) return std::vector<std::string>{std::move(*variant)};
  return std::vector<std::string>{};
}

// An empty list means the arm declared nothing, and the other arm's list is then used. Two
// declared lists are compared by position, so {"age", "spend"} and {"spend", "age"} do not match.
tl_core::Result<std::vector<std::string>> normalize_multi_covariate_names(const std::vector<std::string>& control,
                                                                          const std::vector<std::string>& variant,
                                                                          std::size_t p) {
  std::vector<std::string> names;
  if (!control.empty() && !variant.empty()) {
    if (control != variant) return validation_error("control/variant selected covariates must match for CURE");
    names = control;
  } else if (!control.empty()) {
    names = control;
  } else if (!variant.empty()) {
    names = variant;
  } else {
    // Returns ahead of the length test: undeclared names are accepted for any p.
    return names;
  }
  if (names.size() != p) {
    return validation_error("selected_covariates length (" + std::to_string(names.size()) +
                            ") must match covariate columns (" + std::to_string(p) + ")");
  }
  return names;
}

tl_core::Result<double> mean(std::span<const double> x) {
  if (x.empty()) return validation_error("mean requires non-empty input");
  return sums::lane_sum(x.size(), [&](std::size_t i) { return x[i]; }) / static_cast<double>(x.size());
}

// The caller supplies the mean m, which is not checked against x. For x = {1, 3} and m = 2 the
// squares sum to 2, and dividing by n - 1 = 1 gives 2.
tl_core::Result<double> sample_variance(std::span<const double> x, double m) {
  if (x.size() < 2) return validation_error("variance requires at least two observations");
  const double s = sums::lane_sum(x.size(), [&](std::size_t i) { return (x[i] - m) * (x[i] - m); });
  return s / static_cast<double>(x.size() - 1);
}

// Uses the same n - 1 divisor as sample_variance, so a ratio of the two is free of n. For x = {1,
// 3}, y = {2, 8} and means 2 and 5 the products 3 + 3 give 6.
tl_core::Result<double> sample_covariance(std::span<const double> x, std::span<const double> y, double mx, double my) {
  if (x.size() != y.size()) {
    return validation_error("covariance length mismatch: " + std::to_string(x.size()) + " vs " +
                            std::to_string(y.size()));
  }
  if (x.size() < 2) return validation_error("covariance requires at least two observations");
  const double s = sums::lane_sum(x.size(), [&](std::size_t i) { return (x[i] - mx) * (y[i] - my); });
  return s / static_cast<double>(x.size() - 1);
}

tl_core::Result<std::vector<double>> column_means(const tl_core::RowMajorView& rows, std::size_t p) {
  if (rows.rows() == 0) return validation_error("covariate matrix must contain at least one row");
  // Four interleaved partial sums per column, as in sums::lane_sum.
  std::vector<double> acc(4 * p, 0.0);
  // Bounds the inner loop by both widths, so it neither reads past cols() nor writes into the next
  // partial sum's block of p entries.
  const std::size_t w = std::min(rows.cols(), p);
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const double* row = rows.row(i);
    // Row i adds to partial sum i mod 4: rows 0 and 4 share the first block, rows 1 and 5 the
    // second. Column j of block k is at acc[k * p + j].
    double* a = acc.data() + (i & 3) * p;
    for (std::size_t j = 0; j < w; ++j) a[j] += row[j];
  }
  std::vector<double> out(p);
  for (std::size_t j = 0; j < p; ++j) {
    // The pairing of the four sums is part of the result: another order may change the last bits.
    out[j] = ((acc[j] + acc[p + j]) + (acc[2 * p + j] + acc[3 * p + j])) / static_cast<double>(rows.rows());
  }
  return out;
}

}  // namespace tl_inference::variance_reduction
