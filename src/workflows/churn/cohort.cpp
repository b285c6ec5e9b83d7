/*
 * Builds life tables of customer retention, one for each cohort and one over everybody. The matrix
 * function checks the input, bounds the size of the result, sorts row positions into cohorts and
 * hands each list to a shared routine that does the counting. The single-table function reaches
 * the same routine but checks nothing, so its callers must bring finite times and increasing
 * boundaries themselves.
 */
#include "workflows/churn/cohort.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "core/checks.hpp"
#include "workflows/churn/segments.hpp"

namespace tl_inference::churn {

namespace {

// The row of the given members (ascending input positions).
CohortMatrixRow life_table_of(std::span<const double> times, std::span<const std::uint8_t> events,
                              const std::vector<std::size_t>& members, std::int64_t label,
                              std::span<const double> period_boundaries) {
  // Periods are open below and closed above, the first starting at 0. Take boundaries 30 and 60
  // and times 10 (event), 30 (censored), 45 (event) and 70. The first period has 4 at risk, 1
  // event and 1 censored, so retention is 0.75. The second has 2 at risk and 1 event, so 0.5, and
  // the cumulative figure is 0.375.
  CohortMatrixRow row;
  row.cohort = label;
  row.n_total = members.size();
  // Counts events at any time, including those past the last boundary, so it can exceed the sum
  // over the periods. Any non-zero byte is an event.
  for (std::size_t i : members) row.n_events += events[i] != 0 ? 1 : 0;
  double cumulative = 1.0;
  row.periods.reserve(period_boundaries.size());
  for (std::size_t k = 0; k < period_boundaries.size(); ++k) {
    const double lower = k == 0 ? 0.0 : period_boundaries[k - 1];
    const double upper = period_boundaries[k];
    LifeTablePeriod p;
    for (std::size_t i : members) {
      const double t = times[i];
      // A customer whose time equals the lower boundary left in the period before and is no longer
      // at risk. For the same reason a time of 0 is not at risk in the first period, though it
      // counts in n_total.
      if (t > lower) ++p.n_at_risk;
      if (t > lower && t <= upper) {
        if (events[i] != 0)
          ++p.n_events;
        else
          ++p.n_censored;
      }
    }
    // With nobody at risk the rate is undefined and stored as NaN. It is kept out of the product,
    // so the cumulative figure carries on from the last period that had members.
    if (p.n_at_risk > 0) {
      p.retention_rate = 1.0 - static_cast<double>(p.n_events) / static_cast<double>(p.n_at_risk);
      cumulative *= p.retention_rate;
    } else {
      p.retention_rate = std::numeric_limits<double>::quiet_NaN();
    }
    p.cumulative_retention = cumulative;
    row.periods.push_back(p);
  }
  return row;
}

}  // namespace

// Without a cohort every row is taken and the table is labelled -1. A cohort that matches no row
// gives zero counts, NaN rates and a cumulative retention of 1.
CohortMatrixRow compute_life_table(std::span<const double> times, std::span<const std::uint8_t> events,
                                   std::span<const std::int64_t> groups, std::optional<std::int64_t> cohort,
                                   std::span<const double> period_boundaries) {
  // Arrays of unequal length are read up to the shortest.
  const std::size_t n = std::min({times.size(), events.size(), groups.size()});
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < n; ++i)
    if (!cohort || groups[i] == *cohort) members.push_back(i);
  return life_table_of(times, events, members, cohort.value_or(-1), period_boundaries);
}

tl_core::Result<CohortRetentionMatrix> cohort_retention_matrix(std::span<const double> times,
                                                               std::span<const std::uint8_t> events,
                                                               std::span<const std::int64_t> groups,
                                                               std::span<const double> period_boundaries) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (events.size() != times.size() || groups.size() != times.size()) {
    return tl_core::validation_error("all arrays must have the same length");
  }
  if (period_boundaries.empty()) return tl_core::validation_error("period_boundaries must be non-empty");
  TL_TRY_VOID(tl_core::check_finite({}, "times", times));
  // Has to precede the ordering test: comparisons with NaN are false, so a NaN boundary would not
  // be seen as out of order.
  TL_TRY_VOID(tl_core::check_finite({}, "period_boundaries", period_boundaries));
  // Periods run from one boundary to the next: out of order they would overlap and count a
  // churner in more than one period of the cumulative retention.
  if (std::adjacent_find(period_boundaries.begin(), period_boundaries.end(), std::greater_equal<>{}) !=
      period_boundaries.end()) {
    // Equal neighbours are refused too, since they would enclose an empty period.
    return tl_core::validation_error("period_boundaries must be strictly increasing");
  }
  CohortRetentionMatrix out;
  out.period_boundaries.assign(period_boundaries.begin(), period_boundaries.end());
  // Members of every cohort from one pass, so that many small cohorts cost no more than a few.
  const std::vector<std::int64_t> labels = distinct_labels(groups);
  // Every cohort and the overall table hold a row per period, each a dict in Python (about
  // 500 bytes): the bound keeps a result within about a gigabyte.
  constexpr std::uint64_t kMaxCells = 2'000'000;
  // The product is formed in 128 bits so that it cannot wrap and slip under the limit. 1999
  // cohorts with 1000 periods give exactly 2,000,000 and pass; one more cohort gives 2,001,000 and
  // is refused, before any table is built.
  const auto cells = static_cast<unsigned __int128>(labels.size() + 1) * period_boundaries.size();
  if (cells > kMaxCells) {
    return tl_core::validation_error("(cohorts + 1) * periods must be at most " + std::to_string(kMaxCells) + ", got " +
                                     std::to_string(labels.size() + 1) + " * " +
                                     std::to_string(period_boundaries.size()));
  }
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t k = 0; k < labels.size(); ++k) slot.emplace(labels[k], k);
  std::vector<std::vector<std::size_t>> members(labels.size());
  // The lookup result is used without a test because the labels were taken from this same array.
  // Rows are visited in input order, which gives each list the ascending positions life_table_of
  // expects.
  for (std::size_t i = 0; i < groups.size(); ++i) members[slot.find(groups[i])->second].push_back(i);
  out.cohorts.reserve(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) {
    out.cohorts.push_back(life_table_of(times, events, members[k], labels[k], period_boundaries));
  }
  // Counted afresh from all rows, not combined from the cohort tables.
  out.overall = compute_life_table(times, events, groups, std::nullopt, period_boundaries);
  return out;
}

}  // namespace tl_inference::churn
