// Log-link GLMs for positive and for non-negative continuous responses: Gamma regression
// (mean μ, shape α) and Tweedie regression (mean μ, dispersion φ, power 1 < p < 2, a
// compound Poisson–Gamma with exact zeros). The intercept, when asked for, is a prepended
// column of ones in the stored design matrix.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::tweedie {

using tl_core::Result;
using tl_core::Status;
using tl_inference::regression::DenseX;

// Parameters: [intercept,] beta_0 … , then log_alpha. The full Gamma density, no constant
// dropped. A NaN log_alpha (or a NaN linear predictor) is no error: nll answers the largest
// finite double and the gradient skips what it cannot evaluate.
class GammaRegressionModel {
 public:
  static Result<GammaRegressionModel> create(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept);

  std::size_t dim() const noexcept { return x_.p + 1; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // The coefficients' widths (the intercept is the design's column of ones), then 1.
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  const DenseX& x() const noexcept { return x_; }
  const std::vector<double>& y() const noexcept { return y_; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  GammaRegressionModel() = default;
  DenseX x_;
  std::vector<double> y_;
  bool include_intercept_ = true;
};

// Parameters: [intercept,] beta_0 … , then log_phi. Positive responses use the saddlepoint
// density, zeros the exact probability of zero.
class TweedieRegressionModel {
 public:
  static Result<TweedieRegressionModel> create(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept,
                                               double p);

  std::size_t dim() const noexcept { return x_.p + 1; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // The coefficients' widths (the intercept is the design's column of ones), then 1.
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  const DenseX& x() const noexcept { return x_; }
  const std::vector<double>& y() const noexcept { return y_; }
  bool include_intercept() const noexcept { return include_intercept_; }
  double power() const noexcept { return p_; }

 private:
  TweedieRegressionModel() = default;
  DenseX x_;
  std::vector<double> y_;
  bool include_intercept_ = true;
  double p_ = 1.5;
};

static_assert(tl_core::LogDensityModel<GammaRegressionModel>);
static_assert(tl_core::LogDensityModel<TweedieRegressionModel>);

}  // namespace tl_inference::tweedie
