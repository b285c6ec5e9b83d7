// Kernel density whose kernel weights are morphed by one nuisance parameter per up/down
// weight pair; centres and bandwidth fixed, renormalised after morphing; analytic gradients.
#pragma once

#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"

namespace tl_unbinned::pdf::morphing_kde {

using morphing_histogram::HistogramSystematic;

struct KernelWeightsScratch {
  std::vector<double> morphed_weights;
  std::vector<double> log_coef;
  std::vector<double> dlog_weight_sum;  // d ln W / d alpha_s
  std::vector<double> dlog_weights;     // kernel-major: d ln w_i / d alpha_s at i * S + s
  double weight_sum = 0.0;
  double log_weight_sum = 0.0;
};

class MorphingKdePdf final : public UnbinnedPdf {
 public:
  static Result<MorphingKdePdf> make(std::string observable, Bounds support, std::vector<double> centers,
                                     std::vector<double> nominal_weights, std::vector<HistogramSystematic> systematics,
                                     double bandwidth);

  Result<KernelWeightsScratch> weights_scratch(std::span<const double> params) const;
  static Status validate_support_matches(const EventStore& events, const std::string& observable, double low,
                                         double high);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return systematics_.size(); }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  MorphingKdePdf() = default;
  std::string observable_;
  std::vector<double> centers_;
  std::vector<double> log_kernel_norm_;  // -ln h - ln Z_i
  std::vector<double> nominal_weights_;
  std::vector<HistogramSystematic> systematics_;
  double low_ = 0.0, high_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace tl_unbinned::pdf::morphing_kde
