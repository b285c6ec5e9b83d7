// Gaussian linear regression with the noise standard deviation fixed to 1: the negative
// log-likelihood is half the residual sum of squares (no ½·n·log 2π term).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::regression {

// Owns its design and responses and has no mutating methods, so evaluations depend only on the
// parameters passed in. The intercept is not stored as a column: the flag adds a leading parameter
// instead, and has to be passed to each helper that counts or names coefficients.
class LinearRegressionModel {
 public:
  static Result<LinearRegressionModel> create(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept);

  std::size_t dim() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  std::vector<std::string> parameter_names() const { return coefficient_names(x_.p, include_intercept_); }
  tl_core::Bounds parameter_bounds() const;
  // Starting at zero makes every initial prediction 0, so the first residuals are the responses
  // themselves.
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  std::vector<double> parameter_scales() const { return coefficient_scales(x_, include_intercept_); }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  const DenseX& x() const noexcept { return x_; }
  const std::vector<double>& y() const noexcept { return y_; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  // Private, so outside code obtains a new model through create and its checks.
  LinearRegressionModel() = default;
  // Requires exactly dim() parameters, all finite.
  Status check(std::span<const double> params) const;

  DenseX x_;
  std::vector<double> y_;
  bool include_intercept_ = true;
};

static_assert(tl_core::LogDensityModel<LinearRegressionModel>);

}  // namespace tl_inference::regression
