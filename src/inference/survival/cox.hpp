// Cox proportional-hazards regression for right-censored rows. The parameters are the p
// coefficients (no intercept, no baseline hazard); nll is the negative log partial likelihood
// itself (not divided by the number of events), so that fit uncertainties, profile intervals
// and posteriors come out on the likelihood's own scale. Tied event times are handled by the
// Breslow or the Efron method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "core/traits.hpp"
#include "inference/survival/common.hpp"

namespace tl_inference::survival {

enum class CoxTies : std::uint8_t { Breslow = 0, Efron = 1 };

class CoxPhModel {
 public:
  static constexpr bool prefers_fused_nll_grad = true;

  // events: nonzero for an observed event. x: one row of p covariates per time. The columns
  // are centred, and the rows sorted once by descending time (stable, IEEE total order) and
  // grouped by equal times.
  static Result<CoxPhModel> create(std::span<const double> times, std::span<const std::uint8_t> events,
                                   tl_core::RowMajorView x, CoxTies ties);
  // The model create builds from the rows rows[0], rows[1], ... of (times, events, x) copied out
  // in that order (a resample, a subset), without the copy: the same checks on those rows and
  // the same numbers. Every index must be below times.size().
  static Result<CoxPhModel> create(std::span<const double> times, std::span<const std::uint8_t> events,
                                   tl_core::RowMajorView x, std::span<const std::size_t> rows, CoxTies ties);

  std::size_t dim() const noexcept { return n_covariates_; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const { return std::vector<double>(n_covariates_, 0.0); }
  // The width of each centred column (tl_support::column_widths).
  std::vector<double> parameter_scales() const { return widths_; }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // The value and the gradient in one pass over the rows, the same numbers as nll and grad_nll.
  template <class P>
  Result<double> nll_grad_prepared(P& /*prepared*/, std::span<const double> params, std::span<double> grad) const {
    return nll_grad(params, grad);
  }
  Result<double> nll_grad(std::span<const double> params, std::span<double> grad) const;

  std::size_t n_obs() const noexcept { return n_obs_; }
  std::size_t n_events() const noexcept { return n_events_; }
  CoxTies ties() const noexcept { return ties_; }

 private:
  CoxPhModel() = default;
  // The checked rows k = 0 .. n-1, with time(k), event(k) and row(k) (p values each): centred,
  // sorted and grouped.
  template <class Time, class Event, class Row>
  static CoxPhModel assemble(std::size_t n, std::size_t p, Time time, Event event, Row row, CoxTies ties);
  // One pass over the groups; the value when value != nullptr, the gradient when grad is
  // non-empty.
  void evaluate(std::span<const double> params, double* value, std::span<double> grad) const;
  void linear_predictors(std::span<const double> params, std::size_t begin, std::size_t end, double* eta,
                         double* weight) const;

  std::vector<std::uint8_t> sorted_events_;
  std::vector<double> sorted_x_;           // centred, row-major n × p, rows in sorted order
  std::vector<std::size_t> group_starts_;  // first sorted position of each group of equal times
  std::vector<double> widths_;             // one per column
  std::size_t n_obs_ = 0;
  std::size_t n_covariates_ = 0;
  std::size_t n_events_ = 0;
  CoxTies ties_ = CoxTies::Efron;
};

static_assert(tl_core::LogDensityModel<CoxPhModel>);

}  // namespace tl_inference::survival
