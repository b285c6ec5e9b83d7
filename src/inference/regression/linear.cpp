/*
 * Fits a linear predictor by half the squared residuals. Creation refuses mismatched shapes and
 * non-finite responses, and both evaluators run the same parameter check before touching a row, so
 * bad parameters come back as an error, not as a NaN sum.
 */
#include "inference/regression/linear.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"

namespace tl_inference::regression {

Result<LinearRegressionModel> LinearRegressionModel::create(tl_core::RowMajorView x, std::vector<double> y,
                                                            bool include_intercept) {
  auto dx = DenseX::from_rows(x);
  if (!dx) return tl_core::fail(std::move(dx).error());
  TL_TRY_VOID(validate_xy_dims(dx->n, dx->p, dx->values().size(), y.size()));
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  LinearRegressionModel m;
  m.x_ = std::move(*dx);
  m.y_ = std::move(y);
  m.include_intercept_ = include_intercept;
  return m;
}

tl_core::Bounds LinearRegressionModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  return tl_core::Bounds(dim(), {-inf, inf});
}

Status LinearRegressionModel::check(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  return {};
}

Result<double> LinearRegressionModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(check(params));
  double sum = 0.0;
  for (std::size_t i = 0; i < x_.n; ++i) {
    const double r = y_[i] - linear_predictor(x_, i, params, include_intercept_);
    sum += r * r;
  }
  return 0.5 * sum;
}

Status LinearRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  // Both checks come before the fill, so a failed call leaves the caller's buffer unchanged.
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(check(params));
  std::fill(grad.begin(), grad.end(), 0.0);
  const std::size_t d = include_intercept_ ? 1 : 0;
  for (std::size_t i = 0; i < x_.n; ++i) {
    // The residual has the opposite sign to the one in nll, where squaring hides it. Prediction 5
    // against y = 3 gives r = 2, and a column value of 4 adds 8 to its slope's gradient.
    const double r = linear_predictor(x_, i, params, include_intercept_) - y_[i];
    if (include_intercept_) grad[0] += r;
    const double* row = x_.row(i);
    // d skips the intercept's slot, so column j lands at index d + j.
    for (std::size_t j = 0; j < x_.p; ++j) grad[d + j] += r * row[j];
  }
  return {};
}

}  // namespace tl_inference::regression
