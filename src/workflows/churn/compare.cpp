/*
 * Compares every pair of segments by log-rank test and corrects the p-values for the number of
 * tests. segment_comparison_report labels and sorts the rows once, and the overall test, the
 * Kaplan-Meier curves and the pair tests all read that one result. Curves and pair tests run in
 * the pool, while summaries and pairs are assembled serially in index order, so output order does
 * not depend on scheduling. The raw p-values then go through adjust_p_values as one family, and
 * the pairs are sorted only after that.
 */
#include "workflows/churn/compare.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "inference/survival/kaplan_meier.hpp"
#include "inference/survival/labelled_rows.hpp"
#include "inference/survival/log_rank.hpp"
#include "support/pool.hpp"
#include "support/sort.hpp"

namespace tl_inference::churn {

namespace {

// Order key of the IEEE total order, every NaN after every number.
std::uint64_t p_key(double x) {
  // The largest key puts every NaN last whatever its sign or payload bits, which gives the sort a
  // strict weak ordering that a plain < on doubles would lack.
  if (std::isnan(x)) return std::numeric_limits<std::uint64_t>::max();
  const auto u = std::bit_cast<std::uint64_t>(x);
  // Negative numbers have all bits flipped so that larger magnitudes sort first; the others get
  // the top bit set so that they follow every negative. As a result -0.0 sorts just before +0.0.
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// min(a, b) that returns the number when the other operand is NaN.
double nan_min(double a, double b) {
  // With 1.0 as one operand, as in the capping calls below, the result is never NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

// Returns positions rather than sorted values, so a caller can write results back to the original
// slots. Equal keys keep their input order.
std::vector<std::size_t> stable_order(std::span<const double> keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  tl_support::sort::stable_sort(std::span<std::size_t>(order),
                                [&](std::size_t a, std::size_t b) { return p_key(keys[a]) < p_key(keys[b]); });
  return order;
}

}  // namespace

// NaN entries still count towards m, so they make the correction of the other p-values stricter.
std::vector<double> adjust_p_values(std::span<const double> p_values, CorrectionMethod method) {
  const std::size_t m = p_values.size();
  const double md = static_cast<double>(m);
  std::vector<double> out(m);
  if (method == CorrectionMethod::Bonferroni) {
    for (std::size_t i = 0; i < m; ++i) out[i] = nan_min(p_values[i] * md, 1.0);
    return out;
  }
  const std::vector<std::size_t> order = stable_order(p_values);
  std::vector<double> q(m);
  // Benjamini-Hochberg step: the p-value of rank r + 1 is scaled by m / (r + 1). For p = {0.01,
  // 0.04, 0.03} the sorted values 0.01, 0.03, 0.04 give q = 0.03, 0.045, 0.04.
  for (std::size_t r = 0; r < m; ++r) q[r] = nan_min(p_values[order[r]] * md / static_cast<double>(r + 1), 1.0);
  double running = 1.0;
  // Walking from the largest p-value down and carrying the minimum keeps the adjusted values
  // monotone in rank. In the example 0.045 drops to 0.04, and the result in input order is {0.03,
  // 0.04, 0.04}. The loop test decrements r after comparing, so the unsigned index stops at 0 and
  // m = 0 runs no step.
  for (std::size_t r = m; r-- > 0;) {
    running = nan_min(q[r], running);
    q[r] = running;
  }
  for (std::size_t r = 0; r < m; ++r) out[order[r]] = q[r];
  return out;
}

// Segment index g means the same segment in rows.labels, rows.counts, overall.group_stats, curves
// and out.segments; the pair loop relies on this when it looks up medians and labels by index.
tl_core::Result<SegmentComparisonReport> segment_comparison_report(std::span<const double> times,
                                                                   std::span<const std::uint8_t> events,
                                                                   std::span<const std::int64_t> groups,
                                                                   CorrectionMethod method, double conf_level,
                                                                   double alpha) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || groups.size() != n) {
    return tl_core::validation_error("all arrays must have the same length");
  }
  // One sort serves the overall test, every segment's curve and every pair's test.
  const survival::LabelledRows rows = TL_TRY(survival::label_rows(times, events, groups, true));
  const survival::LogRankResult overall = TL_TRY(survival::log_rank_test(rows));
  SegmentComparisonReport out;
  out.overall_chi_squared = overall.chi_squared;
  out.overall_p_value = overall.p_value;
  out.overall_df = overall.df;
  out.alpha = alpha;
  out.correction = method;
  out.n = n;
  // Any non-zero flag counts as one event, so the flags are not summed directly.
  for (std::uint8_t e : events) out.n_events += e != 0 ? 1 : 0;

  const std::vector<std::int64_t>& labels = rows.labels;
  const std::size_t k = labels.size();
  // The curves below come back as plain estimates with no error channel, so a bad level has to be
  // refused before they are computed.
  TL_TRY_VOID(survival::check_conf_level(conf_level));
  const std::vector<survival::KaplanMeierEstimate> curves = tl_support::pool::parallel_map(
      k, [&](std::size_t g) { return survival::kaplan_meier_sorted(rows.rows_of(g), conf_level); });
  for (std::size_t g = 0; g < k; ++g) {
    const survival::KaplanMeierEstimate& km = curves[g];
    SegmentSummary s;
    s.group = labels[g];
    s.n = km.n;
    s.n_events = km.n_events;
    s.median = km.median;
    s.observed = overall.group_stats[g].observed;
    s.expected = overall.group_stats[g].expected;
    out.segments.push_back(s);
  }

  // The pairs in order (0, 1), (0, 2), ..., (1, 2), ...; each test reads the two segments' rows
  // merged by time.
  std::vector<std::pair<std::size_t, std::size_t>> order_of_pairs;
  // Only a < b is listed, so k segments give k(k - 1)/2 tests: four segments give six. A single
  // segment leaves the list empty.
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = a + 1; b < k; ++b) order_of_pairs.emplace_back(a, b);
  const auto tests = tl_support::pool::parallel_map(order_of_pairs.size(), [&](std::size_t i) {
    const auto [a, b] = order_of_pairs[i];
    const std::vector<survival::KeyedRow> merged = survival::pair_rows(rows, a, b);
    // Slot 0 is segment a and slot 1 is segment b; the group_stats indices read further down
    // depend on this order.
    const std::int64_t pair_labels[2] = {labels[a], labels[b]};
    const std::uint64_t pair_counts[2] = {rows.counts[a], rows.counts[b]};
    return survival::log_rank_sorted(merged, pair_labels, pair_counts);
  });
  std::vector<PairwiseComparison> pairs;
  pairs.reserve(order_of_pairs.size());
  for (std::size_t i = 0; i < order_of_pairs.size(); ++i) {
    const auto [a, b] = order_of_pairs[i];
    // Errors are checked in pair order after all tests have finished, so the error reported is
    // that of the first failing pair, not of whichever failed first in time.
    if (!tests[i]) return std::unexpected(tests[i].error());
    const survival::LogRankResult& lr = *tests[i];
    PairwiseComparison c;
    c.group_a = labels[a];
    c.group_b = labels[b];
    c.chi_squared = lr.chi_squared;
    c.p_value = lr.p_value;
    const double oa = lr.group_stats[0].observed, ea = lr.group_stats[0].expected;
    const double ob = lr.group_stats[1].observed, eb = lr.group_stats[1].expected;
    // Each observed and expected count must be positive, which rules out a division by zero and a
    // ratio of exactly 0. With 12 observed against 8 expected in a, and 6 against 10 in b, the
    // ratio is 1.5 / 0.6 = 2.5.
    c.hazard_ratio_proxy = (ea > 0.0 && eb > 0.0 && oa > 0.0 && ob > 0.0) ? (oa / ea) / (ob / eb)
                                                                          : std::numeric_limits<double>::quiet_NaN();
    const auto& ma = out.segments[a].median;
    const auto& mb = out.segments[b].median;
    // Left empty unless both curves have a median; the sign is a minus b, so a positive value
    // means a has the longer median.
    if (ma && mb) c.median_diff = *ma - *mb;
    pairs.push_back(c);
  }
  std::vector<double> p(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) p[k] = pairs[k].p_value;
  const std::vector<double> adjusted = adjust_p_values(p, method);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    pairs[k].p_adjusted = adjusted[k];
    // Strict comparison: an adjusted p-value equal to alpha is not significant.
    pairs[k].significant = adjusted[k] < alpha;
  }
  const std::vector<std::size_t> order = stable_order(adjusted);
  out.pairwise.reserve(pairs.size());
  for (std::size_t k : order) out.pairwise.push_back(pairs[k]);
  return out;
}

}  // namespace tl_inference::churn
