/*
 * Moves model parameters to and from a flat, mostly logarithmic vector, and turns derivative
 * matrices taken in that vector into standard errors. The covariance driver packs the estimates
 * once, unpacks every perturbed copy to evaluate the objective, and passes the resulting R and S
 * to the last function here. Packing and unpacking share one layout, theta, then omega standard
 * deviations, then error parameters, so a change to one must be matched in the other.
 */
#include "inference/population/covariance_step.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "inference/population/dense.hpp"

namespace tl_inference::foce {

namespace {

unsigned tag_of(pk::ErrorModelKind k) { return static_cast<unsigned>(k); }

}  // namespace

PackedCovParams pack_log_params_for_cov(std::span<const double> theta, const OmegaMatrix& omega,
                                        const pk::ErrorModel& em) {
  PackedCovParams p;
  const auto add = [&](double v, bool log, std::string name) {
    // The floor keeps the logarithm finite: a zero, negative or NaN value is stored as log(1e-30),
    // about -69.1, and unpacks to 1e-30.
    p.values.push_back(log ? std::log(std::fmax(v, 1e-30)) : v);
    p.is_log.push_back(log);
    p.names.push_back(std::move(name));
  };
  for (std::size_t j = 0; j < theta.size(); ++j) add(theta[j], true, "theta_" + std::to_string(j));
  // Only the standard deviations enter the vector; unpacking rebuilds a diagonal omega from them.
  const std::vector<double> sd = omega.sds();
  for (std::size_t k = 0; k < sd.size(); ++k) add(sd[k], true, "omega_sd_" + std::to_string(k));
  using K = pk::ErrorModelKind;
  switch (em.kind) {
    case K::Additive:
      add(em.a, true, "sigma_add");
      break;
    case K::Proportional:
      add(em.a, true, "sigma_prop");
      break;
    case K::Combined:
      add(em.a, true, "sigma_add");
      add(em.b, true, "sigma_prop");
      break;
    case K::Exponential:
      add(em.a, true, "sigma_exp");
      break;
    case K::Power:
      add(em.a, true, "sigma_power");
      // The exponent is stored as it is, so it may be zero or negative; unpacking must not apply
      // exp to it.
      add(em.b, false, "power");
      break;
  }
  p.error_tag = tag_of(em.kind);
  return p;
}

tl_core::Result<UnpackedCovParams> unpack_log_params_for_cov(std::span<const double> x, std::size_t n_theta,
                                                             std::size_t n_eta, unsigned error_tag) {
  // The tag is cast back to the enum below, so out-of-range numbers are refused first. x must be
  // as long as the packed layout for this tag, since it is indexed directly.
  if (error_tag > 4) return tl_core::validation_error("unknown error-model tag in covariance step");
  UnpackedCovParams u;
  for (std::size_t j = 0; j < n_theta; ++j) u.theta.push_back(std::exp(x[j]));
  std::vector<double> sd(n_eta);
  for (std::size_t k = 0; k < n_eta; ++k) sd[k] = std::exp(x[n_theta + k]);
  u.omega = TL_TRY(OmegaMatrix::from_diagonal(sd));
  const std::size_t base = n_theta + n_eta;
  const auto e = [&](std::size_t i) { return std::exp(x[base + i]); };
  switch (static_cast<pk::ErrorModelKind>(error_tag)) {
    case pk::ErrorModelKind::Additive:
      u.error_model = pk::ErrorModel::additive(e(0));
      break;
    case pk::ErrorModelKind::Proportional:
      u.error_model = pk::ErrorModel::proportional(e(0));
      break;
    case pk::ErrorModelKind::Combined:
      u.error_model = pk::ErrorModel::combined(e(0), e(1));
      break;
    case pk::ErrorModelKind::Exponential:
      u.error_model = pk::ErrorModel::exponential(e(0));
      break;
    case pk::ErrorModelKind::Power:
      u.error_model = pk::ErrorModel::power(e(0), x[base + 1]);
      break;
  }
  // Tag 4 is Power, whose last entry is the one value not on the log scale.
  const bool power = error_tag == 4;
  for (std::size_t i = 0; i < x.size(); ++i) {
    u.natural.push_back(power && i + 1 == x.size() ? x[i] : std::exp(x[i]));
  }
  return u;
}

std::optional<CovarianceStepResult> covariance_step_from_matrices(const PackedCovParams& packed, Matrix r, Matrix s) {
  const std::size_t p = packed.values.size();
  if (p == 0) return std::nullopt;
  const std::optional<Matrix> r_inv = invert_matrix(r);
  if (!r_inv) return std::nullopt;
  CovarianceStepResult out;
  out.parameter_names = packed.names;
  out.covariance = *r_inv;
  for (auto& row : out.covariance) {
    // The factor 2 suits an objective on the minus-two-log-likelihood scale, whose Hessian is
    // twice the information. The robust product below needs no factor: there S is four times
    // larger and the two inverses together four times smaller.
    for (double& v : row) v *= 2.0;
  }
  out.robust_covariance = mat_mul(mat_mul(*r_inv, s), *r_inv);
  for (std::size_t i = 0; i < p; ++i) {
    const double var = std::fmax(out.covariance[i][i], 0.0);
    const double v = packed.is_log[i] ? std::exp(packed.values[i]) : packed.values[i];
    // Delta method: the error of exp(x) is about exp(x) times the error of x. For an estimate of 5
    // with log-scale variance 0.04, se is 0.2 * 5 = 1 and the relative error 20 percent.
    const double se = packed.is_log[i] ? std::sqrt(var) * std::fabs(v) : std::sqrt(var);
    out.se.push_back(se);
    out.rse_pct.push_back(std::fabs(v) > 1e-30 ? 100.0 * se / std::fabs(v) : std::numeric_limits<double>::infinity());
  }
  Eigen::MatrixXd sym(p, p);
  for (std::size_t i = 0; i < p; ++i) {
    // Finite differences leave R slightly asymmetric, while the eigenvalue solver reads one
    // triangle only, so the two halves are averaged.
    for (std::size_t j = 0; j < p; ++j) sym(i, j) = (r[i][j] + r[j][i]) / 2.0;
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(sym, Eigen::EigenvaluesOnly);
  double largest = 0.0, smallest_pos = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < es.eigenvalues().size(); ++i) {
    const double l = es.eigenvalues()[i];
    out.r_eigenvalues.push_back(l);
    largest = std::fmax(largest, std::fabs(l));
    // Negative and near-zero eigenvalues count towards the largest magnitude but not the smallest:
    // -8, 2 and 4 give 8 / 2 = 4. If none passes, the condition number is infinite.
    if (l > 1e-12) smallest_pos = std::fmin(smallest_pos, l);
  }
  out.r_condition_number =
      std::isfinite(smallest_pos) ? largest / smallest_pos : std::numeric_limits<double>::infinity();
  out.r_matrix = std::move(r);
  out.s_matrix = std::move(s);
  return out;
}

}  // namespace tl_inference::foce
