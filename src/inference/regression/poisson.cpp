/*
 * Computes the Poisson regression cost and gradient under a log link, leaving out the log y! term,
 * which does not depend on the parameters. CountData checks the inputs at creation and supplies
 * each row's linear predictor, offset included. Both evaluations clamp that predictor to the same
 * range and check the parameter count before looking for non-finite values, so a wrong length is
 * an error even when an entry is NaN.
 */
#include "inference/regression/poisson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"

namespace tl_inference::regression {

namespace {
constexpr double kEtaClamp = 50.0;
constexpr double kNonFiniteValue = 1e300;
}  // namespace

Result<PoissonRegressionModel> PoissonRegressionModel::create(tl_core::RowMajorView x, std::vector<std::uint64_t> y,
                                                              bool include_intercept,
                                                              std::optional<std::vector<double>> offset) {
  auto d = CountData::create(std::move(x), std::move(y), include_intercept, std::move(offset));
  if (!d) return tl_core::fail(std::move(d).error());
  return PoissonRegressionModel(std::move(*d));
}

tl_core::Bounds PoissonRegressionModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  return tl_core::Bounds(dim(), {-inf, inf});
}

Result<double> PoissonRegressionModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  if (!all_finite(params)) return kNonFiniteValue;
  double sum = 0.0;
  for (std::size_t i = 0; i < data_.x.n; ++i) {
    const double eta = std::clamp(data_.eta(i, params), -kEtaClamp, kEtaClamp);
    // ln μ is the clamped η itself.
    sum += std::exp(eta) - static_cast<double>(data_.y[i]) * eta;
  }
  return sum;
}

Status PoissonRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  // Zeroing comes after both length checks, so a failed call leaves grad untouched, and before the
  // finite test, so non-finite parameters yield a zero gradient with success.
  std::fill(grad.begin(), grad.end(), 0.0);
  if (!all_finite(params)) return {};
  const bool ic = data_.include_intercept;
  const std::size_t d = ic ? 1 : 0;
  for (std::size_t i = 0; i < data_.x.n; ++i) {
    const double eta = std::clamp(data_.eta(i, params), -kEtaClamp, kEtaClamp);
    // Mean minus count is the row's cost differentiated by eta: eta = 0 and y = 3 give 1 - 3 = -2,
    // which each feature value then scales.
    const double r = std::exp(eta) - static_cast<double>(data_.y[i]);
    if (ic) grad[0] += r;
    const double* row = data_.x.row(i);
    for (std::size_t j = 0; j < data_.x.p; ++j) grad[d + j] += r * row[j];
  }
  return {};
}

}  // namespace tl_inference::regression
