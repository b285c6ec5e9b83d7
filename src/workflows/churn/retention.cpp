#include "workflows/churn/retention.hpp"

#include <unordered_map>

#include "workflows/churn/segments.hpp"

namespace tl_inference::churn {

tl_core::Result<RetentionAnalysis> retention_analysis(std::span<const double> times,
                                                      std::span<const std::uint8_t> events,
                                                      std::span<const std::int64_t> groups, double conf_level) {
  RetentionAnalysis out;
  out.overall = TL_TRY(survival::kaplan_meier(times, events, conf_level));
  out.log_rank = TL_TRY(survival::log_rank_test(times, events, groups));
  const std::vector<std::int64_t> labels = distinct_labels(groups);
  // One pass splits the rows by segment (the log-rank test has checked the lengths).
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t k = 0; k < labels.size(); ++k) slot.emplace(labels[k], k);
  std::vector<std::vector<double>> seg_times(labels.size());
  std::vector<std::vector<std::uint8_t>> seg_events(labels.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::size_t k = slot.find(groups[i])->second;
    seg_times[k].push_back(times[i]);
    seg_events[k].push_back(events[i]);
  }
  out.by_group.reserve(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    out.by_group.push_back({labels[k], TL_TRY(survival::kaplan_meier(seg_times[k], seg_events[k], conf_level))});
  }
  return out;
}

}  // namespace tl_inference::churn
