// Chebyshev series 1 + sum c_k T_k(x') on the observable's range mapped onto [-1, 1];
// parameters (c_1 .. c_order). A positivity guardrail on a fixed grid runs before each call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::chebyshev {

class ChebyshevPdf final : public UnbinnedPdf {
 public:
  // order >= 1 (the compiler refuses an empty coefficient list).
  ChebyshevPdf(std::string observable, std::size_t order) : observable_(std::move(observable)), order_(order) {}

  static Status guardrail_check_positive(std::size_t order, std::span<const double> coefficients);
  // (integral over [low, high], d ln I / d c_k for k = 1 .. order).
  static Result<std::pair<double, std::vector<double>>> normalization_and_dlogi_dc(std::size_t order,
                                                                                   std::span<const double> coefficients,
                                                                                   double low, double high);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t order() const noexcept { return order_; }
  std::size_t n_params() const override { return order_; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
  std::size_t order_;
};

}  // namespace tl_unbinned::pdf::chebyshev
