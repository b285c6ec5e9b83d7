/*
 * Evaluates the negative log density of a hierarchical normal model and its gradient for samplers
 * or optimisers. create is the only way to a filled model: it checks the data and scales, then
 * stores the inverse variances that both evaluations reuse. The evaluations share one layout, with
 * mu at 0, tau at 1 and the raw effects from 2 on, and the names, bounds and starting point follow
 * it. The model is not changed by evaluating it.
 */
#include "inference/reference/eight_schools.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "support/numtext.hpp"

namespace tl_inference::eight_schools {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Status check_length(std::span<const double> x, std::size_t dim) {
  TL_TRY_VOID(tl_core::check_parameter_count({}, x.size(), dim));
  return {};
}

}  // namespace

// Everything is checked before the model is built, so a caller gets either a complete model or an
// error.
Result<EightSchoolsModel> EightSchoolsModel::create(std::vector<double> y, std::vector<double> sigma,
                                                    double prior_mu_sigma, double prior_tau_scale) {
  if (y.size() != sigma.size()) {
    return tl_core::validation_error("y and sigma must have the same length, got " + std::to_string(y.size()) +
                                     " and " + std::to_string(sigma.size()));
  }
  if (y.empty()) return tl_core::validation_error("at least one school required");
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  for (std::size_t j = 0; j < sigma.size(); ++j) {
    if (!tl_support::positive_finite(sigma[j])) {
      return tl_core::fail(
          tl_core::check_positive_finite_shown({}, "sigma[" + std::to_string(j) + "]", sigma[j]).error());
    }
  }
  TL_TRY_VOID(tl_core::check_positive_finite_shown({}, "prior_mu_sigma", prior_mu_sigma));
  TL_TRY_VOID(tl_core::check_positive_finite_shown({}, "prior_tau_scale", prior_tau_scale));
  EightSchoolsModel m;
  m.inv_var_.reserve(sigma.size());
  // Must run before sigma is moved into the model below. A sigma of 10 is stored as 0.01, which
  // saves a division per school in each evaluation.
  for (double s : sigma) m.inv_var_.push_back(1.0 / (s * s));
  m.y_ = std::move(y);
  m.sigma_ = std::move(sigma);
  m.prior_mu_sigma_ = prior_mu_sigma;
  m.prior_tau_scale_ = prior_tau_scale;
  return m;
}

std::vector<std::string> EightSchoolsModel::parameter_names() const {
  std::vector<std::string> names{"mu", "tau"};
  names.reserve(dim());
  for (std::size_t j = 0; j < y_.size(); ++j) names.push_back("theta_raw[" + std::to_string(j) + "]");
  return names;
}

tl_core::Bounds EightSchoolsModel::parameter_bounds() const {
  tl_core::Bounds b(dim(), {-kInf, kInf});
  b[1] = {0.0, kInf};
  return b;
}

std::vector<double> EightSchoolsModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  // Tau starts inside its bound because nll refuses 0; the other entries start at 0.
  init[1] = 1.0;
  return init;
}

Result<double> EightSchoolsModel::nll(std::span<const double> x) const {
  TL_TRY_VOID(check_length(x, dim()));
  const double mu = x[0];
  const double tau = x[1];
  // Zero is refused too, although the formula would be finite there.
  TL_TRY_VOID(tl_core::check_positive_finite_shown({}, "tau", tau));
  const std::size_t j_n = y_.size();
  double lik = 0.0;
  for (std::size_t j = 0; j < j_n; ++j) {
    // The school's effect is rebuilt as mu + tau * raw, so x holds standardised effects and not
    // the effects themselves.
    const double r = y_[j] - (mu + tau * x[2 + j]);
    lik += inv_var_[j] * 0.5 * (r * r);
  }
  double raw = 0.0;
  for (std::size_t j = 0; j < j_n; ++j) raw += 0.5 * (x[2 + j] * x[2 + j]);
  const double zm = mu / prior_mu_sigma_;
  const double zt = tau / prior_tau_scale_;
  // The last term is the half-Cauchy prior on tau: at tau equal to its scale it adds ln 2.
  return lik + raw + 0.5 * (zm * zm) + std::log(1.0 + zt * zt);
}

// Differentiates nll term by term and must be changed along with it. Both lengths are checked
// before grad is written, so a failed call leaves it untouched.
Status EightSchoolsModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check_length(x, dim()));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  const double mu = x[0];
  const double tau = x[1];
  double g_mu = 0.0;
  double g_tau = 0.0;
  for (std::size_t j = 0; j < y_.size(); ++j) {
    const double raw = x[2 + j];
    const double r = y_[j] - (mu + tau * raw);
    g_mu -= inv_var_[j] * r;
    g_tau -= inv_var_[j] * raw * r;
    // The leading raw comes from the standard normal prior; the rest is the likelihood, with tau
    // from the chain rule.
    grad[2 + j] = raw - inv_var_[j] * r * tau;
  }
  grad[0] = g_mu + mu / (prior_mu_sigma_ * prior_mu_sigma_);
  // The derivative of ln(1 + (tau/s)^2) is 2 tau / (tau^2 + s^2), so tau = 5 and s = 5 add 10 / 50
  // = 0.2.
  grad[1] = g_tau + 2.0 * tau / (tau * tau + prior_tau_scale_ * prior_tau_scale_);
  return {};
}

}  // namespace tl_inference::eight_schools
