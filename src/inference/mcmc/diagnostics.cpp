/*
 * Judges a finished sampler run from its stored draws. compute_diagnostics takes the draws of one
 * parameter at a time as views, sorts their pooled values and feeds rank scores, folded scores and
 * tail indicators through the same split-chain R-hat and ESS routines; per-chain energies,
 * divergences and tree depths are then counted serially. quality_summary turns those numbers into
 * warning and failure codes and one status. The helpers pass spans that own nothing, so the
 * buffers behind them must outlive each call and must not be overwritten while a view is still to
 * be read.
 */
#include "inference/mcmc/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/pool.hpp"
#include "support/sort.hpp"
#include "support/special.hpp"

namespace tl_inference::diagnostics {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Chains as views: one span of values per chain.
using Rows = std::span<const std::span<const double>>;

// The spans borrow from the argument, so the rows are valid only while those chains live and keep
// their size.
std::vector<std::span<const double>> as_rows(const Chains& chains) {
  std::vector<std::span<const double>> rows;
  rows.reserve(chains.size());
  for (const auto& c : chains) rows.emplace_back(c);
  return rows;
}

// Split halves cut to the shortest: M = 2·chains rows of N values, or empty when a chain is
// too short for the caller's minimum.
struct Halves {
  std::vector<std::span<const double>> rows;
  std::size_t n = 0;
};

// An odd chain gives its extra value to the second half, and the cut then drops it: 7 values split
// into 3 and 4, n becomes 3 and the seventh value is unused. Longer chains lose the end of each
// half in the same way, so every row has equal length and the variance formulas need no weights.
Halves split_halves(Rows chains) {
  Halves h;
  h.rows.reserve(2 * chains.size());
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  for (const auto& all : chains) {
    const std::size_t first = all.size() / 2;
    h.rows.push_back(all.subspan(0, first));
    h.rows.push_back(all.subspan(first));
    shortest = std::min({shortest, first, all.size() - first});
  }
  // Without this case an empty input would report the largest size_t as its row length.
  h.n = h.rows.empty() ? 0 : shortest;
  for (auto& r : h.rows) r = r.subspan(0, h.n);
  return h;
}

std::vector<double> pooled(const Chains& chains) {
  std::vector<double> all;
  std::size_t total = 0;
  for (const auto& c : chains) total += c.size();
  all.reserve(total);
  for (const auto& c : chains) all.insert(all.end(), c.begin(), c.end());
  return all;
}

bool any_shorter_than(Rows chains, std::size_t n) {
  for (const auto& c : chains)
    if (c.size() < n) return true;
  return false;
}

// The normal score of an average rank among `total` values.
double rank_score(double rank, double total) {
  // Ranks run from 1 to total, and the half step keeps p off 0 and 1, where the quantile is
  // infinite. With 4 values, rank 1 gives p = 0.125 and rank 4 gives 0.875, so the scores are
  // symmetric around 0.
  const double p = std::clamp((rank - 0.5) / total, 1e-12, 1.0 - 1e-12);
  // This is the standard normal quantile of p written through the inverse of erfc: p = 0.5 asks
  // for erfc_inv(1) and gives 0.
  return -std::sqrt(2.0) * tl_support::special::erfc_inv(2.0 * p);
}

// rank_score of the rank of position i without ties, for every i below total: shared by all
// parameters of a run, as the pooled draws rarely tie.
std::vector<double> untied_scores(std::size_t total) {
  std::vector<double> t(total);
  const double s = static_cast<double>(total);
  for (std::size_t i = 0; i < total; ++i)
    t[i] = rank_score((static_cast<double>(i) + 1.0 + static_cast<double>(i + 1)) / 2.0, s);
  return t;
}

// z[order[k]] = the normal score of the average rank of values[order[k]], for an order that
// sorts values (equal values side by side). `untied` is untied_scores(values.size()) or empty.
void rank_scores(std::span<const double> values, std::span<const std::size_t> order, std::span<const double> untied,
                 std::span<double> z) {
  // Walks the order in runs of equal values and gives each run one score. For 3, 1, 3, 2 the two
  // threes fill sorted positions 2 and 3, so i = 2, e = 4 and both get rank (2 + 1 + 4) / 2 = 3.5.
  const std::size_t s = values.size();
  const double total = static_cast<double>(s);
  for (std::size_t i = 0; i < s;) {
    const double v = values[order[i]];
    // Starting one past i guarantees progress even for NaN, which does not equal itself and so
    // forms a run of one.
    std::size_t e = i + 1;
    while (e < s && values[order[e]] == v) ++e;
    // The table holds scores for one total only, so any other size, including an empty table,
    // falls back to computing the score.
    const double q = e == i + 1 && untied.size() == s
                         ? untied[i]
                         : rank_score((static_cast<double>(i) + 1.0 + static_cast<double>(e)) / 2.0, total);
    for (std::size_t k = i; k < e; ++k) z[order[k]] = q;
    i = e;
  }
}

// The pooled values of `chains` cut back into chains of the same lengths.
std::vector<std::span<const double>> same_shape(std::span<const double> values, Rows chains) {
  std::vector<std::span<const double>> out;
  out.reserve(chains.size());
  std::size_t k = 0;
  for (const auto& c : chains) {
    out.push_back(values.subspan(k, c.size()));
    k += c.size();
  }
  return out;
}

}  // namespace

Chains rank_normalize(const Chains& chains) {
  const std::vector<double> values = pooled(chains);
  const std::size_t s = values.size();
  // Only reached with no values at all, so the input already has the shape of the result.
  if (s == 0) return chains;
  const std::vector<std::size_t> order = tl_support::sort::argsort(values);
  std::vector<double> z(s);
  rank_scores(values, order, {}, z);
  Chains out;
  out.reserve(chains.size());
  std::size_t k = 0;
  for (const auto& c : chains) {
    out.emplace_back(z.begin() + static_cast<std::ptrdiff_t>(k), z.begin() + static_cast<std::ptrdiff_t>(k + c.size()));
    k += c.size();
  }
  return out;
}

namespace {

// Means, sample variances (divisor `dof`) and var+ of the halves.
struct HalfMoments {
  // n times the sample variance of the half means.
  double b = 0.0;
  // Average of the variances within the halves.
  double w = 0.0;
};

// Needs at least two rows and h.n above 0. Split halves meet the first even for a single chain, so
// the division by m - 1 is defined.
HalfMoments half_moments(const Halves& h, double dof) {
  const std::size_t m = h.rows.size();
  const double n = static_cast<double>(h.n);
  std::vector<double> means(m);
  double w = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    double sum = 0.0;
    for (double x : h.rows[j]) sum += x;
    const double mean = sum / n;
    double ss = 0.0;
    for (double x : h.rows[j]) ss += (x - mean) * (x - mean);
    means[j] = mean;
    w += ss / dof;
  }
  double grand = 0.0;
  for (double v : means) grand += v;
  grand /= static_cast<double>(m);
  double between = 0.0;
  for (double v : means) between += (v - grand) * (v - grand);
  return {n * between / static_cast<double>(m - 1), w / static_cast<double>(m)};
}

// Compares the variance estimated from all halves with the variance inside them. The chain 1, 2,
// 3, 4 splits into means 1.5 and 3.5, so w = 0.5, b = 4, var_plus = 0.5 · 0.5 + 4 / 2 = 2.25 and
// the result is sqrt(4.5), about 2.12: a trend within one chain is enough to raise it.
double r_hat_of(Rows chains) {
  if (chains.empty() || any_shorter_than(chains, 4)) return kNaN;
  const Halves h = split_halves(chains);
  if (h.n < 2) return kNaN;
  const double n = static_cast<double>(h.n);
  const HalfMoments mo = half_moments(h, n - 1.0);
  // Halves that do not vary leave nothing to divide by, so constant chains give NaN even when they
  // sit at different values.
  if (mo.w < 1e-30) return kNaN;
  const double var_plus = (n - 1.0) / n * mo.w + mo.b / n;
  return std::sqrt(var_plus / mo.w);
}

// Estimates autocorrelation from squared differences at each lag, sums it over pairs of lags until
// a pair turns negative, and divides the number of values used by the resulting correlation time.
double ess_bulk_of(Rows chains) {
  if (chains.empty() || any_shorter_than(chains, 4)) return 0.0;
  const Halves h = split_halves(chains);
  // The halves need 4 values each, so the shortest chain needs 8: with 7 the shorter half has 3
  // and the result is 0.
  if (h.n <= 3) return 0.0;
  const std::size_t nn = h.n;
  const double n = static_cast<double>(nn);
  const double m = static_cast<double>(h.rows.size());
  const HalfMoments mo = half_moments(h, static_cast<double>(std::max<std::size_t>(nn, 2) - 1));
  const double var_plus = mo.b / n + (n - 1.0) / n * mo.w;
  if (var_plus < 1e-30 || !std::isfinite(var_plus)) return 0.0;

  // Lags in pairs (t, t + 1), each summed in its own order; the pair's sum decides whether
  // to go on.
  std::vector<double> rho(1, 1.0);  // rho[t] for t >= 1; rho[0] unused
  // v arrives as the sum of squared differences at lag t over all halves, with nn - t terms in
  // each. Half its mean relative to var_plus is the share of variance not explained by
  // correlation; equal values at lag t give v = 0 and a correlation of 1.
  auto autocorrelation = [&](double v, std::size_t t) {
    v /= m * static_cast<double>(nn - t);
    return std::clamp(1.0 - v / (2.0 * var_plus), -1.0, 1.0);
  };
  for (std::size_t t = 1; t < nn; t += 2) {
    double v = 0.0, w = 0.0;
    // With an even nn the last odd lag, nn - 1, has no partner.
    const bool pair = t + 1 < nn;
    for (const auto& row : h.rows) {
      const double* x = row.data();
      const std::size_t both = pair ? nn - t - 1 : 0;  // i with i + t + 1 < nn
      for (std::size_t i = 0; i < both; ++i) {
        const double d = x[i] - x[i + t];
        const double e = x[i] - x[i + t + 1];
        v += d * d;
        w += e * e;
      }
      // Lag t has one more term than lag t + 1, and this loop adds it; for a lag without a partner
      // it does the whole sum.
      for (std::size_t i = both; i + t < nn; ++i) {
        const double d = x[i] - x[i + t];
        v += d * d;
      }
    }
    rho.push_back(autocorrelation(v, t));
    if (!pair) break;
    rho.push_back(autocorrelation(w, t + 1));
    // Later lags are mostly noise once a pair is negative, and stopping here saves the quadratic
    // cost of visiting them all. The negative pair is already stored, so the loop below has to
    // drop it.
    if (rho[t] + rho[t + 1] < 0.0) break;
  }
  std::vector<double> pairs;
  // The bound asks for both lags of a pair, so a last lag without a partner is left out of the
  // sum.
  for (std::size_t k = 0; 2 * k + 2 < rho.size(); ++k) {
    const double p = rho[2 * k + 1] + rho[2 * k + 2];
    if (p < 0.0) break;
    pairs.push_back(p);
  }
  // Forces the pair sums never to rise, so a noisy bump at a long lag cannot inflate the
  // correlation time: 0.9, 0.4, 0.6 becomes 0.9, 0.4, 0.4. Going forwards matters, as each step
  // compares with the value already lowered.
  for (std::size_t k = 0; k + 1 < pairs.size(); ++k)
    if (pairs[k] < pairs[k + 1]) pairs[k + 1] = pairs[k];
  double sum = 0.0;
  for (double p : pairs) sum += p;
  // The kept pair sums are not negative, so tau is at least 1 and the result cannot exceed the m ·
  // n values used.
  const double tau = 1.0 + 2.0 * sum;
  if (!(std::isfinite(tau) && tau > 0.0)) return 0.0;
  return std::max(m * n / tau, 1.0);
}

}  // namespace

double r_hat(const Chains& chains) { return r_hat_of(as_rows(chains)); }

double ess_bulk(const Chains& chains) { return ess_bulk_of(as_rows(chains)); }

// Mean squared step between successive energies over their variance, so the energies must be in
// draw order. For 1, 2, 3, 4 the steps average 1 and the variance is 5 / 3, which gives 0.6; small
// values mean the energy moves slowly compared with its spread.
double ebfmi(std::span<const double> e) {
  const std::size_t n = e.size();
  if (n < 4) return kNaN;
  double mean = 0.0;
  for (double v : e) mean += v;
  mean /= static_cast<double>(n);
  double ss = 0.0;
  for (double v : e) ss += (v - mean) * (v - mean);
  const double var = ss / static_cast<double>(n - 1);
  if (var < 1e-30) return kNaN;
  double num = 0.0;
  for (std::size_t i = 1; i < n; ++i) num += (e[i] - e[i - 1]) * (e[i] - e[i - 1]);
  return (num / static_cast<double>(n - 1)) / var;
}

namespace {

struct ParamDiagnostics {
  double r_hat = kNaN;
  double ess_bulk = 0.0;
  double ess_tail = 0.0;
};

// An order sorting |x - median| from one sorting x (all finite): the values below the median
// walked down and those at or above it walked up are each sorted by distance, and merge.
void folded_order(std::span<const double> x, std::span<const std::size_t> order, double median,
                  std::span<const double> folded, std::vector<std::size_t>& out) {
  const std::size_t s = x.size();
  std::size_t h = 0;
  while (h < s && x[order[h]] < median) ++h;
  out.resize(s);
  std::size_t lo = h, hi = h, k = 0;  // next below: order[lo - 1]; next above: order[hi]
  while (lo > 0 && hi < s) {
    const std::size_t a = order[lo - 1], b = order[hi];
    if (folded[b] < folded[a]) {
      out[k++] = b;
      ++hi;
    } else {
      out[k++] = a;
      --lo;
    }
  }
  while (lo > 0) out[k++] = order[--lo];
  while (hi < s) out[k++] = order[hi++];
}

// R-hat (rank-normalised, folded), bulk and tail ESS of one parameter's draws. The pooled
// values are sorted once: the order gives the ranks, the median, the tail quantiles and,
// merged, the order of the folded draws.
ParamDiagnostics param_diagnostics(Rows chains, std::span<const double> values, std::span<const double> untied) {
  ParamDiagnostics out;
  if (chains.empty()) return out;
  const std::size_t s = values.size();
  std::vector<std::size_t> order, scratch;
  tl_support::sort::argsort(values, order, scratch);
  std::vector<double> sorted(s), z(s);
  bool finite = true;
  for (std::size_t i = 0; i < s; ++i) {
    sorted[i] = values[order[i]];
    finite = finite && std::isfinite(sorted[i]);
  }
  rank_scores(values, order, untied, z);
  // These are views of z, so both uses of ranked must come before z is overwritten with the upper
  // tail indicators below.
  const auto ranked = same_shape(z, chains);

  if (!any_shorter_than(chains, 4)) {
    const double bulk = r_hat_of(ranked);
    // For an even count this is the upper of the two middle values. The length check above also
    // guarantees that the pooled values are not empty.
    const double median = sorted[s / 2];
    std::vector<double> folded(s);
    for (std::size_t i = 0; i < s; ++i) folded[i] = std::fabs(values[i] - median);
    // An infinite or NaN value can make a distance NaN, which breaks the two sorted runs the merge
    // relies on, so such draws are sorted afresh.
    if (finite && std::isfinite(median)) {
      folded_order(values, order, median, folded, scratch);
      order.swap(scratch);
    } else {
      tl_support::sort::argsort(folded, order, scratch);
    }
    std::vector<double> folded_z(s);
    rank_scores(folded, order, untied, folded_z);
    // Folding turns a difference in spread between chains into a difference in level, which the
    // plain ranks can miss. fmax ignores a single NaN, so the result is undefined only when both
    // parts are.
    out.r_hat = std::fmax(bulk, r_hat_of(same_shape(folded_z, chains)));
  }
  out.ess_bulk = ess_bulk_of(ranked);

  const double q05 = tl_support::sort::quantile_sorted(sorted, 0.05);
  const double q95 = tl_support::sort::quantile_sorted(sorted, 0.95);
  std::vector<double>& lower = sorted;  // the sorted values are no longer needed
  // Both quantiles have to be read before this loop, as lower reuses the storage of sorted.
  for (std::size_t i = 0; i < s; ++i) {
    lower[i] = values[i] <= q05 ? 1.0 : 0.0;
    z[i] = values[i] >= q95 ? 1.0 : 0.0;
  }
  out.ess_tail = std::fmin(ess_bulk_of(same_shape(lower, chains)), ess_bulk_of(same_shape(z, chains)));
  return out;
}

}  // namespace

DiagnosticsResult compute_diagnostics(const chain::SamplerResult& result) {
  // The temporary columns live until the call returns, and the result keeps no view of them.
  return compute_diagnostics(result, result.columns());
}

DiagnosticsResult compute_diagnostics(const chain::SamplerResult& result, const chain::DrawColumns& columns) {
  DiagnosticsResult out;
  const std::size_t n_params = std::min(result.param_names.size(), columns.n_params());
  const std::size_t n_chains = columns.n_chains();
  // Every parameter has the same number of pooled draws, so the size of the first serves for all
  // and one score table can be shared read-only by the parallel tasks.
  const std::size_t total = n_params > 0 ? columns.pooled(0).size() : 0;
  const std::vector<double> untied = untied_scores(total);
  const auto per_param = tl_support::pool::parallel_map(n_params, [&](std::size_t p) {
    std::vector<std::span<const double>> chains(n_chains);
    for (std::size_t c = 0; c < n_chains; ++c) chains[c] = columns.chain(p, c);
    return param_diagnostics(chains, columns.pooled(p), untied);
  });
  out.r_hat.reserve(n_params);
  out.ess_bulk.reserve(n_params);
  out.ess_tail.reserve(n_params);
  for (const ParamDiagnostics& d : per_param) {
    out.r_hat.push_back(d.r_hat);
    out.ess_bulk.push_back(d.ess_bulk);
    out.ess_tail.push_back(d.ess_tail);
  }

  std::uint64_t total_draws = 0, divergent = 0, deep = 0, stops = 0;
  for (const auto& c : result.chains) {
    total_draws += c.divergences.size();
    std::uint64_t chain_divergent = 0;
    for (bool d : c.divergences) chain_divergent += d ? 1 : 0;
    // The cap keeps the unsigned subtraction below from wrapping. With 5 divergent draws and 2
    // stops, 3 count as divergent and 2 as stops, so no draw enters both rates.
    const std::uint64_t chain_stops = std::min(c.n_reversibility_stops, chain_divergent);
    divergent += chain_divergent - chain_stops;
    stops += chain_stops;
    for (std::uint64_t depth : c.tree_depths) deep += depth >= c.max_treedepth ? 1 : 0;
    out.ebfmi.push_back(ebfmi(c.energies));
  }
  // A run without draws keeps the rates at 0.
  if (total_draws > 0) {
    out.divergence_rate = static_cast<double>(divergent) / static_cast<double>(total_draws);
    out.max_treedepth_rate = static_cast<double>(deep) / static_cast<double>(total_draws);
    out.reversibility_stop_rate = static_cast<double>(stops) / static_cast<double>(total_draws);
  }
  return out;
}

const char* to_string(QualityStatus status) {
  switch (status) {
    case QualityStatus::Ok:
      return "ok";
    case QualityStatus::Warn:
      return "warn";
    case QualityStatus::Fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators, which is reported as the worst status.
  return "fail";
}

QualitySummary quality_summary(const DiagnosticsResult& d, std::uint64_t n_chains, std::uint64_t n_samples,
                               const QualityGateConfig& cfg) {
  QualitySummary q;
  // Stays at minus infinity when no parameter has a finite R-hat, which the checks below report as
  // missing.
  q.max_r_hat = -kInf;
  for (double v : d.r_hat)
    if (std::isfinite(v)) q.max_r_hat = std::max(q.max_r_hat, v);
  // Skips NaN and infinities. An undefined ESS is stored as 0, which is finite, so one such
  // parameter pulls the minimum down to 0, whereas an undefined R-hat is passed over.
  auto finite_min = [](const std::vector<double>& xs) {
    double m = kInf;
    for (double v : xs)
      if (std::isfinite(v)) m = std::min(m, v);
    return m;
  };
  q.min_ess_bulk = finite_min(d.ess_bulk);
  q.min_ess_tail = finite_min(d.ess_tail);
  q.min_ebfmi = finite_min(d.ebfmi);
  std::uint64_t total = 0;
  // Saturates instead of wrapping, so a huge request cannot look like a small run.
  if (__builtin_mul_overflow(n_chains, n_samples, &total)) total = std::numeric_limits<std::uint64_t>::max();
  q.total_draws = total;
  q.enabled = n_chains >= cfg.min_chains && n_samples >= cfg.min_samples_per_chain;

  auto& w = q.warnings;
  auto& f = q.failures;
  // These checks run for short runs too. A missing value is an infinity, so it also raises the
  // matching not-finite code.
  if (!std::isfinite(d.divergence_rate)) f.emplace_back("divergence_rate_not_finite");
  if (!std::isfinite(d.max_treedepth_rate)) f.emplace_back("max_treedepth_rate_not_finite");
  if (q.max_r_hat == -kInf) f.emplace_back("r_hat_missing");
  if (!std::isfinite(q.max_r_hat)) f.emplace_back("r_hat_not_finite");
  if (q.min_ess_bulk == kInf) f.emplace_back("ess_bulk_missing");
  if (!std::isfinite(q.min_ess_bulk)) f.emplace_back("ess_bulk_not_finite");
  if (q.min_ess_tail == kInf) f.emplace_back("ess_tail_missing");
  if (!std::isfinite(q.min_ess_tail)) f.emplace_back("ess_tail_not_finite");
  if (q.min_ebfmi == kInf) f.emplace_back("ebfmi_missing");
  if (!std::isfinite(q.min_ebfmi)) w.emplace_back("ebfmi_not_finite");
  // Two-level gates: above (or below) the fail threshold fails, else the warn threshold warns.
  auto gate_high = [&](double v, double fail_at, double warn_at, const char* code) {
    // The comparison is strict, so a rate of exactly 0.2 against a fail limit of 0.2 only warns.
    // NaN passes both tests, which is why finiteness is checked separately.
    if (v > fail_at)
      f.emplace_back(code);
    else if (v > warn_at)
      w.emplace_back(code);
  };
  auto gate_low = [&](double v, double fail_at, double warn_at, const char* code) {
    if (v < fail_at)
      f.emplace_back(code);
    else if (v < warn_at)
      w.emplace_back(code);
  };
  gate_high(d.divergence_rate, cfg.divergence_rate_fail, cfg.divergence_rate_warn, "divergence_rate_high");
  gate_high(d.max_treedepth_rate, cfg.max_treedepth_rate_fail, cfg.max_treedepth_rate_warn, "max_treedepth_rate_high");
  if (q.enabled) {
    gate_high(q.max_r_hat, cfg.r_hat_fail, cfg.r_hat_warn, "r_hat_high");
    if (total > 0) {
      // ESS limits grow with the requested run: with the default fractions, 4 chains of 1000 draws
      // fail below 40 and warn below 200.
      const double t = static_cast<double>(total);
      gate_low(q.min_ess_bulk, cfg.ess_fraction_fail * t, cfg.ess_fraction_warn * t, "ess_bulk_low");
      gate_low(q.min_ess_tail, cfg.ess_fraction_fail * t, cfg.ess_fraction_warn * t, "ess_tail_low");
    }
    gate_low(q.min_ebfmi, cfg.ebfmi_fail, cfg.ebfmi_warn, "ebfmi_low");
  } else {
    // A run too short for the gates can therefore never be reported as Ok.
    w.emplace_back("gates_disabled_short_run");
  }
  q.status = !f.empty() ? QualityStatus::Fail : !w.empty() ? QualityStatus::Warn : QualityStatus::Ok;
  return q;
}

}  // namespace tl_inference::diagnostics
