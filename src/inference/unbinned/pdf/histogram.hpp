// Parameter-free piecewise-constant density from bin edges and contents (plus a pseudo-count),
// normalised to unit area over the edge range.
#pragma once

#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::histogram {

class HistogramPdf final : public UnbinnedPdf {
 public:
  static Result<HistogramPdf> from_edges_and_contents(std::string observable, std::vector<double> bin_edges,
                                                      std::vector<double> bin_content, double pseudo_count);

  const std::string& observable() const noexcept { return observable_; }
  const std::vector<double>& bin_edges() const noexcept { return bin_edges_; }
  // ln of the normalised density per bin (-inf for an empty bin).
  const std::vector<double>& log_density() const noexcept { return log_density_; }

  std::size_t n_params() const override { return 0; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  HistogramPdf() = default;
  std::string observable_;
  std::vector<double> bin_edges_;
  std::vector<double> log_density_;
  // Interval lookup (see pdf/common.hpp): first edge, 1 / width when evenly spaced.
  double lookup_e0_ = 0.0;
  double lookup_inv_width_ = 0.0;
  bool lookup_uniform_ = false;
};

}  // namespace tl_unbinned::pdf::histogram
