// Kernel density whose kernel centres move (centre systematics) and whose weights change
// (weight systematics) with nuisance parameters; parameters are the weight systematics'
// alphas, then the centre systematics' betas; analytic gradients for both.
#pragma once

#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"

namespace tl_unbinned::pdf::horizontal_morphing_kde {

using morphing_histogram::HistogramSystematic;

struct KdeScratch {
  std::vector<double> morphed_weights;
  std::vector<double> morphed_centers;
  std::vector<double> log_coef;         // ln w_i - ln h - ln Z_i
  std::vector<double> dlog_weight_sum;  // d ln W / d alpha_s
  std::vector<double> dlog_weights;     // d ln w_i / d alpha_s at i * Sw + s
  std::vector<double> dcenters;         // d c_i / d beta_t at i * Sc + t
  std::vector<double> dneg_log_norm;    // d(-ln Z_i) / d c_i
  double log_weight_sum = 0.0;
  std::size_t n_weight_params = 0;
  std::size_t n_center_params = 0;
};

class HorizontalMorphingKdePdf final : public UnbinnedPdf {
 public:
  static Result<HorizontalMorphingKdePdf> make(std::string observable, Bounds support,
                                               std::vector<double> nominal_centers, std::vector<double> nominal_weights,
                                               std::vector<HistogramSystematic> weight_systematics,
                                               std::vector<HistogramSystematic> center_systematics, double bandwidth);

  Result<KdeScratch> scratch(std::span<const double> params) const;
  static Status validate_support_matches(const EventStore& events, const std::string& observable, double low,
                                         double high);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return weight_systematics_.size() + center_systematics_.size(); }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  HorizontalMorphingKdePdf() = default;
  std::string observable_;
  std::vector<double> nominal_centers_;
  std::vector<double> nominal_weights_;
  std::vector<HistogramSystematic> weight_systematics_;
  std::vector<HistogramSystematic> center_systematics_;
  double low_ = 0.0, high_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace tl_unbinned::pdf::horizontal_morphing_kde
