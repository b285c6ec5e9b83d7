// Parametric survival models for right-censored data: each row is a time and a flag (nonzero:
// the event was observed then; zero: censored then). Positive quantities are parameterised by
// their logarithms; every initial value is 0, and nll/grad_nll check the length and finiteness
// of the parameters but never the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/traits.hpp"
#include "inference/survival/common.hpp"

namespace tl_inference::survival {

// Constant hazard exp(log_rate). Keeps only the total time and the number of events, so an
// evaluation costs the same for any number of rows; a time of 0 is allowed.
class ExponentialSurvivalModel {
 public:
  static Result<ExponentialSurvivalModel> create(std::span<const double> times, std::span<const std::uint8_t> events);

  std::size_t dim() const noexcept { return 1; }
  std::vector<std::string> parameter_names() const { return {"log_rate"}; }
  tl_core::Bounds parameter_bounds() const { return {{-30.0, 30.0}}; }
  std::vector<double> parameter_init() const { return {0.0}; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  double total_time() const noexcept { return total_time_; }
  double n_events() const noexcept { return n_events_; }

 private:
  ExponentialSurvivalModel(double total_time, double n_events) : total_time_(total_time), n_events_(n_events) {}
  double total_time_;
  double n_events_;
};

// Shape k = exp(log_k), scale exp(log_lambda): S(t) = exp(-(t/λ)^k). Times must be > 0.
class WeibullSurvivalModel {
 public:
  static Result<WeibullSurvivalModel> create(std::span<const double> times, std::span<const std::uint8_t> events);

  std::size_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const { return {"log_k", "log_lambda"}; }
  tl_core::Bounds parameter_bounds() const { return {{-10.0, 10.0}, {-30.0, 30.0}}; }
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  WeibullSurvivalModel() = default;
  std::vector<double> times_;
  std::vector<std::uint8_t> events_;
  std::vector<double> log_times_;
};

// ln T ~ Normal(mu, exp(log_sigma)), no covariates. Times must be > 0. A censored row's
// survival probability is floored at 1e-300.
class LogNormalAftModel {
 public:
  static Result<LogNormalAftModel> create(std::span<const double> times, std::span<const std::uint8_t> events);

  std::size_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const { return {"mu", "log_sigma"}; }
  tl_core::Bounds parameter_bounds() const { return {{-100.0, 100.0}, {-10.0, 10.0}}; }
  std::vector<double> parameter_init() const { return {0.0, 0.0}; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

 private:
  LogNormalAftModel() = default;
  std::vector<double> times_;
  std::vector<std::uint8_t> events_;
  std::vector<double> log_times_;
};

static_assert(tl_core::LogDensityModel<ExponentialSurvivalModel>);
static_assert(tl_core::LogDensityModel<WeibullSurvivalModel>);
static_assert(tl_core::LogDensityModel<LogNormalAftModel>);

// Standard normal survival ½·erfc(z/√2) and density.
double normal_sf(double z) noexcept;
double normal_cdf(double z) noexcept;
double normal_pdf(double z) noexcept;

inline constexpr double kHalfLog2Pi = 0.9189385332046727;
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kInvSqrt2Pi = 0.3989422804014327;

}  // namespace tl_inference::survival
