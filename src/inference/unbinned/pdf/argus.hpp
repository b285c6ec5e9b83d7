// ARGUS background shape with its endpoint at the observable's upper bound; parameters
// (c, p). The normaliser is a 64-point Gauss-Legendre sum, differentiated exactly term by
// term.
#pragma once

#include <string>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::argus {

class ArgusPdf final : public UnbinnedPdf {
 public:
  explicit ArgusPdf(std::string observable) : observable_(std::move(observable)) {}

  // ln of the integral of x (1 - (x/high)^2)^p exp(c (1 - (x/high)^2)) over [low, high].
  static Result<double> log_norm(double low, double high, double c, double p);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 2; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

}  // namespace tl_unbinned::pdf::argus
