// Piecewise-constant density whose bin masses are morphed by one nuisance parameter per
// up/down template pair, renormalised after morphing; analytic gradients.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "inference/unbinned/interp.hpp"
#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::morphing_histogram {

using interp::HistoSysInterpCode;

// One up/down template pair (per bin here, per kernel in the morphing kernel densities).
struct HistogramSystematic {
  std::vector<double> down;  // at alpha = -1
  std::vector<double> up;    // at alpha = +1
  HistoSysInterpCode interp = HistoSysInterpCode::Code4p;
};

class MorphingHistogramPdf final : public UnbinnedPdf {
 public:
  static Result<MorphingHistogramPdf> make(std::string observable, std::vector<double> bin_edges,
                                           std::vector<double> nominal_bin_content,
                                           std::vector<HistogramSystematic> systematics, double pseudo_count);

  // Morphed masses per bin and their total.
  Result<std::pair<std::vector<double>, double>> masses_and_total(std::span<const double> params) const;
  Status validate_support_matches(const EventStore& events) const;
  Result<std::size_t> bin_index(double x) const;

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return systematics_.size(); }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  MorphingHistogramPdf() = default;
  // Masses (and, when d is given, the B x S derivative table, zero rows for floored bins).
  Result<double> morph(std::span<const double> params, std::vector<double>& m, std::vector<double>* d) const;
  std::string observable_;
  std::vector<double> bin_edges_;
  std::vector<double> log_bin_widths_;
  std::vector<double> nominal_bin_content_;
  std::vector<HistogramSystematic> systematics_;
  double pseudo_count_ = 0.0;
  // Interval lookup (see pdf/common.hpp): first edge, 1 / width when evenly spaced.
  double lookup_e0_ = 0.0;
  double lookup_inv_width_ = 0.0;
  bool lookup_uniform_ = false;
};

}  // namespace tl_unbinned::pdf::morphing_histogram
