/*
 * Turns caller-supplied outcomes, propensities and model predictions into effect estimates and
 * sensitivity bounds; no model is fitted here. The averaging routine validates its arrays, builds
 * one corrected score per kept observation, and derives the estimate, standard error and interval
 * from those scores alone. The matched-pair routine reduces the pairs to signed ranks, then reuses
 * the same three rank sums for each gamma, reading its p-values from the normal tail helper.
 * Neither routine keeps state between calls.
 */
#include "inference/econometrics/aipw.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/checks.hpp"
#include "inference/econometrics/labels.hpp"

namespace tl_inference::econometrics::aipw {

namespace {

constexpr double kZ95 = 1.96;

// Upper tail of the standard normal by Abramowitz & Stegun 26.2.17 (|error| < 7.5e-8).
double normal_upper_tail(double z) {
  // Beyond 8 in either direction the tail is taken as exactly 0 or 1 and the polynomial is
  // skipped.
  if (z > 8.0) return 0.0;
  if (z < -8.0) return 1.0;
  const double x = std::abs(z);
  const double k = 1.0 / (1.0 + 0.2316419 * x);
  const double phi = std::exp(-x * x / 2.0) / 2.5066282746310002;
  const double poly = k * (0.31938153 + k * (-0.356563782 + k * (1.781477937 + k * (-1.821255978 + k * 1.330274429))));
  const double t = phi * poly;
  // The polynomial gives the tail for |z|, so negative z uses symmetry: z = -1.96 gives 1 - 0.025
  // = 0.975.
  return z >= 0.0 ? t : 1.0 - t;
}

}  // namespace

tl_core::Result<AipwResult> aipw_ate(std::span<const double> y, std::span<const std::uint8_t> treat,
                                     std::span<const double> propensity, std::span<const double> mu1,
                                     std::span<const double> mu0, double trim) {
  const std::size_t n = y.size();
  if (n == 0) return tl_core::validation_error("y must be non-empty");
  if (treat.size() != n || propensity.size() != n || mu1.size() != n || mu0.size() != n) {
    return tl_core::validation_error("All input arrays must have the same length");
  }
  // Written as a negated range test so that a not-a-number trim is refused too. Below 0.5 the
  // interval [trim, 1 - trim] cannot be empty.
  if (!(trim >= 0.0 && trim < 0.5)) return tl_core::validation_error("trim must be in [0, 0.5)");
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  TL_TRY_VOID(tl_core::check_finite({}, "propensity", propensity));
  TL_TRY_VOID(tl_core::check_finite({}, "mu1", mu1));
  TL_TRY_VOID(tl_core::check_finite({}, "mu0", mu0));
  std::vector<double> psi;
  psi.reserve(n);
  AipwResult r;
  double sum_e = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before trimming, so a bad code fails the call even on a row that would be dropped.
    if (treat[i] > 1) return tl_core::validation_error("treat must be 0 or 1");
    const double e = propensity[i];
    if (e < trim || e > 1.0 - trim) continue;
    const double t = treat[i];
    // The predicted effect plus a weighted residual from the arm actually observed; t zeroes the
    // other arm's term. With mu1 = 3, mu0 = 1, e = 0.5 and a treated y = 4, the score is 2 + 1 /
    // 0.5 = 4.
    psi.push_back(mu1[i] - mu0[i] + t * (y[i] - mu1[i]) / e - (1.0 - t) * (y[i] - mu0[i]) / (1.0 - e));
    if (treat[i] == 1) {
      ++r.n_treated;
    } else {
      ++r.n_control;
    }
    sum_e += e;
  }
  if (psi.empty()) return tl_core::computation_error("No observations left after propensity score trimming");
  if (r.n_treated == 0 || r.n_control == 0) {
    return tl_core::computation_error("Need both treated and control observations after trimming");
  }
  const auto m = static_cast<double>(psi.size());
  r.ate = std::accumulate(psi.begin(), psi.end(), 0.0) / m;
  double ss = 0.0;
  for (double v : psi) ss += (v - r.ate) * (v - r.ate);
  // Variance of the mean with divisor m, not m - 1: scores 1 and 3 give ss = 2 and se = sqrt(2 /
  // 4), about 0.707.
  r.se = std::sqrt(std::max(ss / (m * m), 0.0));
  r.ci_lower = r.ate - kZ95 * r.se;
  r.ci_upper = r.ate + kZ95 * r.se;
  r.mean_propensity = sum_e / m;
  return r;
}

tl_core::Result<RosenbaumResult> rosenbaum_bounds(std::span<const double> y_treated, std::span<const double> y_control,
                                                  std::span<const double> gammas) {
  if (y_treated.empty()) return tl_core::validation_error("Matched pairs must be non-empty");
  if (y_control.size() != y_treated.size()) {
    return tl_core::validation_error("y_treated and y_control must have the same length");
  }
  if (gammas.empty()) return tl_core::validation_error("gammas must be non-empty");
  for (double g : gammas) {
    if (g < 1.0) return tl_core::validation_error("All gamma values must be >= 1.0");
  }
  TL_TRY_VOID(tl_core::check_finite({}, "y_treated", y_treated));
  TL_TRY_VOID(tl_core::check_finite({}, "y_control", y_control));
  RosenbaumResult r;
  r.gammas.assign(gammas.begin(), gammas.end());
  std::vector<double> d;
  d.reserve(y_treated.size());
  for (std::size_t i = 0; i < y_treated.size(); ++i) {
    const double diff = y_treated[i] - y_control[i];
    // Pairs without a difference carry no sign, so they are dropped before ranking and do not use
    // up a rank.
    if (diff != 0.0 && !std::isnan(diff)) d.push_back(diff);
  }
  if (d.empty()) {
    r.p_upper.assign(gammas.size(), 1.0);
    r.p_lower.assign(gammas.size(), 1.0);
    r.gamma_critical = 1.0;
    return r;
  }
  // Distinct ranks by |d|, ties in input order.
  std::vector<std::size_t> order(d.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::abs(d[a]) < std::abs(d[b]); });
  // For differences 2, -1, 3 the ranks are 2, 1, 3, so t_plus = 5, s1 = 6 and s2 = 14.
  double t_plus = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const auto rank = static_cast<double>(pos + 1);
    if (d[order[pos]] > 0.0) t_plus += rank;
    s1 += rank;
    s2 += rank * rank;
  }
  for (double g : gammas) {
    const auto bound = [&](double p) {
      // If each difference is positive with probability p, t_plus has mean p·s1 and this variance.
      // With the sums 5, 6, 14 and p = 0.5, z = (5 - 3) / sqrt(3.5), about 1.07, and the tail is
      // about 0.14.
      const double v = p * (1.0 - p) * s2;
      const double z = v > 0.0 ? (t_plus - p * s1) / std::sqrt(v) : 0.0;
      return normal_upper_tail(z);
    };
    const double up = bound(g / (1.0 + g));
    r.p_upper.push_back(up);
    r.p_lower.push_back(bound(1.0 / (1.0 + g)));
    // Set at most once, and left empty when no upper bound passes 0.05. It is the smallest such
    // gamma only if the caller lists gammas in ascending order.
    if (!r.gamma_critical && up > 0.05) r.gamma_critical = g;
  }
  return r;
}

}  // namespace tl_inference::econometrics::aipw
