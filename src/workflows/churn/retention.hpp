// Retention curves overall and per segment, and the log-rank test across the segments.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/survival/kaplan_meier.hpp"
#include "inference/survival/log_rank.hpp"

namespace tl_inference::churn {

struct SegmentRetention {
  std::int64_t group = 0;
  survival::KaplanMeierEstimate km;
};

struct RetentionAnalysis {
  survival::KaplanMeierEstimate overall;
  std::vector<SegmentRetention> by_group;  // labels ascending
  survival::LogRankResult log_rank;
};

tl_core::Result<RetentionAnalysis> retention_analysis(std::span<const double> times,
                                                      std::span<const std::uint8_t> events,
                                                      std::span<const std::int64_t> groups, double conf_level);

}  // namespace tl_inference::churn
