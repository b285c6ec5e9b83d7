// Pairwise comparison of segments' churn curves: the overall log-rank test, a summary per
// segment and a log-rank test per pair with Bonferroni or Benjamini-Hochberg adjustment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::churn {

enum class CorrectionMethod : std::uint8_t { Bonferroni, BenjaminiHochberg };

struct SegmentSummary {
  std::int64_t group = 0;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::optional<double> median;
  double observed = 0.0;
  double expected = 0.0;
};

struct PairwiseComparison {
  std::int64_t group_a = 0;
  std::int64_t group_b = 0;
  double chi_squared = 0.0;
  double p_value = 1.0;
  double p_adjusted = 1.0;
  double hazard_ratio_proxy = 0.0;  // (O_a/E_a)/(O_b/E_b), NaN when undefined
  std::optional<double> median_diff;
  bool significant = false;
};

struct SegmentComparisonReport {
  double overall_chi_squared = 0.0;
  double overall_p_value = 1.0;
  std::uint64_t overall_df = 0;
  double alpha = 0.05;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  CorrectionMethod correction = CorrectionMethod::BenjaminiHochberg;
  std::vector<SegmentSummary> segments;      // ascending group
  std::vector<PairwiseComparison> pairwise;  // ascending p_adjusted, ties in pair order
};

// Adjusted p-values in the order given; a NaN p-value adjusts to 1.
std::vector<double> adjust_p_values(std::span<const double> p_values, CorrectionMethod method);

tl_core::Result<SegmentComparisonReport> segment_comparison_report(std::span<const double> times,
                                                                   std::span<const std::uint8_t> events,
                                                                   std::span<const std::int64_t> groups,
                                                                   CorrectionMethod method, double conf_level,
                                                                   double alpha);

}  // namespace tl_inference::churn
