/*
 * Estimates how likely each customer was to be treated, and from that the effect of treatment on
 * churning by a horizon. fit_propensity fits a logistic regression and returns bounded scores,
 * which churn_uplift passes to the doubly robust estimator with a binary outcome and one constant
 * prediction per arm. A sensitivity bound is then added when it can be computed. The score fit and
 * the estimator must succeed, while the bound may fail without losing the result.
 */
#include "workflows/churn/uplift.hpp"

#include <algorithm>
#include <cmath>

#include "inference/econometrics/aipw.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/regression/logistic.hpp"

namespace tl_inference::churn {

tl_core::Result<std::vector<double>> fit_propensity(std::span<const std::uint8_t> treated,
                                                    tl_core::RowMajorView covariates) {
  // The design is 1.0 then each row's values; a ragged row stays ragged, one longer, so that the
  // model refuses it as it would the rows given one by one.
  const std::size_t n = covariates.rows();
  const std::size_t p = covariates.cols();
  tl_core::RowMajorMatrix design;
  design.rows = n;
  design.cols = p + 1;
  design.values.resize(n * (p + 1));
  for (std::size_t i = 0; i < n; ++i) {
    double* d = design.values.data() + i * (p + 1);
    d[0] = 1.0;
    // The values go in after the leading 1.0, so beta[0] is the intercept and beta[k] belongs to
    // covariate k - 1.
    std::copy_n(covariates.row(i), p, d + 1);
  }
  for (const tl_core::RaggedRow& r : covariates.ragged()) design.ragged.push_back({r.row, r.len + 1, r.finite});
  const auto model = TL_TRY(regression::LogisticRegressionModel::create(
      design.view(), std::vector<std::uint8_t>(treated.begin(), treated.end()), false));
  const mle::MaximumLikelihoodEstimator estimator;
  const optimizer::OptimizationResult opt = TL_TRY(estimator.fit_minimum(model));
  const std::vector<double>& beta = opt.x;
  const std::size_t m = std::min(beta.size(), design.cols);
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* d = design.values.data() + i * design.cols;
    double eta = 0.0;
    for (std::size_t k = 0; k < m; ++k) eta += d[k] * beta[k];
    // A linear score of 0 gives 0.5, and 10 gives 0.99995, cut to 0.99. The limits keep an inverse
    // weight at 100 or below.
    scores[i] = std::clamp(1.0 / (1.0 + std::exp(-eta)), 0.01, 0.99);
  }
  return scores;
}

tl_core::Result<ChurnUpliftResult> churn_uplift(std::span<const double> times, std::span<const std::uint8_t> events,
                                                std::span<const std::uint8_t> treated, tl_core::RowMajorView covariates,
                                                double horizon) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || treated.size() != n || covariates.rows() != n) {
    return tl_core::validation_error("all input arrays must have the same length");
  }
  std::vector<double> y(n);
  // The horizon is inclusive: an event at time 30 with horizon 30 counts as 1. A customer with no
  // event by then counts as 0, even when observation ended earlier.
  for (std::size_t i = 0; i < n; ++i) y[i] = (events[i] != 0 && times[i] <= horizon) ? 1.0 : 0.0;
  const std::vector<double> scores = TL_TRY(fit_propensity(treated, covariates));

  ChurnUpliftResult out;
  double sum1 = 0.0;
  double sum0 = 0.0;
  std::vector<double> y_treated;
  std::vector<double> y_control;
  for (std::size_t i = 0; i < n; ++i) {
    if (treated[i] == 1) {
      ++out.n_treated;
      sum1 += y[i];
      y_treated.push_back(y[i]);
    } else {
      ++out.n_control;
      sum0 += y[i];
      y_control.push_back(y[i]);
    }
  }
  // An arm with no customers gets a mean of 0 instead of a division by zero.
  const double m1 = out.n_treated > 0 ? sum1 / static_cast<double>(out.n_treated) : 0.0;
  const double m0 = out.n_control > 0 ? sum0 / static_cast<double>(out.n_control) : 0.0;
  // The outcome prediction is the arm's mean for each customer, so covariates influence the
  // estimate through the scores alone.
  const std::vector<double> mu1(n, m1);
  const std::vector<double> mu0(n, m0);
  const auto aipw = TL_TRY(econometrics::aipw::aipw_ate(y, treated, scores, mu1, mu0, 0.01));
  out.ate = aipw.ate;
  out.se = aipw.se;
  out.ci_lower = aipw.ci_lower;
  out.ci_upper = aipw.ci_upper;

  std::vector<double> gammas(21);
  // The grid is 1.0, 1.1, ... 3.0. Each value is divided out from an integer, so no rounding
  // builds up as it would by adding 0.1 repeatedly.
  for (int k = 0; k <= 20; ++k) gammas[static_cast<std::size_t>(k)] = static_cast<double>(10 + k) / 10.0;
  // The outcomes of each arm are in input order, which decides the pairing. A refusal here leaves
  // gamma_critical empty and does not fail the analysis.
  if (auto bounds = econometrics::aipw::rosenbaum_bounds(y_treated, y_control, gammas)) {
    out.gamma_critical = bounds->gamma_critical;
  }
  return out;
}

}  // namespace tl_inference::churn
