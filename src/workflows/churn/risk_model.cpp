/*
 * Fits a Cox model by minimising its negative log-likelihood and turns the curvature at the
 * minimum into standard errors and hazard-ratio intervals. Both public entry points check the
 * confidence level, build the model from all rows or from an index list, and hand it to one shared
 * fit. That fit minimises, takes the Hessian at the minimum, inverts it through small_inverse and
 * reads the variances off the diagonal. A failure at a step ends the fit with an error and no
 * partial model.
 */
#include "workflows/churn/risk_model.hpp"

#include <cmath>

#include <Eigen/Core>

#include "inference/estimators/bootstrap_ci.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/survival/cox.hpp"
#include "support/linalg.hpp"

namespace tl_inference::churn {

// A size other than k * k, or k of 0, gives no result. Singularity is tested by exact comparison
// with zero, so a nearly singular matrix still yields an inverse, with very large entries.
std::optional<std::vector<double>> small_inverse(std::span<const double> a, std::size_t k) {
  if (a.size() != k * k || k == 0) return std::nullopt;
  if (k == 1) {
    if (a[0] == 0.0) return std::nullopt;
    return std::vector<double>{1.0 / a[0]};
  }
  if (k == 2) {
    // For {4, 2, 2, 3} the determinant is 12 - 4 = 8 and the inverse is {0.375, -0.25, -0.25,
    // 0.5}.
    const double det = a[0] * a[3] - a[1] * a[2];
    if (det == 0.0) return std::nullopt;
    return std::vector<double>{a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
  }
  if (k == 3) {
    // Cofactors of the first row with their signs already applied, which is why the determinant
    // below is a plain sum. In the result they run down the first column, because the inverse uses
    // the transposed cofactors.
    const double c00 = a[4] * a[8] - a[5] * a[7];
    const double c01 = a[5] * a[6] - a[3] * a[8];
    const double c02 = a[3] * a[7] - a[4] * a[6];
    const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
    if (det == 0.0) return std::nullopt;
    const double inv = 1.0 / det;
    return std::vector<double>{c00 * inv, (a[2] * a[7] - a[1] * a[8]) * inv, (a[1] * a[5] - a[2] * a[4]) * inv,
                               c01 * inv, (a[0] * a[8] - a[2] * a[6]) * inv, (a[2] * a[3] - a[0] * a[5]) * inv,
                               c02 * inv, (a[1] * a[6] - a[0] * a[7]) * inv, (a[0] * a[4] - a[1] * a[3]) * inv};
  }
  const auto n = static_cast<Eigen::Index>(k);
  Eigen::MatrixXd m(n, n);
  // Copied entry by entry because the input is row-major while an Eigen matrix is column-major by
  // default.
  for (Eigen::Index r = 0; r < n; ++r)
    for (Eigen::Index c = 0; c < n; ++c) m(r, c) = a[static_cast<std::size_t>(r) * k + static_cast<std::size_t>(c)];
  const std::optional<Eigen::MatrixXd> inv = tl_support::linalg::lu_inverse(m);
  if (!inv) return std::nullopt;
  std::vector<double> out(k * k);
  for (Eigen::Index r = 0; r < n; ++r)
    for (Eigen::Index c = 0; c < n; ++c)
      out[static_cast<std::size_t>(r) * k + static_cast<std::size_t>(c)] = (*inv)(r, c);
  return out;
}

namespace {

// The fit of a built model; n and n_events are the model's.
tl_core::Result<ChurnRiskModel> fit_risk_model(const survival::CoxPhModel& model, const std::vector<std::string>& names,
                                               double conf_level) {
  ChurnRiskModel out;
  out.n = model.n_obs();
  out.n_events = model.n_events();
  const std::size_t p = model.dim();

  // Only the minimum is used: the estimator's own covariance is not this model's.
  const mle::MaximumLikelihoodEstimator estimator;
  const optimizer::OptimizationResult opt = TL_TRY(estimator.fit_minimum(model));
  const std::vector<double>& beta = opt.x;

  // The Hessian of the negative log-likelihood at the minimum is the observed information; its
  // inverse estimates the covariance of the coefficients.
  const Eigen::MatrixXd hm = TL_TRY(estimator.compute_hessian(model, beta));
  std::vector<double> h(p * p);
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k < p; ++k) h[j * p + k] = hm(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k));
  }
  const std::optional<std::vector<double>> cov = small_inverse(h, p);
  if (!cov) return tl_core::computation_error("Hessian singular in churn_risk_model");

  // A level of 0.95 asks for the 0.975 quantile, about 1.96.
  const double z = bootstrap_ci::normal_quantile(1.0 - (1.0 - conf_level) / 2.0);
  out.names = names;
  out.coefficients = beta;
  out.se.resize(p);
  out.hazard_ratios.resize(p);
  out.hr_ci_lower.resize(p);
  out.hr_ci_upper.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double var = (*cov)[j * p + j];
    out.se[j] = var > 0.0 ? std::sqrt(var) : 0.0;  // a negative or NaN variance gives 0
    out.hazard_ratios[j] = std::exp(beta[j]);
    // The interval is built on the log scale and then exponentiated, so its ends are not symmetric
    // about the ratio. With beta 0.7, se 0.1 and z 1.96 the ratio is 2.01 and the ends are 1.66
    // and 2.45. A standard error of 0 puts both ends on the ratio.
    out.hr_ci_lower[j] = std::exp(beta[j] - z * out.se[j]);
    out.hr_ci_upper[j] = std::exp(beta[j] + z * out.se[j]);
  }
  out.nll = opt.fval;
  return out;
}

}  // namespace

// The level check is written as a negated condition so that NaN is refused too.
tl_core::Result<ChurnRiskModel> churn_risk_model(std::span<const double> times, std::span<const std::uint8_t> events,
                                                 tl_core::RowMajorView covariates,
                                                 const std::vector<std::string>& names, double conf_level) {
  // A level outside (0, 1) would give an interval whose ends cross.
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  const survival::CoxPhModel model =
      TL_TRY(survival::CoxPhModel::create(times, events, covariates, survival::CoxTies::Efron));
  return fit_risk_model(model, names, conf_level);
}

tl_core::Result<ChurnRiskModel> churn_risk_model_rows(std::span<const double> times,
                                                      std::span<const std::uint8_t> events,
                                                      tl_core::RowMajorView covariates,
                                                      std::span<const std::size_t> rows,
                                                      const std::vector<std::string>& names, double conf_level) {
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  const survival::CoxPhModel model =
      TL_TRY(survival::CoxPhModel::create(times, events, covariates, rows, survival::CoxTies::Efron));
  return fit_risk_model(model, names, conf_level);
}

}  // namespace tl_inference::churn
