/*
 * Estimates the difference in mean outcome between two arms after removing what a pooled linear
 * regression on covariates explains. The public overloads wrap their arms in borrowed views and
 * share cure_core, which validates, centres the data, solves for theta and then passes over the
 * inputs again for the residuals. R² from that fit scales the variance, and theta shifts each
 * arm's mean to the pooled covariate means. The single-covariate form runs the same core with one
 * column and computes a correlation from the cross-products it hands back.
 */
#include "inference/variance_reduction/adjust.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "inference/variance_reduction/sums.hpp"
#include "support/huge_pages.hpp"

namespace tl_inference::variance_reduction {

using tl_core::validation_error;

std::string_view method_text(VarianceReductionMethod m) noexcept {
  return m == VarianceReductionMethod::Cuped ? "cuped" : "cure";
}

namespace {

// Borrows everything it points to, so the caller's vectors must outlive the call; names and
// provenance are references even when empty.
struct ArmRef {
  std::span<const double> outcomes;
  tl_core::RowMajorView rows;
  const std::vector<std::string>& names;
  const std::vector<CovariateProvenance>& provenance;
  bool pre_treatment_only;
};

// Row i of an arm whose rows all have p values.
std::span<const double> row_of(const tl_core::RowMajorView& rows, std::size_t i) { return {rows.row(i), rows.cols()}; }

tl_core::Status check_widths(std::string_view label, const tl_core::RowMajorView& rows, std::size_t p) {
  // Equal-width rows are settled without a scan. Otherwise the loop looks for the first row that
  // differs, to quote its width.
  if (rows.ragged().empty() && rows.cols() == p) return {};
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const std::size_t w = rows.row_len(i);
    if (w != p) {
      return validation_error(std::string(label) + " covariate row has " + std::to_string(w) + " columns, expected " +
                              std::to_string(p));
    }
  }
  return {};
}

// The provenance list both arms agree on (derived from the names when neither carries one),
// checked against the columns and the names.
tl_core::Result<std::vector<CovariateProvenance>> resolve_provenance(const ArmRef& c, const ArmRef& v, std::size_t p) {
  std::vector<CovariateProvenance> prov;
  // When both arms carry a list the two must be equal, order included; when one does, it speaks
  // for both.
  if (!c.provenance.empty() && !v.provenance.empty()) {
    if (c.provenance != v.provenance)
      return validation_error("control/variant covariate provenance must match for CURE");
    prov = c.provenance;
  } else if (!c.provenance.empty()) {
    prov = c.provenance;
  } else if (!v.provenance.empty()) {
    prov = v.provenance;
  } else {
    for (auto& name : TL_TRY(normalize_multi_covariate_names(c.names, v.names, p))) {
      // The timing can be filled in because cure_core runs require_pre_treatment on both arms
      // before coming here.
      prov.push_back({std::move(name), CovariateTiming::PreTreatment, std::nullopt});
    }
  }
  // With neither names nor provenance there is nothing to check. The empty list is not an error,
  // but it leaves provenance_validated false in the result.
  if (prov.empty()) return prov;
  if (prov.size() != p) {
    return validation_error("covariate_provenance length (" + std::to_string(prov.size()) +
                            ") must match covariate columns (" + std::to_string(p) + ")");
  }
  const std::vector<std::string> names = TL_TRY(normalize_multi_covariate_names(c.names, v.names, p));
  if (!names.empty()) {
    for (std::size_t j = 0; j < p; ++j) {
      // Compared position by position, so the same names in another order fail.
      if (names[j] != prov[j].name)
        return validation_error("covariate_provenance names must match selected_covariates");
    }
  }
  for (std::size_t j = 0; j < p; ++j) {
    TL_TRY_VOID(validate_covariate_provenance("covariate_provenance[" + std::to_string(j) + "]", prov[j]));
  }
  return prov;
}

// Pooled centred cross-products of a one-column adjustment: Σx², Σxy, Σy².
struct PooledMoments {
  double sxx = 0.0;
  double sxy = 0.0;
  double syy = 0.0;
};

// Σ(y − y0) and Σ(x_j − x0_j) over one arm, in four interleaved partial sums.
struct ShiftedSums {
  double y = 0.0;
  std::vector<double> x;
};

ShiftedSums shifted_sums(const ArmRef& arm, double y0, const std::vector<double>& x0) {
  const std::size_t p = x0.size();
  const std::size_t n = arm.outcomes.size();
  // Four lanes of p + 1 slots each, the outcome first and then the covariates. Unit i goes to lane
  // i & 3: with p = 2, unit 7 adds to lane 3, which starts at slot 9.
  std::vector<double> acc(4 * (p + 1), 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double* a = acc.data() + (i & 3) * (p + 1);
    a[0] += arm.outcomes[i] - y0;
    const double* row = arm.rows.row(i);
    for (std::size_t j = 0; j < p; ++j) a[j + 1] += row[j] - x0[j];
  }
  ShiftedSums out;
  const auto total = [&](std::size_t k) {
    // Lanes are joined in fixed pairs, 0 with 1 and 2 with 3. Floating-point addition depends on
    // order, so regrouping can change the last digits of results.
    return (acc[k] + acc[(p + 1) + k]) + (acc[2 * (p + 1) + k] + acc[3 * (p + 1) + k]);
  };
  out.y = total(0);
  out.x.resize(p);
  for (std::size_t j = 0; j < p; ++j) out.x[j] = total(j + 1);
  return out;
}

tl_core::Result<CureResult> cure_core(const ArmRef& c, const ArmRef& v, PooledMoments* moments = nullptr) {
  TL_TRY_VOID(require_pre_treatment(c.pre_treatment_only, v.pre_treatment_only));
  TL_TRY_VOID(validate_covariate_rows("control", c.outcomes, c.rows));
  TL_TRY_VOID(validate_covariate_rows("variant", v.outcomes, v.rows));
  // Other control rows may still differ from row 0, so both arms are checked against p below,
  // before any code indexes p values in a row.
  const std::size_t p = c.rows.cols();  // the width of row 0
  TL_TRY_VOID(check_widths("variant", v.rows, p));
  TL_TRY_VOID(check_widths("control", c.rows, p));

  CureResult out;
  out.covariate_provenance = TL_TRY(resolve_provenance(c, v, p));
  if (!out.covariate_provenance.empty()) {
    for (const auto& rec : out.covariate_provenance) out.selected_covariates.push_back(rec.name);
  } else {
    out.selected_covariates = TL_TRY(normalize_multi_covariate_names(c.names, v.names, p));
  }

  const std::size_t nc = c.outcomes.size();
  const std::size_t nv = v.outcomes.size();
  const std::size_t n = nc + nv;
  // With as many coefficients as units the regression could fit the data exactly; three covariates
  // therefore need at least four units.
  if (n <= p) {
    return validation_error("CURE needs pooled observations > covariates, got n=" + std::to_string(n) +
                            " and p=" + std::to_string(p));
  }

  // Sums of each arm's values measured from the first control unit: a column that is the same
  // in every unit then centres to exact zeros, whatever its magnitude, and the centring loses
  // no digits to a large common offset.
  const double y0 = c.outcomes[0];
  const std::vector<double> x0(c.rows.row(0), c.rows.row(0) + p);
  const ShiftedSums sc = shifted_sums(c, y0, x0);
  const ShiftedSums sv = shifted_sums(v, y0, x0);
  const double dnc = static_cast<double>(nc);
  const double dnv = static_cast<double>(nv);
  const double dn = static_cast<double>(n);
  // Outcomes 1000000001 and 1000000003 give y0 = 1000000001 and a shifted sum of 2, so the mean is
  // y0 + 1 without ever summing the large values.
  out.mean_control = y0 + sc.y / dnc;
  out.mean_variant = y0 + sv.y / dnv;
  const double ybar = (sc.y + sv.y) / dn;  // pooled mean, measured from y0
  std::vector<double> xbar(p);             // pooled covariate means, measured from x0
  std::vector<double> dxc(p);              // arm covariate mean − pooled mean
  std::vector<double> dxv(p);
  for (std::size_t j = 0; j < p; ++j) {
    xbar[j] = (sc.x[j] + sv.x[j]) / dn;
    // For equal arms with covariate means 2 and 4 the pooled mean is 3, so dxc is -1 and dxv is
    // +1. The shift by x0 cancels in the difference.
    dxc[j] = sc.x[j] / dnc - xbar[j];
    dxv[j] = sv.x[j] / dnv - xbar[j];
  }
  // The brackets matter: x0 is taken off first, while the digits are intact. Folding x0 and xbar
  // into one mean would round it and could leave a constant column slightly off zero.
  const auto centred_x = [&](std::span<const double> row, std::size_t j) { return (row[j] - x0[j]) - xbar[j]; };
  const auto centred_y = [&](double y) { return (y - y0) - ybar; };

  double sst = 0.0;
  RegressionSolution reg;
  if (p == 1) {
    // One column: its decomposition needs only xᵀx and xᵀy, so nothing n-sized is formed.
    std::array<double, 3> m{};
    // Both arms add to the same three totals, since one slope is fitted to the pooled data.
    for (const ArmRef* arm : {&c, &v}) {
      const auto t = sums::lane_sums<3>(arm->outcomes.size(), [&](std::size_t i) {
        const double dx = centred_x(row_of(arm->rows, i), 0);
        const double dy = centred_y(arm->outcomes[i]);
        return std::array<double, 3>{dx * dx, dx * dy, dy * dy};
      });
      for (std::size_t k = 0; k < 3; ++k) m[k] += t[k];
    }
    sst = m[2];
    // Filled on the one-column path alone; with more columns the caller's moments keep their
    // zeros.
    if (moments != nullptr) *moments = {m[0], m[1], m[2]};
    reg = TL_TRY(solve_single_column(m[0], m[1], n));
  } else {
    // Centred design (column-major) and outcome; the solve factorises both in place.
    Eigen::MatrixXd xc(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    Eigen::VectorXd yc(static_cast<Eigen::Index>(n));
    // Written once and read a few times.
    tl_support::advise_huge_pages(xc.data(), n * p * sizeof(double), std::size_t{8} << 20);
    tl_support::advise_huge_pages(yc.data(), n * sizeof(double), std::size_t{8} << 20);
    // Runs on across both arms, so control fills the first nc rows and variant the rest, in xc and
    // yc alike.
    Eigen::Index r = 0;
    for (const ArmRef* arm : {&c, &v}) {
      for (std::size_t i = 0; i < arm->rows.rows(); ++i, ++r) {
        const auto row = row_of(arm->rows, i);
        for (std::size_t j = 0; j < p; ++j) xc(r, static_cast<Eigen::Index>(j)) = centred_x(row, j);
        yc[r] = centred_y(arm->outcomes[i]);
      }
    }
    // Must come before the solve, which overwrites yc.
    sst = sums::lane_sum(n, [&](std::size_t i) {
      const double d = yc[static_cast<Eigen::Index>(i)];
      return d * d;
    });
    reg = TL_TRY(solve_regression_with_guardrails_in_place(xc, yc));
  }

  // Residuals from the inputs: the design, when formed, was overwritten by its factorisation.
  double sse = 0.0;
  for (const ArmRef* arm : {&c, &v}) {
    sse += sums::lane_sum(arm->rows.rows(), [&](std::size_t i) {
      const auto row = row_of(arm->rows, i);
      double fitted = 0.0;
      for (std::size_t j = 0; j < p; ++j) fitted += centred_x(row, j) * reg.theta[j];
      const double r = centred_y(arm->outcomes[i]) - fitted;
      return r * r;
    });
  }
  double r2 = 0.0;
  // A nearly constant outcome leaves nothing to explain, so R² stays 0 and the division is
  // avoided. The clamp absorbs rounding, and also a fit that does worse than the mean.
  if (sst > 1e-12) r2 = std::clamp(1.0 - sse / sst, 0.0, 1.0);
  // With sst = 200 and sse = 150, R² is 0.25 and the factor 0.75, which makes the effective sample
  // multiplier 1.33.
  const double factor = std::clamp(1.0 - r2, 0.0, 1.0);

  out.adjusted_mean_control = out.mean_control;
  out.adjusted_mean_variant = out.mean_variant;
  for (std::size_t j = 0; j < p; ++j) {
    // Each mean moves to where it would lie at the pooled covariate means. With theta = 2, means
    // 10 and 15, dxc = -1 and dxv = 1, they become 12 and 13, and the effect is 1 instead of 5.
    out.adjusted_mean_control -= reg.theta[j] * dxc[j];
    out.adjusted_mean_variant -= reg.theta[j] * dxv[j];
  }
  out.effect = out.adjusted_mean_variant - out.adjusted_mean_control;
  const double s2c = TL_TRY(sample_variance(c.outcomes, out.mean_control));
  const double s2v = TL_TRY(sample_variance(v.outcomes, out.mean_variant));
  // The variance of a difference of independent means, each arm with its own sample variance and
  // size. It describes the unadjusted effect; the regression enters later through the factor.
  out.original_variance = s2c / static_cast<double>(nc) + s2v / static_cast<double>(nv);

  // The label follows the number of columns, so cure_adjust also reports Cuped when given a single
  // covariate.
  out.method = p == 1 ? VarianceReductionMethod::Cuped : VarianceReductionMethod::Cure;
  out.theta = reg.theta;
  out.r_squared = r2;
  out.variance_reduction_factor = factor;
  out.adjusted_variance = factor * out.original_variance;
  // A practically perfect fit reports infinity instead of dividing by a factor near zero.
  out.effective_sample_multiplier = factor > 1e-12 ? 1.0 / factor : std::numeric_limits<double>::infinity();
  out.num_covariates = p;
  out.provenance_validated = out.covariate_provenance.size() == p;
  out.solver = reg.solver;
  out.regression_rank = reg.rank;
  out.condition_number = reg.condition_number;
  out.ridge_lambda = reg.ridge_lambda;
  out.pre_treatment_only = true;
  return out;
}

}  // namespace

tl_core::Result<CureResult> cure_adjust(const MultiCovariateArmData& control, const MultiCovariateArmData& variant) {
  const ArmRef c{control.outcomes, control.covariates.view(), control.covariate_names, control.covariate_provenance,
                 control.pre_treatment_only};
  const ArmRef v{variant.outcomes, variant.covariates.view(), variant.covariate_names, variant.covariate_provenance,
                 variant.pre_treatment_only};
  return cure_core(c, v);
}

tl_core::Result<CureResult> cure_adjust(const MultiCovariateArmView& control, const MultiCovariateArmView& variant) {
  const ArmRef c{control.outcomes, control.covariates, control.covariate_names, control.covariate_provenance,
                 control.pre_treatment_only};
  const ArmRef v{variant.outcomes, variant.covariates, variant.covariate_names, variant.covariate_provenance,
                 variant.pre_treatment_only};
  return cure_core(c, v);
}

tl_core::Result<CupedResult> cuped_adjust(const ArmData& control, const ArmData& variant) {
  const SingleArmView c{control.outcomes, control.covariates, control.covariate_name, control.covariate_provenance,
                        control.pre_treatment_only};
  const SingleArmView v{variant.outcomes, variant.covariates, variant.covariate_name, variant.covariate_provenance,
                        variant.pre_treatment_only};
  // The vectors are only viewed, so this overload and the one below share all checks and
  // arithmetic.
  return cuped_adjust(c, v);
}

tl_core::Result<CupedResult> cuped_adjust(const SingleArmView& control, const SingleArmView& variant) {
  TL_TRY_VOID(require_pre_treatment(control.pre_treatment_only, variant.pre_treatment_only));
  TL_TRY_VOID(validate_single_covariate_values("control", control.outcomes, control.covariates));
  TL_TRY_VOID(validate_single_covariate_values("variant", variant.outcomes, variant.covariates));
  std::vector<std::string> names =
      TL_TRY(normalize_single_covariate_names(control.covariate_name, variant.covariate_name));
  // Checked here because both arms are given one shared list further down, where a mismatch could
  // no longer show.
  if (control.covariate_provenance && variant.covariate_provenance &&
      *control.covariate_provenance != *variant.covariate_provenance) {
    return validation_error("control/variant covariate provenance must match for CUPED");
  }
  const std::optional<CovariateProvenance>& prov =
      control.covariate_provenance ? control.covariate_provenance : variant.covariate_provenance;
  std::vector<CovariateProvenance> provenance;
  if (prov) {
    TL_TRY_VOID(validate_covariate_provenance("covariate", *prov));
    // A name given with the arms must agree with the provenance; without one, the provenance
    // supplies the name.
    if (!names.empty() && names.front() != prov->name) {
      return validation_error("covariate provenance name '" + prov->name + "' must match selected covariate '" +
                              names.front() + "'");
    }
    provenance.push_back(*prov);
  } else if (!names.empty()) {
    provenance.push_back({names.front(), CovariateTiming::PreTreatment, std::nullopt});
  }

  // One-column arms: the covariate vector is already the row-major block.
  const ArmRef c{control.outcomes, tl_core::RowMajorView(control.covariates.data(), control.covariates.size(), 1),
                 names, provenance, true};
  const ArmRef v{variant.outcomes, tl_core::RowMajorView(variant.covariates.data(), variant.covariates.size(), 1),
                 names, provenance, true};
  PooledMoments moments;
  CureResult cure = TL_TRY(cure_core(c, v, &moments));

  // Pooled correlation of outcome and covariate: the centred cross-products of the regression
  // divided by n − 1.
  const double nn = static_cast<double>(control.outcomes.size() + variant.outcomes.size());
  // The divisor n - 1 cancels in rho but sets the scale on which the 1e-12 thresholds below apply.
  const double cov = moments.sxy / (nn - 1.0);
  const double vx = moments.sxx / (nn - 1.0);
  const double vy = moments.syy / (nn - 1.0);
  double rho = 0.0;
  // A nearly constant outcome or covariate has no usable correlation and leaves rho at 0. Sums sxy
  // = 30, sxx = 50 and syy = 200 give 30 / sqrt(50 * 200) = 0.3. Taking the roots separately keeps
  // the product of two extreme variances from overflowing or underflowing.
  if (vx > 1e-12 && vy > 1e-12) rho = std::clamp(cov / (std::sqrt(vx) * std::sqrt(vy)), -1.0, 1.0);

  CupedResult out;
  out.method = VarianceReductionMethod::Cuped;
  out.mean_control = cure.mean_control;
  out.mean_variant = cure.mean_variant;
  out.adjusted_mean_control = cure.adjusted_mean_control;
  out.adjusted_mean_variant = cure.adjusted_mean_variant;
  out.effect = cure.effect;
  // One column gives one coefficient, so front() is the whole vector.
  out.theta = cure.theta.front();
  out.rho = rho;
  out.r_squared = cure.r_squared;
  out.variance_reduction_factor = cure.variance_reduction_factor;
  out.original_variance = cure.original_variance;
  out.adjusted_variance = cure.adjusted_variance;
  out.effective_sample_multiplier = cure.effective_sample_multiplier;
  out.num_covariates = 1;
  out.selected_covariates = std::move(cure.selected_covariates);
  out.covariate_provenance = std::move(cure.covariate_provenance);
  out.provenance_validated = cure.provenance_validated;
  out.solver = cure.solver;
  out.regression_rank = cure.regression_rank;
  out.condition_number = cure.condition_number;
  out.ridge_lambda = cure.ridge_lambda;
  out.pre_treatment_only = true;
  return out;
}

}  // namespace tl_inference::variance_reduction
