/*
 * Turns toy outcomes into tail probabilities and CLs values. Outcomes are gathered either as a
 * list of statistics, which expected_set_result sorts and ranks to add the expected band, or as
 * plain counters, which counting_result divides directly. Both routes use the same tolerance for
 * ties and the same added one in numerator and denominator.
 */
#include "inference/frequentist/toybased.hpp"

#include <algorithm>
#include <cmath>

#include "support/sort.hpp"
#include "support/special.hpp"

namespace tl_inference::toybased {

namespace {

// A toy whose statistic equals the observed one (the same data set fitted twice) lands a
// few ulps either side of it; within this band it counts as reaching it.
double tie_floor(double x) { return std::isfinite(x) ? x - 1e-9 * std::fmax(1.0, std::fabs(x)) : x; }

}  // namespace

// Each outcome adds either one entry to q_values or one to n_error. The nonconverged count
// overlaps these, because a finite statistic from an unconverged fit is still kept.
void collect(ToyEnsemble& e, const ToyOutcome& outcome) {
  if (!outcome) {
    ++e.n_error;
    return;
  }
  if (std::isfinite(outcome->q)) {
    e.q_values.push_back(outcome->q);
  } else {
    ++e.n_error;
  }
  if (!outcome->converged) ++e.n_nonconverged;
}

// n_valid + n_error equals the number of outcomes seen; unconverged toys with a finite statistic
// stay among the valid ones.
void count(ToyCounts& c, const ToyOutcome& outcome, double q_obs) {
  if (!outcome || !std::isfinite(outcome->q)) {
    ++c.n_error;
    return;
  }
  ++c.n_valid;
  if (outcome->q >= tie_floor(q_obs)) ++c.n_ge;
  if (!outcome->converged) ++c.n_nonconverged;
}

double tail_prob_sorted(std::span<const double> sorted, double x) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  const auto k =
      static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), tie_floor(x)) - sorted.begin());
  // For {1, 2, 3, 4} and x = 3, k is 2 and the result is 3/5. With x = 9 it is 1/5, so a non-empty
  // ensemble never gives zero.
  return static_cast<double>(n - k + 1) / static_cast<double>(n + 1);
}

double quantile_sorted(std::span<const double> sorted, double p) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::nan("");
  if (p <= 0.0) return sorted[0];
  if (p >= 1.0) return sorted[n - 1];
  // NaN passes both comparisons above and must stop here, before the conversion to an index.
  if (std::isnan(p)) return std::nan("");
  const double pos = p * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi) return sorted[lo];
  // For {10, 20, 30} and p = 0.25, pos is 0.5 and the result is 15.
  return sorted[lo] + (pos - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

void expected_set_result(const ToyEnsemble& b_only, const ToyEnsemble& sb, double q_obs, HypotestToysResult& out) {
  std::vector<double> scratch;
  // Sorted copies leave the ensembles in toy order.
  std::vector<double> b_sorted = b_only.q_values;
  std::vector<double> sb_sorted = sb.q_values;
  tl_support::sort::sort_doubles(b_sorted, scratch);
  tl_support::sort::sort_doubles(sb_sorted, scratch);
  out.clsb = tail_prob_sorted(sb_sorted, q_obs);
  out.clb = tail_prob_sorted(b_sorted, q_obs);
  out.cls = asymptotics::cls_ratio(out.clsb, out.clb);
  std::vector<double> cls_values;
  cls_values.reserve(b_sorted.size());
  // Each background-only statistic takes a turn as the observed one, giving the spread of CLs
  // expected without signal.
  for (double q : b_sorted) {
    cls_values.push_back(asymptotics::cls_ratio(tail_prob_sorted(sb_sorted, q), tail_prob_sorted(b_sorted, q)));
  }
  // The ratio need not follow the order of q, so the values are sorted again for the quantiles.
  tl_support::sort::sort_doubles(cls_values, scratch);
  // ½·erfc(x) for x = √2, 1/√2, 0, −1/√2, −√2: Φ(−2), Φ(−1), ½, Φ(1), Φ(2).
  constexpr double kX[asymptotics::kBandSize] = {1.414213562373095, 0.7071067811865475, 0.0, -0.7071067811865475,
                                                 -1.414213562373095};
  asymptotics::Band band{};
  for (std::size_t k = 0; k < asymptotics::kBandSize; ++k) {
    // The first entry is the lowest: p is about 0.0228, which for 101 values falls between the
    // third and fourth smallest.
    band[k] = quantile_sorted(cls_values, 0.5 * tl_support::special::erfc(kX[k]));
  }
  out.expected = band;
}

void counting_result(const ToyCounts& b_only, const ToyCounts& sb, HypotestToysResult& out) {
  // 4 of 99 valid toys give 5/100 = 0.05; with no valid toys the result is 1.
  out.clsb = static_cast<double>(sb.n_ge + 1) / static_cast<double>(sb.n_valid + 1);
  out.clb = static_cast<double>(b_only.n_ge + 1) / static_cast<double>(b_only.n_valid + 1);
  out.cls = asymptotics::cls_ratio(out.clsb, out.clb);
}

}  // namespace tl_inference::toybased
