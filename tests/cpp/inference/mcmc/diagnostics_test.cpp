/*
 * Checks the convergence diagnostics computed from sampler output and the quality gate that turns
 * them into warning and failure codes. Most numeric tests wrap plain draws with result_of(), pass
 * them to compute_diagnostics() and compare the result with hand-worked values, with
 * by_definition(), or with reference values read from a data file. The gate tests instead start
 * from healthy(), spoil a few fields and compare the exact lists of codes. Bitwise comparison is
 * used where two routes must agree even on NaN and signed zero.
 */
#include "inference/mcmc/diagnostics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/rng.hpp"
#include "support/sort.hpp"

namespace {

using namespace tl_inference::diagnostics;
using tl_inference::chain::Chain;
using tl_inference::chain::SamplerResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A result with one parameter whose per-chain draws are given.
SamplerResult result_of(const Chains& draws) {
  SamplerResult r;
  r.param_names = {"a"};
  for (const auto& d : draws) {
    Chain c;
    for (double x : d) {
      c.draws_constrained.push_back({x});
      c.divergences.push_back(false);
      c.tree_depths.push_back(1);
      // Energies copy the draws, so a test that picks draws also fixes the E-BFMI: constant draws
      // give constant energy and no usable ratio.
      c.energies.push_back(x);
    }
    // All tree depths are 1, so no draw reaches this limit unless a test overrides the depths or
    // the limit.
    c.max_treedepth = 10;
    r.chains.push_back(std::move(c));
  }
  return r;
}

TEST(Diagnostics, DegenerateInputs) {
  // Constant chains have zero variance, which leaves R-hat undefined. ESS is reported as 0 instead
  // of NaN, so a lower bound on ESS still catches the parameter.
  const DiagnosticsResult constant = compute_diagnostics(result_of(Chains(4, std::vector<double>(100, 2.5))));
  EXPECT_TRUE(std::isnan(constant.r_hat[0]));
  EXPECT_EQ(constant.ess_bulk[0], 0.0);
  EXPECT_EQ(constant.ess_tail[0], 0.0);
  EXPECT_TRUE(std::isnan(constant.ebfmi[0]));

  // Three draws per chain are below the minimum of four. The E-BFMI vector still has one entry per
  // chain, each NaN.
  const DiagnosticsResult short_chains = compute_diagnostics(result_of({{1, 2, 3}, {2, 3, 1}}));
  EXPECT_TRUE(std::isnan(short_chains.r_hat[0]));
  EXPECT_EQ(short_chains.ess_bulk[0], 0.0);
  EXPECT_EQ(short_chains.ess_tail[0], 0.0);
  ASSERT_EQ(short_chains.ebfmi.size(), 2u);
  EXPECT_TRUE(std::isnan(short_chains.ebfmi[0]) && std::isnan(short_chains.ebfmi[1]));

  // Without chains the per-parameter vectors keep the length of param_names, the per-chain vector
  // is empty, and the rates are 0 instead of 0 / 0.
  SamplerResult none;
  none.param_names = {"a", "b"};
  const DiagnosticsResult empty = compute_diagnostics(none);
  EXPECT_TRUE(std::isnan(empty.r_hat[0]) && std::isnan(empty.r_hat[1]));
  EXPECT_EQ(empty.ess_bulk, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(empty.ess_tail, (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(empty.ebfmi.empty());
  EXPECT_EQ(empty.divergence_rate, 0.0);
  EXPECT_EQ(empty.max_treedepth_rate, 0.0);
  EXPECT_TRUE(none.param_draws(0).empty());
}

TEST(Diagnostics, NanRowsAreRankedWithoutHarm) {
  tl_support::ChaCha12Rng rng(8);
  Chains draws(3, std::vector<double>(60));
  for (auto& c : draws)
    for (double& x : c) x = rng.standard_normal();
  draws[1][7] = kNaN;
  draws[2][30] = kNaN;
  const DiagnosticsResult d = compute_diagnostics(result_of(draws));
  EXPECT_TRUE(std::isfinite(d.r_hat[0]));
  EXPECT_GT(d.ess_bulk[0], 0.0);
  // Ranking puts a NaN draw somewhere in the order like any other value, so its normal score is
  // finite and cannot spread NaN into R-hat or ESS.
  const Chains z = rank_normalize(draws);
  ASSERT_EQ(z.size(), 3u);
  for (const auto& c : z)
    for (double v : c) EXPECT_TRUE(std::isfinite(v));
}

TEST(Diagnostics, RankNormalizeTies) {
  // Ranks are taken over the pooled draws of both chains, and p = (rank - 0.5) / S: the tied pair
  // gives (1.5 - 0.5) / 3 = 1/3.
  const Chains z = rank_normalize({{1.0, 1.0}, {2.0}});
  // Average ranks 1.5, 1.5, 3 over S = 3: p = 1/3, 1/3, 5/6; scipy.stats.norm.ppf.
  EXPECT_NEAR(z[0][0], -0.4307272992954576, 1e-14);
  // Tied draws must get the identical score, hence the exact comparison.
  EXPECT_EQ(z[0][1], z[0][0]);
  EXPECT_NEAR(z[1][0], 0.9674215661017010, 1e-14);
  EXPECT_TRUE(rank_normalize({}).empty());
}

TEST(Diagnostics, OddChainsDropTheirLastDraw) {
  // Two chains of 101 draws: halves of 50 and 51, cut to 50, so M·N = 200 and the last draw
  // of each chain is never read.
  tl_support::ChaCha12Rng rng(3);
  Chains draws(2, std::vector<double>(101));
  for (auto& c : draws)
    for (double& x : c) x = rng.standard_normal();
  const double r0 = r_hat(draws), e0 = ess_bulk(draws);
  // r_hat and ess_bulk work on the values as given, without ranking them, so outliers this large
  // would change both results if they were read.
  draws[0][100] = 1e6;
  draws[1][100] = -1e6;
  EXPECT_EQ(r_hat(draws), r0);
  EXPECT_EQ(ess_bulk(draws), e0);
  // The ESS of independent draws can be estimated above the number of draws, so the bound is twice
  // the 200 that are used.
  EXPECT_LE(e0, 200.0 * 2);
}

TEST(Diagnostics, Ar1EffectiveSampleSize) {
  // ESS of AR(1) with rho = 0.5 is about N (1 - rho) / (1 + rho).
  tl_support::ChaCha12Rng rng(42);
  const double rho = 0.5;
  Chains draws(4, std::vector<double>(2000));
  for (auto& c : draws) {
    // The first value comes from the stationary distribution, whose standard deviation is 1 /
    // sqrt(1 - 0.25), about 1.155. The chains therefore need no burn-in, which would otherwise
    // bias the estimate.
    double x = rng.standard_normal() / std::sqrt(1 - rho * rho);
    for (double& v : c) {
      v = x;
      x = rho * x + rng.standard_normal();
    }
  }
  // 8000 * 0.5 / 1.5 is about 2667, so the 15 % tolerance allows roughly 400 either way.
  const double expected = 8000.0 * (1 - rho) / (1 + rho);
  const DiagnosticsResult d = compute_diagnostics(result_of(draws));
  EXPECT_NEAR(d.ess_bulk[0], expected, 0.15 * expected);
  EXPECT_NEAR(ess_bulk(draws), expected, 0.15 * expected);
  EXPECT_LT(d.r_hat[0], 1.01);
}

// The per-parameter diagnostics composed from their definitions: rank-normalised split R-hat
// of the draws and of their distances from the median, bulk ESS of the ranks, and tail ESS
// of the 5 % and 95 % indicators.
DiagnosticsResult by_definition(const Chains& chains) {
  DiagnosticsResult d;
  const Chains ranked = rank_normalize(chains);
  std::vector<double> all;
  for (const auto& c : chains) all.insert(all.end(), c.begin(), c.end());
  tl_support::sort::sort_doubles(all);
  // One chain with fewer than four draws is enough to leave R-hat as NaN; the two ESS values are
  // computed regardless.
  bool long_enough = !chains.empty();
  for (const auto& c : chains) long_enough = long_enough && c.size() >= 4;
  double rhat = kNaN;
  if (long_enough) {
    // For an even count this is the upper of the two middle values, not their mean. The choice
    // shifts every folded distance, so the shared-sort route has to make the same one to match bit
    // for bit.
    const double median = all[all.size() / 2];
    Chains folded = chains;
    for (auto& c : folded)
      for (double& x : c) x = std::fabs(x - median);
    // Folding turns a difference in spread between chains into a difference in location, which the
    // plain R-hat can miss. The larger of the two is kept, and fmax ignores a NaN on one side.
    rhat = std::fmax(r_hat(ranked), r_hat(rank_normalize(folded)));
  }
  d.r_hat.push_back(rhat);
  d.ess_bulk.push_back(ess_bulk(ranked));
  const double q05 = tl_support::sort::quantile_sorted(all, 0.05);
  const double q95 = tl_support::sort::quantile_sorted(all, 0.95);
  Chains lower = chains, upper = chains;
  for (std::size_t c = 0; c < chains.size(); ++c)
    for (std::size_t i = 0; i < chains[c].size(); ++i) {
      // Both comparisons include the quantile itself, which matters when many draws tie with it. A
      // NaN draw compares false and becomes 0 in both indicators.
      lower[c][i] = chains[c][i] <= q05 ? 1.0 : 0.0;
      upper[c][i] = chains[c][i] >= q95 ? 1.0 : 0.0;
    }
  d.ess_tail.push_back(std::fmin(ess_bulk(lower), ess_bulk(upper)));
  return d;
}

// Unlike ==, this treats a NaN as equal to another with the same bits and tells -0.0 from 0.0.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// compute_diagnostics sorts each parameter once and reuses the order (ranks, median, folded
// ranks, quantiles); it must give the same bits as the definition, ties and non-finite
// draws included.
TEST(Diagnostics, SharedSortMatchesTheDefinition) {
  tl_support::ChaCha12Rng rng(17);
  // A positive grid rounds the draws to its multiples to create ties: with 0.25, a draw of 0.3
  // becomes 0.25. A grid of 0 leaves them continuous. The generator is captured by reference, so
  // the cases take successive parts of one stream and reordering them changes their data.
  auto normals = [&](std::vector<std::size_t> lengths, double grid) {
    Chains c;
    for (std::size_t n : lengths) {
      std::vector<double> v(n);
      for (double& x : v) x = grid > 0.0 ? std::round(rng.standard_normal() / grid) * grid : rng.standard_normal();
      c.push_back(std::move(v));
    }
    return c;
  };
  const double inf = std::numeric_limits<double>::infinity();
  Chains with_nan = normals({60, 60, 60}, 0.0);
  with_nan[0][3] = kNaN;
  with_nan[2][40] = kNaN;
  Chains with_inf = normals({50, 50}, 0.25);
  with_inf[0][0] = inf;
  with_inf[1][7] = -inf;
  Chains zeros = normals({40, 40, 40, 40}, 1.0);
  for (auto& c : zeros)
    for (std::size_t i = 0; i < c.size(); i += 3) c[i] = (i % 2 == 0) ? -0.0 : 0.0;
  const std::vector<std::pair<const char*, Chains>> cases = {
      {"continuous", normals({200, 200, 200, 200}, 0.0)},
      {"heavy ties", normals({100, 100, 100, 100}, 0.5)},
      {"unequal odd lengths", normals({41, 37, 50}, 0.1)},
      {"nan", with_nan},
      {"infinities", with_inf},
      {"signed zeros", zeros},
      {"one short chain", normals({30, 3}, 0.0)},
  };
  for (const auto& [name, chains] : cases) {
    SCOPED_TRACE(name);
    const DiagnosticsResult fast = compute_diagnostics(result_of(chains));
    const DiagnosticsResult slow = by_definition(chains);
    EXPECT_TRUE(same_bits(fast.r_hat[0], slow.r_hat[0])) << fast.r_hat[0] << " vs " << slow.r_hat[0];
    EXPECT_TRUE(same_bits(fast.ess_bulk[0], slow.ess_bulk[0])) << fast.ess_bulk[0] << " vs " << slow.ess_bulk[0];
    EXPECT_TRUE(same_bits(fast.ess_tail[0], slow.ess_tail[0])) << fast.ess_tail[0] << " vs " << slow.ess_tail[0];
  }
}

// The draws by parameter agree with param_draws: chains of unequal length, a short row
// (NaN past its end), rows cut to the first row's width.
TEST(Diagnostics, DrawColumnsMatchParamDraws) {
  SamplerResult r;
  r.param_names = {"a", "b", "c"};
  r.chains.resize(3);
  double v = 0.0;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t k = 0; k < 5 + 7 * c; ++k) r.chains[c].draws_constrained.push_back({v++, v++, v++});
  r.chains[1].draws_constrained.push_back({-1.0});                    // padded with NaN
  r.chains[2].draws_constrained.push_back({-2.0, -3.0, -4.0, -5.0});  // cut to three
  EXPECT_EQ(r.chains[2].draws_constrained.width(), 3u);
  const auto cols = r.columns();
  ASSERT_EQ(cols.n_chains(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    const auto expected = r.param_draws(p);
    std::vector<double> pooled;
    for (std::size_t c = 0; c < 3; ++c) {
      const auto got = cols.chain(p, c);
      ASSERT_EQ(got.size(), expected[c].size());
      // Bits are compared because the padded row holds NaN, which would fail an ordinary equality
      // check.
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], expected[c][k])) << p << c << k;
      pooled.insert(pooled.end(), expected[c].begin(), expected[c].end());
    }
    ASSERT_EQ(cols.pooled(p).size(), pooled.size());
  }
  // The short row fills just the first column of chain 1, so the other two columns end in NaN.
  EXPECT_TRUE(std::isnan(cols.chain(1, 1).back()) && std::isnan(cols.chain(2, 1).back()));
  EXPECT_EQ(cols.chain(0, 2).back(), -2.0);
  // The last column ends in the third value of the long row; its fourth value, -5, is dropped.
  EXPECT_EQ(cols.chain(2, 2).back(), -4.0);
}

TEST(Diagnostics, ChainLevelRates) {
  SamplerResult r = result_of({{1, 2, 4, 3, 5}, {2, 2, 1, 0, 1}});
  r.chains[0].divergences = {true, false, false, false, true};
  r.chains[0].tree_depths = {10, 3, 11, 2, 1};
  r.chains[1].max_treedepth = 2;
  r.chains[1].tree_depths = {2, 1, 1, 1, 1};
  const DiagnosticsResult d = compute_diagnostics(r);
  // Two divergences over the 10 draws of both chains.
  EXPECT_EQ(d.divergence_rate, 0.2);
  // A depth counts once it reaches its own chain's limit: 10 and 11 against 10 in the first chain,
  // one 2 against 2 in the second, so 3 of 10.
  EXPECT_EQ(d.max_treedepth_rate, 0.3);
  // Energies 1 2 4 3 5: mean 3, variance 2.5; squared steps 1 4 1 4 -> 10/4.
  EXPECT_DOUBLE_EQ(d.ebfmi[0], 1.0);
  EXPECT_TRUE(std::isnan(ebfmi(std::vector<double>{1, 2, 3})));
}

// Divergent draws that are reversibility stops are reported apart and not judged by the
// divergence gate.
TEST(Diagnostics, ReversibilityStopsApartFromDivergences) {
  SamplerResult r = result_of({{1, 2, 4, 3, 5}, {2, 2, 1, 0, 1}});
  r.chains[0].divergences = {true, false, true, false, false};
  // Both flagged draws are declared reversibility stops, so they are taken out of the divergence
  // count: 2 - 2 = 0 divergences and 2 / 10 = 0.2 stops.
  r.chains[0].n_reversibility_stops = 2;
  const DiagnosticsResult d = compute_diagnostics(r);
  EXPECT_EQ(d.divergence_rate, 0.0);
  EXPECT_EQ(d.reversibility_stop_rate, 0.2);
  const auto q = quality_summary(d, 2, 5, QualityGateConfig{});
  for (const auto& codes : {q.warnings, q.failures})
    for (const auto& code : codes) EXPECT_NE(code, "divergence_rate_high");
  // With the stop count back at 0, the same flags count as divergences again.
  r.chains[0].n_reversibility_stops = 0;
  EXPECT_EQ(compute_diagnostics(r).divergence_rate, 0.2);
}

// One data set from the reference file: its draws and the three values expected for them.
struct ReferenceSet {
  std::string name;
  Chains chains;
  double rhat, ess_bulk, ess_tail;
};

std::vector<ReferenceSet> read_reference() {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/diagnostics_reference.txt");
  std::vector<ReferenceSet> sets;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped between sets, but not inside one, where
    // the rows must follow their header directly.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    ReferenceSet s;
    std::size_t n_chains = 0, n_draws = 0;
    // The header gives the name, the number of chains and of draws per chain, then R-hat, bulk ESS
    // and tail ESS. The counts tell how many rows to read and how many numbers to take from each.
    head >> s.name >> n_chains >> n_draws >> s.rhat >> s.ess_bulk >> s.ess_tail;
    for (std::size_t c = 0; c < n_chains && std::getline(in, line); ++c) {
      std::istringstream row(line);
      std::vector<double> v(n_draws);
      for (double& x : v) row >> x;
      s.chains.push_back(std::move(v));
    }
    sets.push_back(std::move(s));
  }
  return sets;
}

// Reference values: R package `posterior` 1.4.0 (rhat, ess_bulk, ess_tail), produced by
// tests/data/diagnostics_reference.R. R-hat has the same definition and agrees closely. The
// ESS estimators differ (R: FFT autocovariances with Geyer pairs from lag 0, which lets ESS
// exceed the draw count; here: variogram with pairs from lag 1), so ESS agrees to a few per
// cent on mixed chains, less on i.i.d. draws (R's antithetic excess) and on the tail of a
// strongly autocorrelated series. On chains with shifted means (R-hat 1.08) the two bulk
// estimates differ by a third; both flag the set as low (below 5 % of the draws).
TEST(Diagnostics, AgreesWithRPosteriorPackage) {
  struct Tolerance {
    const char* name;
    double bulk, tail;  // relative; bulk < 0: compare only the low-ESS verdict
  };
  // The table is matched to the file by position, so both must list the sets in the same order;
  // the name check in the loop stops the test at the first mismatch.
  const Tolerance tolerances[] = {{"iid_normal", 0.06, 0.02},    {"ar1_07", 0.02, 0.02},
                                  {"shifted_means", -1.0, 0.12}, {"odd_heavy_tail", 0.02, 0.06},
                                  {"exp_skewed", 0.08, 0.05},    {"ar1_09", 0.07, 0.20}};
  const auto sets = read_reference();
  // A data file that cannot be opened yields no sets and fails here, instead of letting the loop
  // pass without comparing anything.
  ASSERT_EQ(sets.size(), std::size(tolerances));
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const auto& s = sets[k];
    const auto& tol = tolerances[k];
    ASSERT_EQ(s.name, tol.name);
    SCOPED_TRACE(s.name);
    const DiagnosticsResult d = compute_diagnostics(result_of(s.chains));
    EXPECT_NEAR(d.r_hat[0], s.rhat, 1e-3 * s.rhat);
    if (tol.bulk >= 0) {
      EXPECT_NEAR(d.ess_bulk[0], s.ess_bulk, tol.bulk * s.ess_bulk);
    } else {
      const double low = 0.05 * double(s.chains.size() * s.chains[0].size());
      EXPECT_LT(d.ess_bulk[0], low);
      EXPECT_LT(s.ess_bulk, low);
    }
    EXPECT_NEAR(d.ess_tail[0], s.ess_tail, tol.tail * s.ess_tail);
  }
}

// Values that pass the standard gate at 4 chains of 1000 draws, where 900 and 800 are 22.5 % and
// 20 % of the total. The cases below change a few fields, so the codes they expect come from those
// changes.
DiagnosticsResult healthy(std::size_t n_params = 2, std::size_t n_chains = 4) {
  DiagnosticsResult d;
  d.r_hat.assign(n_params, 1.001);
  d.ess_bulk.assign(n_params, 900.0);
  d.ess_tail.assign(n_params, 800.0);
  d.ebfmi.assign(n_chains, 0.9);
  return d;
}

using Codes = std::vector<std::string>;

TEST(Quality, GateTable) {
  const auto standard = QualityGateConfig::standard();
  {
    const QualitySummary q = quality_summary(healthy(), 4, 1000, standard);
    EXPECT_EQ(q.status, QualityStatus::Ok);
    EXPECT_STREQ(to_string(q.status), "ok");
    EXPECT_TRUE(q.warnings.empty() && q.failures.empty());
    EXPECT_EQ(q.total_draws, 4000u);
    EXPECT_EQ(q.max_r_hat, 1.001);
    EXPECT_EQ(q.min_ess_tail, 800.0);
    EXPECT_TRUE(q.enabled);
  }
  {
    DiagnosticsResult d = healthy();
    d.r_hat.assign(2, kNaN);
    const QualitySummary q = quality_summary(d, 4, 1000, standard);
    // With no finite R-hat the maximum keeps its starting value of -infinity. That alone would
    // look like a good result, so the missing value is a failure in its own right.
    EXPECT_EQ(q.failures, (Codes{"r_hat_missing", "r_hat_not_finite"}));
    EXPECT_EQ(q.max_r_hat, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(q.status, QualityStatus::Fail);
  }
  {
    DiagnosticsResult d = healthy();
    d.ebfmi.assign(4, kNaN);
    const QualitySummary q = quality_summary(d, 4, 1000, standard);
    // E-BFMI is treated more mildly than R-hat: having no finite value fails, but the non-finite
    // entries themselves just warn.
    EXPECT_EQ(q.failures, (Codes{"ebfmi_missing"}));
    EXPECT_EQ(q.warnings, (Codes{"ebfmi_not_finite"}));
  }
  {
    DiagnosticsResult d = healthy();
    d.divergence_rate = 0.05;
    // An ESS of 40 out of 4000 draws is 1 %, low enough to warn but not to fail. The divergence
    // rate of 0.05 produces no code.
    d.ess_bulk[1] = 0.01 * 4000;
    const QualitySummary q = quality_summary(d, 4, 1000, standard);
    EXPECT_TRUE(q.failures.empty());
    EXPECT_EQ(q.warnings, (Codes{"ess_bulk_low"}));
  }
  // A single chain disables the gates, yet the divergence rate is still judged: 0.1 warns and 0.3
  // fails.
  for (const auto& [rate, warns, fails] :
       {std::tuple{0.1, Codes{"divergence_rate_high", "gates_disabled_short_run"}, Codes{}},
        std::tuple{0.3, Codes{"gates_disabled_short_run"}, Codes{"divergence_rate_high"}}}) {
    DiagnosticsResult d = healthy(2, 1);
    d.divergence_rate = rate;
    d.r_hat.assign(2, 3.0);  // ignored while the gates are disabled
    const QualitySummary q = quality_summary(d, 1, 1000, standard);
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.warnings, warns);
    EXPECT_EQ(q.failures, fails);
  }
  {
    DiagnosticsResult d = healthy();
    d.ebfmi[2] = 0.01;
    // The same E-BFMI of 0.01 is a warning under the mams configuration and a failure under the
    // standard one.
    EXPECT_EQ(quality_summary(d, 4, 1000, QualityGateConfig::mams()).warnings, (Codes{"ebfmi_low"}));
    EXPECT_TRUE(quality_summary(d, 4, 1000, QualityGateConfig::mams()).failures.empty());
    EXPECT_EQ(quality_summary(d, 4, 1000, standard).failures, (Codes{"ebfmi_low"}));
  }
  {
    DiagnosticsResult d = healthy();
    d.divergence_rate = kNaN;
    d.r_hat[0] = 1.3;
    d.max_treedepth_rate = 0.5;
    d.ess_tail[1] = 10.0;
    const QualitySummary q = quality_summary(d, 4, 1000, standard);
    // The lists are compared in order, so the sequence in which the gate runs its checks is part
    // of the expectation. A tail ESS of 10 in 4000 is 0.25 % and fails, while an R-hat of 1.3 just
    // warns.
    EXPECT_EQ(q.failures, (Codes{"divergence_rate_not_finite", "max_treedepth_rate_high", "ess_tail_low"}));
    EXPECT_EQ(q.warnings, (Codes{"r_hat_high"}));
  }
  // The product of chains and draws saturates at the largest 64-bit value; wrapping would give a
  // wrong total for the ESS fractions.
  EXPECT_EQ(quality_summary(healthy(), std::numeric_limits<std::uint64_t>::max(), 3, standard).total_draws,
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
