// The hierarchical model of J parallel experiments in the non-centred parameterisation:
// y_j ~ Normal(μ + τ·θraw_j, σ_j²), θraw_j ~ Normal(0, 1), μ ~ Normal(0, s_μ²),
// τ ~ half-Cauchy(0, s_τ). The priors are part of nll, without normalising constants and
// without a Jacobian term for τ (the samplers' transforms add that).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"

namespace tl_inference::eight_schools {

using tl_core::Result;
using tl_core::Status;

// Parameters: mu, tau (bounded below by 0), theta_raw[0], ..., theta_raw[J-1].
class EightSchoolsModel {
 public:
  static Result<EightSchoolsModel> create(std::vector<double> y, std::vector<double> sigma, double prior_mu_sigma,
                                          double prior_tau_scale);

  std::size_t dim() const noexcept { return y_.size() + 2; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // Fails when tau is not finite and > 0; no other entry is checked.
  Result<double> nll(std::span<const double> x) const;
  // Checks only the length.
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;

  const std::vector<double>& y() const noexcept { return y_; }
  const std::vector<double>& sigma() const noexcept { return sigma_; }
  double prior_mu_sigma() const noexcept { return prior_mu_sigma_; }
  double prior_tau_scale() const noexcept { return prior_tau_scale_; }

 private:
  EightSchoolsModel() = default;
  std::vector<double> y_;
  std::vector<double> sigma_;
  std::vector<double> inv_var_;
  double prior_mu_sigma_ = 5.0;
  double prior_tau_scale_ = 5.0;
};

static_assert(tl_core::LogDensityModel<EightSchoolsModel>);

}  // namespace tl_inference::eight_schools
