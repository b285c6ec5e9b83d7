// Extreme-value likelihood models: the generalized extreme value distribution for block maxima
// (GevModel) and the generalized Pareto distribution for excesses over a threshold (GpdModel).
// The scale is carried as log_sigma; bounds and starts follow the data's units. A parameter point outside the support,
// or an unusable scale, gives the largest finite double from nll and a zero gradient, never an error, so that
// optimizers and samplers step back from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"

namespace tl_inference::evt {

using tl_core::Result;
using tl_core::Status;

// Parameters: mu, log_sigma, xi.
class GevModel {
 public:
  static Result<GevModel> create(std::vector<double> data);

  std::size_t dim() const noexcept { return 3; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // The location is searched in units of the start scale, so that the fit of data × k
  // follows the same path as that of the data; log_sigma and xi are free of units already.
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // Value and gradient in one pass over the data; the same numbers as nll and grad_nll.
  static constexpr bool prefers_fused_nll_grad = true;
  template <class P>
  Result<double> nll_grad_prepared(P&, std::span<const double> params, std::span<double> grad) const {
    return nll_and_grad(params, grad);
  }
  Result<double> nll_and_grad(std::span<const double> params, std::span<double> grad) const;

  // The level exceeded on average once every return_period blocks.
  static Result<double> return_level(std::span<const double> params, double return_period);

  const std::vector<double>& data() const noexcept { return data_; }

 private:
  GevModel() = default;
  std::vector<double> data_;
};

// Parameters: log_sigma, xi. The excesses y = x − u are given; the threshold u is the caller's.
class GpdModel {
 public:
  static Result<GpdModel> create(std::vector<double> exceedances);

  std::size_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  static constexpr bool prefers_fused_nll_grad = true;
  template <class P>
  Result<double> nll_grad_prepared(P&, std::span<const double> params, std::span<double> grad) const {
    return nll_and_grad(params, grad);
  }
  Result<double> nll_and_grad(std::span<const double> params, std::span<double> grad) const;

  // The excess over the threshold not exceeded with probability p.
  static Result<double> quantile(std::span<const double> params, double p);

  const std::vector<double>& exceedances() const noexcept { return y_; }

 private:
  GpdModel() = default;
  std::vector<double> y_;
  double sum_y_ = 0.0;
};

static_assert(tl_core::LogDensityModel<GevModel>);
static_assert(tl_core::LogDensityModel<GpdModel>);

}  // namespace tl_inference::evt
