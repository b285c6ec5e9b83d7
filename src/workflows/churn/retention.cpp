#include "workflows/churn/retention.hpp"

#include <optional>

#include "inference/survival/labelled_rows.hpp"
#include "support/pool.hpp"

namespace tl_inference::churn {

tl_core::Result<RetentionAnalysis> retention_analysis(std::span<const double> times,
                                                      std::span<const std::uint8_t> events,
                                                      std::span<const std::int64_t> groups, double conf_level) {
  // The refusals in the order of the pooled curve's checks, then the test's.
  TL_TRY_VOID(survival::check_right_censored(times, events.size()));
  TL_TRY_VOID(survival::check_conf_level(conf_level));
  // One sort serves every curve and the test.
  const survival::LabelledRows rows = TL_TRY(survival::label_rows(times, events, groups, true));
  const std::size_t k = rows.labels.size();
  // The test's own refusals (too few or too many segments) come before any curve is drawn.
  if (k < 2 || k > survival::kMaxLogRankGroups) return std::unexpected(survival::log_rank_test(rows).error());
  // The pooled curve, the test and each segment's curve are independent: task 0 is the pooled
  // curve, task 1 the test, task 2 + g segment g's curve.
  std::optional<tl_core::Result<survival::LogRankResult>> log_rank;
  RetentionAnalysis out;
  out.by_group.resize(k);
  tl_support::pool::parallel_map(k + 2, [&](std::size_t i) {
    if (i == 0) {
      out.overall = survival::kaplan_meier_sorted(rows.by_time, conf_level);
    } else if (i == 1) {
      log_rank.emplace(survival::log_rank_test(rows));
    } else {
      const std::size_t g = i - 2;
      out.by_group[g] = {rows.labels[g], survival::kaplan_meier_sorted(rows.rows_of(g), conf_level)};
    }
    return true;
  });
  out.log_rank = TL_TRY(std::move(*log_rank));
  return out;
}

}  // namespace tl_inference::churn
