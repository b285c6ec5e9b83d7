// Log-rank test of equal survival across k >= 2 groups of right-censored rows, labelled by
// integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inference/survival/common.hpp"
#include "inference/survival/labelled_rows.hpp"

namespace tl_inference::survival {

struct LogRankGroup {
  std::int64_t group = 0;
  double observed = 0.0;
  double expected = 0.0;
};

struct LogRankResult {
  double chi_squared = 0.0;
  std::uint64_t df = 0;  // k - 1
  double p_value = 1.0;
  std::uint64_t n = 0;
  std::vector<LogRankGroup> group_stats;  // ascending label
};

// At most this many distinct labels: the covariance is a k × k matrix.
inline constexpr std::size_t kMaxLogRankGroups = 1024;

// events: nonzero for an observed event. With k > 2 groups, a singular covariance block
// gives a statistic of 0 and a p-value of 1.
Result<LogRankResult> log_rank_test(std::span<const double> times, std::span<const std::uint8_t> events,
                                    std::span<const std::int64_t> groups);
Result<LogRankResult> log_rank_test(const LabelledRows& rows);

// The same test from rows sorted by time (nonnegative_time_key), payload (label index << 1) |
// event, with the labels ascending and the number of rows of each.
Result<LogRankResult> log_rank_sorted(std::span<const KeyedRow> rows, std::span<const std::int64_t> labels,
                                      std::span<const std::uint64_t> counts);

}  // namespace tl_inference::survival
