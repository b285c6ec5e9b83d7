// Parameter-free kernel density: weighted Gaussian kernels of one bandwidth, each truncated
// to and renormalised over the support.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::kde {

class KdePdf final : public UnbinnedPdf {
 public:
  // Without weights every kernel weighs 1.
  static Result<KdePdf> from_samples(std::string observable, Bounds support, std::vector<double> centers,
                                     std::optional<std::vector<double>> weights, double bandwidth);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 0; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  KdePdf() = default;
  std::string observable_;
  std::vector<double> centers_;
  std::vector<double> log_coef_;    // ln w_i - ln h - ln Z_i
  std::vector<double> weight_cdf_;  // cumulative weights, last exactly 1
  double low_ = 0.0, high_ = 0.0;
  double log_weight_sum_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace tl_unbinned::pdf::kde
