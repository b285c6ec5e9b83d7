// Parametric survival models for interval-censored rows: exact, right-censored, left-censored
// or interval-censored (CensoringType). Log-likelihood terms of left- and interval-censored
// rows are floored at -300 so that no row contributes minus infinity, and a probability
// difference below 2e-131 contributes no gradient. Only the length of the parameter vector is
// checked: non-finite parameters flow into the arithmetic.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "core/traits.hpp"
#include "inference/survival/censoring.hpp"

namespace tl_inference::survival {

// The rows of an interval-censored model, validated; log_lower/log_upper hold ln t for t > 0
// and -inf for t = 0 (only the Weibull and log-normal families fill them).
struct IntervalRows {
  std::vector<double> time_lower;
  std::vector<double> time_upper;
  std::vector<CensoringType> censor_type;
  std::vector<double> log_lower;
  std::vector<double> log_upper;

  static Result<IntervalRows> create(std::span<const double> time_lower, std::span<const double> time_upper,
                                     std::span<const CensoringType> censor_type, bool with_logs);
  std::size_t size() const noexcept { return time_lower.size(); }
};

class IntervalCensoredExponentialModel {
 public:
  static Result<IntervalCensoredExponentialModel> create(std::span<const double> time_lower,
                                                         std::span<const double> time_upper,
                                                         std::span<const CensoringType> censor_type);

  std::size_t dim() const noexcept { return 1; }
  std::vector<std::string> parameter_names() const { return {"log_rate"}; }
  tl_core::Bounds parameter_bounds() const { return {{-30.0, 30.0}}; }
  std::vector<double> parameter_init() const { return {0.0}; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  explicit IntervalCensoredExponentialModel(IntervalRows rows) : rows_(std::move(rows)) {}
  IntervalRows rows_;
};

// Shape exp(log_k), scale exp(log_lambda).
class IntervalCensoredWeibullModel {
 public:
  static Result<IntervalCensoredWeibullModel> create(std::span<const double> time_lower,
                                                     std::span<const double> time_upper,
                                                     std::span<const CensoringType> censor_type);

  std::size_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const { return {"log_k", "log_lambda"}; }
  tl_core::Bounds parameter_bounds() const { return {{-10.0, 10.0}, {-30.0, 30.0}}; }
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  explicit IntervalCensoredWeibullModel(IntervalRows rows) : rows_(std::move(rows)) {}
  IntervalRows rows_;
};

// ln T ~ Normal(mu, exp(log_sigma)); probabilities floored at 1e-300.
class IntervalCensoredLogNormalModel {
 public:
  static Result<IntervalCensoredLogNormalModel> create(std::span<const double> time_lower,
                                                       std::span<const double> time_upper,
                                                       std::span<const CensoringType> censor_type);

  std::size_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const { return {"mu", "log_sigma"}; }
  tl_core::Bounds parameter_bounds() const { return {{-100.0, 100.0}, {-10.0, 10.0}}; }
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  // Fails with "sigma must be finite and > 0, got {}" only when an exact row is reached.
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  explicit IntervalCensoredLogNormalModel(IntervalRows rows) : rows_(std::move(rows)) {}
  IntervalRows rows_;
};

// Weibull regression in accelerated-failure-time form: the log-scale of row i is
// Σ_j x̃_ij·beta_j over the centred covariates x̃. There is no intercept: the scale is 1 at
// the mean covariates.
class IntervalCensoredWeibullAftModel {
 public:
  // covariates: n rows of the P covariates, copied.
  static Result<IntervalCensoredWeibullAftModel> create(std::span<const double> time_lower,
                                                        std::span<const double> time_upper,
                                                        std::span<const CensoringType> censor_type,
                                                        tl_core::RowMajorView covariates);

  std::size_t dim() const noexcept { return covariates_.cols + 1; }
  std::vector<std::string> parameter_names() const;
  // (-10, 10) for log_k; (-30, 30) per coefficient, widened to 30·w for a column of width
  // w > 1 (in units smaller than one), so that its term of the log-scale can reach ±30 too.
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  // 1 for log_k, then the width of each centred column (tl_support::column_widths).
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  IntervalCensoredWeibullAftModel(IntervalRows rows, tl_core::RowMajorMatrix x, std::vector<double> widths)
      : rows_(std::move(rows)), covariates_(std::move(x)), widths_(std::move(widths)) {}
  IntervalRows rows_;
  tl_core::RowMajorMatrix covariates_;  // centred
  std::vector<double> widths_;          // one per column
};

static_assert(tl_core::LogDensityModel<IntervalCensoredExponentialModel>);
static_assert(tl_core::LogDensityModel<IntervalCensoredWeibullModel>);
static_assert(tl_core::LogDensityModel<IntervalCensoredLogNormalModel>);
static_assert(tl_core::LogDensityModel<IntervalCensoredWeibullAftModel>);

}  // namespace tl_inference::survival
