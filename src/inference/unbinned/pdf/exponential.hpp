// Density proportional to exp(lambda x) on the observable's bounds; parameter (lambda).
#pragma once

#include <string>
#include <utility>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::exponential {

// (ln of the integral of exp(lambda x) over [low, high], mean of x under the density).
Result<std::pair<double, double>> logz_and_ex(double lambda, double low, double high);

class ExponentialPdf final : public UnbinnedPdf {
 public:
  explicit ExponentialPdf(std::string observable) : observable_(std::move(observable)) {}

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 1; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "exponential"; }
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

}  // namespace tl_unbinned::pdf::exponential
