/*
 * Compares the retention of treated and control customers over a horizon. Input checks come first,
 * then each row gets a propensity score, rows outside the trimming band are dropped, and the rest
 * are split into two arms. Each arm's Kaplan-Meier curve supplies its restricted mean, its median
 * and its survival at the requested horizons. The inverse-propensity weights collected during the
 * split feed the effective sample sizes.
 */
#include "workflows/churn/survival_uplift.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "workflows/churn/uplift.hpp"

namespace tl_inference::churn {

// Sums rectangles under a curve that starts at 1 at time 0; the steps must be in ascending time.
// With steps (1, 0.8) and (3, 0.5) and tau 4 the area is 1 + 1.6 + 0.5 = 3.1; with tau 2 it is 1 +
// 0.8 = 1.8.
double compute_rmst(std::span<const survival::KaplanMeierStep> steps, double tau) {
  // Without steps survival stays at 1, so the area is tau itself; a tau of 0 or less gives 0.
  if (steps.empty() || tau <= 0.0) return std::max(tau, 0.0);
  double area = 0.0;
  double s = 1.0;
  double t = 0.0;
  for (const survival::KaplanMeierStep& step : steps) {
    // A drop at exactly tau has no width left to act on, so the current level closes the area.
    if (step.time >= tau) return area + (tau - t) * s;
    area += s * (step.time - t);
    s = step.survival;
    t = step.time;
  }
  return area + (tau - t) * s;
}

namespace {

// The curve's value at h, with a drop at exactly h already counted; before the first step it is 1.
double survival_at(const survival::KaplanMeierEstimate& km, double h) {
  double s = 1.0;
  for (const survival::KaplanMeierStep& step : km.steps) {
    if (step.time > h) break;
    s = step.survival;
  }
  return s;
}

struct WeightSums {
  double sum = 0.0;
  double sum_sq = 0.0;
  // Effective sample size (sum of w)^2 / (sum of w^2): equal weights give the number of rows,
  // weights 1 and 3 give 16 / 10 = 1.6, and an empty arm gives 0.
  double ess() const { return sum_sq > 0.0 ? sum * sum / sum_sq : 0.0; }
};

}  // namespace

tl_core::Result<SurvivalUpliftReport> survival_uplift_report(std::span<const double> times,
                                                             std::span<const std::uint8_t> events,
                                                             std::span<const std::uint8_t> treated,
                                                             tl_core::RowMajorView covariates, double horizon,
                                                             double trim, std::span<const double> eval_horizons) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || treated.size() != n) {
    return tl_core::validation_error("all arrays must have the same length");
  }
  if (horizon <= 0.0) return tl_core::validation_error("horizon must be positive");
  TL_TRY_VOID(tl_core::check_finite({}, "times", times));
  // Every row's values, a ragged row's included: its slot holds zeros, its finiteness is kept.
  const bool ragged_finite = std::all_of(covariates.ragged().begin(), covariates.ragged().end(),
                                         [](const tl_core::RaggedRow& r) { return r.finite; });
  if (!ragged_finite || !tl_support::all_finite({covariates.data(), covariates.rows() * covariates.cols()})) {
    return tl_core::non_finite_error("covariates must contain only finite values");
  }

  SurvivalUpliftReport out;
  out.n_total = n;
  out.horizon = horizon;
  std::vector<double> scores;
  // Scores are modelled when there is one covariate row per customer and at least one column.
  // Otherwise each customer gets the treated share, held in [0.01, 0.99]: 30 treated of 100 gives
  // 0.3 throughout.
  if (covariates.rows() == n && covariates.cols() != 0) {
    scores = TL_TRY(fit_propensity(treated, covariates));
    out.ipw_applied = true;
  } else {
    std::size_t n_treated = 0;
    for (std::uint8_t t : treated) n_treated += t == 1 ? 1 : 0;
    scores.assign(n, std::clamp(static_cast<double>(n_treated) / static_cast<double>(n), 0.01, 0.99));
  }

  WeightSums w_treated;
  WeightSums w_control;
  double sum_e = 0.0;
  double min_e = std::numeric_limits<double>::infinity();
  double max_e = -std::numeric_limits<double>::infinity();
  std::vector<double> t_treated, t_control;
  std::vector<std::uint8_t> e_treated, e_control;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = scores[i];
    // Both ends of the band are kept: a trim of 0.05 retains 0.05 to 0.95. A trim above 0.5 leaves
    // no score in the band, and the check after the loop then returns an error.
    if (e < trim || e > 1.0 - trim) {
      ++out.n_trimmed;
      continue;
    }
    ++out.n_after_trim;
    sum_e += e;
    min_e = std::min(min_e, e);
    max_e = std::max(max_e, e);
    // A flag of exactly 1 means treated; other values fall into the control arm.
    if (treated[i] == 1) {
      const double w = 1.0 / e;
      w_treated.sum += w;
      w_treated.sum_sq += w * w;
      t_treated.push_back(times[i]);
      e_treated.push_back(events[i]);
    } else {
      // The weight is the inverse probability of the arm the customer is in: at score 0.8 a
      // treated row weighs 1.25 and a control row 5.
      const double w = 1.0 / (1.0 - e);
      w_control.sum += w;
      w_control.sum_sq += w * w;
      t_control.push_back(times[i]);
      e_control.push_back(events[i]);
    }
  }
  if (out.n_after_trim == 0) return tl_core::validation_error("no observations after trimming");
  out.ess_treated = w_treated.ess();
  out.ess_control = w_control.ess();
  out.mean_propensity = sum_e / static_cast<double>(out.n_after_trim);
  out.min_propensity = std::isfinite(min_e) ? min_e : 0.0;
  out.max_propensity = std::isfinite(max_e) ? max_e : 1.0;
  // Both arms must have rows before the curves are drawn, since the differences below need two
  // curves.
  if (t_treated.empty() || t_control.empty()) {
    return tl_core::validation_error("need both treated and control observations after trimming");
  }
  // Only the steps and the median are read from these estimates; the 0.95 level is not reported.
  const survival::KaplanMeierEstimate km_t = TL_TRY(survival::kaplan_meier(t_treated, e_treated, 0.95));
  const survival::KaplanMeierEstimate km_c = TL_TRY(survival::kaplan_meier(t_control, e_control, 0.95));
  out.rmst_treated = compute_rmst(km_t.steps, horizon);
  out.rmst_control = compute_rmst(km_c.steps, horizon);
  out.delta_rmst = out.rmst_treated - out.rmst_control;
  for (double h : eval_horizons) {
    SurvivalDiffPoint p;
    p.horizon = h;
    p.survival_treated = survival_at(km_t, h);
    p.survival_control = survival_at(km_c, h);
    p.delta_survival = p.survival_treated - p.survival_control;
    out.survival_diffs.push_back(p);
  }
  auto events_of = [](const std::vector<std::uint8_t>& e) {
    std::uint64_t k = 0;
    for (std::uint8_t v : e) k += v != 0 ? 1 : 0;
    return k;
  };
  out.arms.push_back({"treated", t_treated.size(), events_of(e_treated), out.rmst_treated, km_t.median});
  out.arms.push_back({"control", t_control.size(), events_of(e_control), out.rmst_control, km_c.median});
  return out;
}

}  // namespace tl_inference::churn
