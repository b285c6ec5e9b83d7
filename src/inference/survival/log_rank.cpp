#include "inference/survival/log_rank.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <string>
#include <unordered_map>

#include "support/linalg.hpp"
#include "support/log.hpp"
#include "support/special.hpp"

namespace tl_inference::survival {

Result<LogRankResult> log_rank_test(std::span<const double> times, std::span<const std::uint8_t> events,
                                    std::span<const std::int64_t> groups) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  const std::size_t n = times.size();
  if (groups.size() != n) {
    return tl_core::validation_error("groups length (" + std::to_string(groups.size()) + ") != times length (" +
                                     std::to_string(n) + ")");
  }
  // Distinct labels in ascending order and each row's label index: a dense table when the
  // labels span a short range, a hash map otherwise.
  const auto [lo_it, hi_it] = std::minmax_element(groups.begin(), groups.end());
  const std::int64_t lo = *lo_it;
  const std::uint64_t span = static_cast<std::uint64_t>(*hi_it) - static_cast<std::uint64_t>(lo);
  std::vector<std::int64_t> labels;
  std::vector<std::uint32_t> row_group(n);
  if (span < (std::uint64_t{1} << 16)) {
    std::vector<std::uint32_t> slot(static_cast<std::size_t>(span) + 1, 0);
    for (std::int64_t g : groups) slot[static_cast<std::uint64_t>(g) - static_cast<std::uint64_t>(lo)] = 1;
    for (std::size_t v = 0; v < slot.size(); ++v) {
      if (slot[v] == 0) continue;
      slot[v] = static_cast<std::uint32_t>(labels.size());
      labels.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
    }
    for (std::size_t i = 0; i < n; ++i)
      row_group[i] = slot[static_cast<std::uint64_t>(groups[i]) - static_cast<std::uint64_t>(lo)];
  } else {
    std::unordered_map<std::int64_t, std::uint32_t> index;
    for (std::int64_t g : groups) index.emplace(g, 0);
    labels.reserve(index.size());
    for (const auto& kv : index) labels.push_back(kv.first);
    std::sort(labels.begin(), labels.end());
    for (std::size_t g = 0; g < labels.size(); ++g) index[labels[g]] = static_cast<std::uint32_t>(g);
    for (std::size_t i = 0; i < n; ++i) row_group[i] = index.find(groups[i])->second;
  }
  const std::size_t k = labels.size();
  if (k < 2) return tl_core::validation_error("log-rank test requires at least 2 groups");
  if (k > kMaxLogRankGroups) {
    return tl_core::validation_error("too many groups: " + std::to_string(k) + " (at most " +
                                     std::to_string(kMaxLogRankGroups) + ")");
  }
  std::vector<double> at_risk(k, 0.0);
  std::vector<KeyedRow> rows(n), scratch;
  for (std::size_t i = 0; i < n; ++i) {
    at_risk[row_group[i]] += 1.0;
    rows[i] = {nonnegative_time_key(times[i]), (row_group[i] << 1) | (events[i] != 0 ? 1u : 0u)};
  }
  radix_sort(rows, scratch);

  std::vector<double> obs(k, 0.0), expct(k, 0.0), v(k * k, 0.0), d_g(k, 0.0), c_g(k, 0.0);
  std::vector<std::uint32_t> touched;
  for (std::size_t pos = 0; pos < n;) {
    const std::uint64_t key = rows[pos].key;
    touched.clear();
    double d = 0.0;
    for (; pos < n && rows[pos].key == key; ++pos) {
      const std::uint32_t g = rows[pos].payload >> 1;
      if (d_g[g] == 0.0 && c_g[g] == 0.0) touched.push_back(g);
      if ((rows[pos].payload & 1u) != 0) {
        d_g[g] += 1.0;
        d += 1.0;
      } else {
        c_g[g] += 1.0;
      }
    }
    if (d > 0.0) {
      double big_n = 0.0;
      for (double r : at_risk) big_n += r;
      for (std::size_t g = 0; g < k; ++g) {
        obs[g] += d_g[g];
        expct[g] += at_risk[g] * d / big_n;
      }
      if (big_n > 1.0) {
        const double f = d * (big_n - d) / (big_n * big_n * (big_n - 1.0));
        for (std::size_t g = 0; g < k; ++g) {
          for (std::size_t h = 0; h < k; ++h) {
            v[g * k + h] += g == h ? f * at_risk[g] * (big_n - at_risk[g]) : f * (-at_risk[g] * at_risk[h]);
          }
        }
      }
    }
    for (std::uint32_t g : touched) {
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
    res.chi_squared = v[0] > 0.0 ? d0 * d0 / v[0] : 0.0;
  } else {
    const std::size_t m = k - 1;
    Eigen::MatrixXd block(m, m);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) block(i, j) = v[i * k + j];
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
  res.p_value = res.chi_squared > 0.0
                    ? 1.0 - tl_support::special::gamma_p(static_cast<double>(res.df) / 2.0, res.chi_squared / 2.0)
                    : 1.0;
  res.group_stats.reserve(k);
  for (std::size_t g = 0; g < k; ++g) res.group_stats.push_back({labels[g], obs[g], expct[g]});
  return res;
}

}  // namespace tl_inference::survival
