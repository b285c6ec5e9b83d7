// Normal density truncated to the observable's bounds; parameters (mu, sigma).
#pragma once

#include <string>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::gaussian {

// Holds only the observable's name; mu and sigma arrive with each call, in that order, so one
// object can serve many parameter points. The gradient buffer needs two entries per event.
class GaussianPdf final : public UnbinnedPdf {
 public:
  explicit GaussianPdf(std::string observable) : observable_(std::move(observable)) {}

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 2; }
  // The span points at the member string itself, so it must not be used after this object is
  // destroyed or moved.
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "gaussian"; }
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

}  // namespace tl_unbinned::pdf::gaussian
