// Negative log-likelihood of the gamma-variance (error-on-error) combination over
// (mu, components of each uncertain systematic, log variance scale of each), with a
// one-point cache for the optimizer's paired value and gradient requests.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "workflows/measurement_combine/prepared.hpp"

namespace tl_inference::measurement_combine {

// The per-systematic nuisance state of a fit, in measurement space.
struct ProfiledGvmState {
  std::vector<Eigen::VectorXd> thetas;
  std::vector<double> variance_scales;
  std::vector<double> theta_l2_norms;
};

class MeasurementCombineObjective final : public tl_inference::optimizer::ObjectiveFunction {
 public:
  explicit MeasurementCombineObjective(const PreparedSpec& prepared);

  // Writes the gradient into grad (length n_params) and returns the value.
  tl_core::Result<double> compute_value_and_gradient(std::span<const double> x, std::span<double> grad) const;

  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;

  // Number of full computations so far (cache misses).
  std::size_t n_computations() const;
  // Components centre of systematic s: the factor's pseudo-inverse applied to aux_mean * 1.
  const Eigen::VectorXd& centre(std::size_t s) const { return centres_[s]; }

 private:
  tl_core::Result<double> cached(std::span<const double> x, std::span<double> grad, bool want_grad) const;

  const PreparedSpec& prepared_;
  std::vector<Eigen::VectorXd> centres_;
  // Every loading side by side, with zero columns at mu and the log scales: the shift of all
  // components in one product (empty when that copy would be large).
  Eigen::MatrixXd stacked_loading_;
  tl_inference::optimizer::detail::Scratch scratch_;
  tl_inference::optimizer::detail::Scratch grad_scratch_;  // value-only requests
  mutable std::mutex cache_mu_;
  mutable bool cache_valid_ = false;
  mutable std::vector<double> cache_point_;
  mutable std::vector<double> cache_grad_;
  mutable double cache_value_ = 0.0;
  mutable std::size_t n_computations_ = 0;
};

// The smallest value of systematic s's penalty over its components and scale; the fit's
// chi-square is measured against the sum of these (the saturated model).
double gvm_penalty_floor(std::size_t k, double eps);

}  // namespace tl_inference::measurement_combine
