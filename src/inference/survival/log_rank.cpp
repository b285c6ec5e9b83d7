/*
 * Computes the k-sample log-rank statistic in a single pass over time-sorted rows. At each
 * distinct time it gathers events and censorings per group, adds to the observed counts, expected
 * counts and covariance if there were events, and only then removes those rows from the risk sets.
 * The accumulated differences form a quadratic form with the inverse covariance, whose chi-squared
 * upper tail is the p-value. The overloads differ only in how much preparation the caller has
 * already done.
 */
#include "inference/survival/log_rank.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cstring>
#include <string>

#include "compute/pair_lanes.hpp"
#include "support/linalg.hpp"
#include "support/log.hpp"
#include "support/special.hpp"

namespace tl_inference::survival {

namespace {

// Each lane rounds as the scalar operation would.
using tl_compute::simd::lanes::load;
using tl_compute::simd::lanes::store;
using tl_compute::simd::lanes::V2;

}  // namespace

Result<LogRankResult> log_rank_test(std::span<const double> times, std::span<const std::uint8_t> events,
                                    std::span<const std::int64_t> groups) {
  const LabelledRows rows = TL_TRY(label_rows(times, events, groups, false));
  return log_rank_test(rows);
}

Result<LogRankResult> log_rank_test(const LabelledRows& rows) {
  return log_rank_sorted(rows.by_time, rows.labels, rows.counts);
}

// Needs rows ascending by key, payload label indices below labels.size(), and counts matching the
// rows of each label, since counts seed the risk sets.
Result<LogRankResult> log_rank_sorted(std::span<const KeyedRow> rows, std::span<const std::int64_t> labels,
                                      std::span<const std::uint64_t> counts) {
  const std::size_t k = labels.size();
  if (k < 2) return tl_core::validation_error("log-rank test requires at least 2 groups");
  // The covariance storage grows with the square of k, so the limit is checked before allocating.
  if (k > kMaxLogRankGroups) {
    return tl_core::validation_error("too many groups: " + std::to_string(k) + " (at most " +
                                     std::to_string(kMaxLogRankGroups) + ")");
  }
  const std::size_t n = rows.size();
  std::vector<double> at_risk(k);
  for (std::size_t g = 0; g < k; ++g) at_risk[g] = static_cast<double>(counts[g]);

  // Only the leading (k - 1) x (k - 1) block of the covariance enters the statistic, and it is
  // symmetric (each product is the same both ways round): its upper triangle is kept, row by
  // row, v[g * m + h] for g <= h < m.
  const std::size_t m = k - 1;
  std::vector<double> obs(k, 0.0), expct(k, 0.0), v(m * m, 0.0), d_g(k, 0.0), c_g(k, 0.0);
  std::vector<std::uint32_t> touched;
  double total_at_risk = static_cast<double>(n);
  for (std::size_t pos = 0; pos < n;) {
    const std::uint64_t key = rows[pos].key;
    touched.clear();
    double d = 0.0;
    for (; pos < n && rows[pos].key == key; ++pos) {
      const std::uint32_t g = rows[pos].payload >> 1;
      // Testing before the increment lists each group once per time, which keeps the reset below
      // proportional to the groups present.
      if (d_g[g] == 0.0 && c_g[g] == 0.0) touched.push_back(g);
      if ((rows[pos].payload & 1u) != 0) {
        d_g[g] += 1.0;
        d += 1.0;
      } else {
        c_g[g] += 1.0;
      }
    }
    // Times with censorings alone add nothing to the statistic and only shrink the risk sets.
    if (d > 0.0) {
      // The counts at risk are whole numbers, so their running total is their exact sum.
      const double big_n = total_at_risk;
      for (std::uint32_t g : touched) obs[g] += d_g[g];
      // Two groups per step (each lane the same operations as one group alone).
      const V2 dv = {d, d}, nv = {big_n, big_n};
      std::size_t g = 0;
      for (; g + 2 <= k; g += 2) store(expct.data() + g, load(expct.data() + g) + load(at_risk.data() + g) * dv / nv);
      for (; g < k; ++g) expct[g] += at_risk[g] * d / big_n;
      // With one row at risk the variance term is zero and its formula would divide by zero.
      if (big_n > 1.0) {
        // With 3 and 2 at risk and one event, f = 1·4/(25·4) = 0.04, so the first group's variance
        // grows by 0.04·3·2 = 0.24, and its expected count by 0.6.
        const double f = d * (big_n - d) / (big_n * big_n * (big_n - 1.0));
        const V2 fv = {f, f};
        for (std::size_t r = 0; r < m; ++r) {
          const double a = at_risk[r];
          double* row = v.data() + r * m;
          row[r] += f * a * (big_n - a);
          const V2 minus_a = {-a, -a};
          std::size_t h = r + 1;
          for (; h + 2 <= m; h += 2) store(row + h, load(row + h) + fv * (minus_a * load(at_risk.data() + h)));
          for (; h < m; ++h) row[h] += f * (-a * at_risk[h]);
        }
      }
    }
    // Removal comes last because rows censored at this time still count as at risk for its events.
    for (std::uint32_t g : touched) {
      total_at_risk -= d_g[g] + c_g[g];
      at_risk[g] -= d_g[g] + c_g[g];
      d_g[g] = 0.0;
      c_g[g] = 0.0;
    }
  }

  LogRankResult res;
  res.n = n;
  res.df = k - 1;
  if (k == 2) {
    const double d0 = obs[0] - expct[0];
    // If that event fell in group 0, the statistic is 0.4²/0.24, about 0.67. Zero variance, as
    // when no event time has both groups at risk, gives 0.
    res.chi_squared = v[0] > 0.0 ? d0 * d0 / v[0] : 0.0;
  } else {
    Eigen::MatrixXd block(m, m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) block(i, j) = i <= j ? v[i * m + j] : v[j * m + i];
    // A leading group censored entirely before the first event leaves a zero row, which has no
    // inverse.
    if (auto inv = tl_support::linalg::lu_inverse(block)) {
      double chi = 0.0;
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) chi += (obs[i] - expct[i]) * (*inv)(i, j) * (obs[j] - expct[j]);
      res.chi_squared = chi;
    } else {
      tl_support::log::warn("tl_inference::survival",
                            "log_rank_test: the covariance block is singular; the statistic is reported as 0");
      res.chi_squared = 0.0;
    }
  }
  // A statistic of 0 maps to a p-value of 1 without evaluating the tail.
  res.p_value = res.chi_squared > 0.0
                    ? 1.0 - tl_support::special::gamma_p(static_cast<double>(res.df) / 2.0, res.chi_squared / 2.0)
                    : 1.0;
  res.group_stats.reserve(k);
  for (std::size_t g = 0; g < k; ++g) res.group_stats.push_back({labels[g], obs[g], expct[g]});
  return res;
}

}  // namespace tl_inference::survival
