// Panel fixed effects, difference-in-differences, event study, 2SLS, AIPW and Rosenbaum
// bounds: edge cases and refusals. Reference values against R and statsmodels are checked in
// tests/python/test_econometrics.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "inference/econometrics/aipw.hpp"
#include "inference/econometrics/did.hpp"
#include "inference/econometrics/iv.hpp"
#include "inference/econometrics/panel.hpp"

namespace {

namespace em = tl_inference::econometrics;
using U64 = std::vector<std::uint64_t>;
using F64 = std::vector<double>;
using Bytes = std::vector<std::uint8_t>;
// Converts to an empty Ids, which stands for "no time ids" or "no cluster ids" in the calls below.
constexpr auto kNone = std::nullopt;

// Gives success a text of its own, so a call that should be refused but is not fails with a
// readable difference and never reaches error() on a good result.
template <class R>
std::string message(const R& r) {
  return r ? std::string("<ok>") : r.error().display();
}

using Ids = std::optional<std::span<const std::uint64_t>>;

// The estimators as the bindings call them: each flat block viewed as n rows first (its
// length refused there), then the fit.
tl_core::Result<em::panel::PanelFeResult> panel(const U64& ent, Ids time, std::span<const double> x,
                                                std::span<const double> y, std::uint64_t p, Ids clusters) {
  // The row count comes from y, so x must hold y.size()·p values. A mismatch is returned from here
  // and the fit is not reached; four values with n = 4 and p = 2 give "x length (4) != n*p (8)".
  const tl_core::RowMajorView v = TL_TRY(tl_core::flat_rows(x, y.size(), p, "x", "p"));
  return em::panel::panel_fe_fit(ent, time, v, y, clusters);
}

tl_core::Result<em::iv::IvResult> iv(std::span<const double> y, std::span<const double> xe, std::uint64_t ke,
                                     std::span<const double> xn, std::uint64_t kn, std::span<const double> z,
                                     std::uint64_t m, const std::vector<std::string>& exog_names,
                                     const std::vector<std::string>& endog_names, Ids clusters) {
  // All three blocks are measured against the length of y. They are viewed in the order exogenous,
  // endogenous, instruments, so when several have a wrong length the first of these is the one
  // named.
  const std::size_t n = y.size();
  const tl_core::RowMajorView exog = TL_TRY(tl_core::flat_rows(xe, n, ke, "x_exog", "k_exog"));
  const tl_core::RowMajorView endog = TL_TRY(tl_core::flat_rows(xn, n, kn, "x_endog", "k_endog"));
  const tl_core::RowMajorView inst = TL_TRY(tl_core::flat_rows(z, n, m, "z", "m"));
  return em::iv::iv_2sls(y, exog, endog, inst, exog_names, endog_names, clusters);
}

TEST(PanelFe, LabelsByFirstAppearanceAndSingularDesign) {
  // Labels 1000, 7, 1000, 42 … are three entities.
  const U64 ent = {1000, 7, 1000, 42, 7, 42};
  // The entities pair up observations 0 and 2, 1 and 4, and 3 and 5, so each has two rows and
  // demeaning leaves some variation in x.
  const F64 y = {1.0, 2.0, 2.5, 0.5, 3.5, 1.0};
  const F64 x = {0.1, 0.7, 0.4, 0.2, 1.3, 0.9};
  const auto r = panel(ent, kNone, x, y, 1, kNone).value();
  EXPECT_EQ(r.n_entities, 3u);
  EXPECT_EQ(r.n_time_periods, 0u);
  // One less than the three entities, as no time ids are given.
  EXPECT_EQ(r.df_absorbed, 2u);
  // Without cluster ids the entities are the clusters.
  const auto same = panel(ent, kNone, x, y, 1, std::span<const std::uint64_t>(ent)).value();
  // Exact equality is intended: the default clustering must follow the same path as passing the
  // entity ids explicitly.
  EXPECT_EQ(r.se_cluster, same.se_cluster);

  // A regressor constant within every entity; a singular design is reported before a wrong
  // cluster length.
  const F64 flat = {1.0, 2.0, 1.0, 3.0, 2.0, 3.0};
  // Two ids for six observations, wrong in both calls below. Only the design differs between them,
  // which is how the order of the two refusals is shown: with flat the singularity wins, with x
  // the length is reported.
  const U64 short_clusters = {1, 2};
  EXPECT_EQ(message(panel(ent, kNone, flat, y, 1, std::span<const std::uint64_t>(short_clusters))),
            "Computation error: X'X is singular after demeaning");
  EXPECT_EQ(message(panel(ent, kNone, x, y, 1, std::span<const std::uint64_t>(short_clusters))),
            "Validation error: cluster_ids length (2) != n (6)");
}

// Nine observations less 5 absorbed and 4 regressors leave nothing for the residual variance.
TEST(PanelFe, NoResidualDegreesOfFreedom) {
  // Balanced 3 × 3 two-way panel: df_absorbed = 3 + 3 − 1 = 5, and p = 4 leaves
  // n − df_absorbed − p = 0 with the demeaned X'X still invertible. se_ols is not-a-number,
  // se_cluster is computed with the factor 1.
  U64 ent, time;
  F64 y, x;
  for (std::uint64_t e = 0; e < 3; ++e) {
    for (std::uint64_t t = 0; t < 3; ++t) {
      ent.push_back(e);
      time.push_back(t);
      y.push_back(std::sin(static_cast<double>(1 + 3 * e + t)));
      // The inner loop appends the four regressors of one observation together, giving the
      // row-major layout that the view expects. The factor j + 2 gives each column its own
      // frequency, so the columns stay independent after demeaning.
      for (int j = 0; j < 4; ++j) x.push_back(std::cos(static_cast<double>((7 * e + 5 * t + 1) * (j + 2))));
    }
  }
  const auto r = panel(ent, std::span<const std::uint64_t>(time), x, y, 4, kNone);
  // Stops the test on a refusal, since the lines below dereference r; the message shows which
  // refusal it was.
  ASSERT_TRUE(r.has_value()) << message(r);
  EXPECT_EQ(r->df_absorbed, 5u);
  EXPECT_EQ(r->n_time_periods, 3u);
  // The classical variance divides by the zero degrees of freedom, so the estimates exist but
  // their standard errors do not.
  for (double s : r->se_ols) EXPECT_TRUE(std::isnan(s));
  for (double s : r->se_cluster) EXPECT_FALSE(std::isnan(s));
}

TEST(PanelFe, Refusals) {
  const U64 ent = {0, 0, 1, 1};
  const F64 y = {1, 2, 3, 4};
  const F64 x = {1, 2, 3, 5};
  const U64 t3 = {0, 1, 0};
  // Called without the helper, with a default view of no rows, so the empty y is refused by the
  // fit itself.
  EXPECT_EQ(message(em::panel::panel_fe_fit(ent, kNone, tl_core::RowMajorView(), F64{}, kNone)),
            "Validation error: y must be non-empty");
  EXPECT_EQ(message(panel(U64{0}, kNone, x, y, 1, kNone)), "Validation error: entity_ids length (1) != n (4)");
  EXPECT_EQ(message(panel(ent, kNone, x, y, 2, kNone)), "Validation error: x length (4) != n*p (8)");
  // Zero columns with an empty x is a valid flat block (4·0 = 0), so the refusal of p comes from
  // the fit.
  EXPECT_EQ(message(panel(ent, kNone, F64{}, y, 0, kNone)), "Validation error: p must be >= 1");
  EXPECT_EQ(message(panel(ent, std::span<const std::uint64_t>(t3), x, y, 1, kNone)),
            "Validation error: time_ids length (3) != n (4)");
  // A p whose product with n wraps to the length of x is still a mismatch.
  const std::uint64_t wrap = std::uint64_t{1} << 62;
  // 4·2^62 = 2^64 is 0 in 64-bit arithmetic, which would equal the empty x and let the block
  // through. The message carries the full product.
  EXPECT_EQ(message(panel(ent, kNone, F64{}, y, wrap, kNone)),
            "Validation error: x length (0) != n*p (18446744073709551616)");
  // A view built elsewhere: of another row count, or with a ragged row.
  EXPECT_EQ(message(em::panel::panel_fe_fit(ent, kNone, tl_core::RowMajorView(x.data(), 2, 2), y, kNone)),
            "Validation error: x length (4) != n*p (8)");
  // The first row sets the expected width, 1, and the offending row is named by its zero-based
  // index.
  EXPECT_EQ(message(em::panel::panel_fe_fit(ent, kNone, {{1.0}, {2.0, 3.0}, {4.0}, {5.0}}, y, kNone)),
            "Validation error: x must be rectangular: row 1 has len 2, expected 1");
  // More regressors than observations: singular before any p × p matrix is formed.
  EXPECT_EQ(message(panel(U64{0}, kNone, F64{1, 2}, F64{1}, 2, kNone)),
            "Computation error: X'X is singular after demeaning");
}

// Four observations for four cell means leave no residual.
TEST(Did, SmallestDesignAndRefusals) {
  // One observation per cell: se is not-a-number (n − 4 = 0), the fit is exact.
  const F64 y = {1.0, 2.0, 4.0, 8.0};
  const Bytes treat = {0, 0, 1, 1};
  const Bytes post = {0, 1, 0, 1};
  const U64 cl = {0, 1, 2, 3};
  const auto r = em::did::did_canonical(y, treat, post, cl).value();
  // The treated group moves by 8 − 4 = 4 and the control group by 2 − 1 = 1, so the effect is 4 −
  // 1 = 3.
  EXPECT_DOUBLE_EQ(r.att, 3.0);
  EXPECT_TRUE(std::isnan(r.se));
  EXPECT_DOUBLE_EQ(r.mean_treated_post, 8.0);
  EXPECT_DOUBLE_EQ(r.mean_control_pre, 1.0);
  // Residuals are exactly zero: se_cluster 0 and t_stat not-a-number.
  EXPECT_EQ(r.se_cluster, 0.0);
  // The effect is 3 and the error 0, yet the statistic is reported as not-a-number and not as
  // infinity.
  EXPECT_TRUE(std::isnan(r.t_stat));

  EXPECT_EQ(message(em::did::did_canonical(F64{}, treat, post, cl)), "Validation error: y must be non-empty");
  EXPECT_EQ(message(em::did::did_canonical(y, Bytes{0, 1}, post, cl)),
            "Validation error: treat, post, cluster_ids must have same length as y");
  EXPECT_EQ(message(em::did::did_canonical(y, Bytes{0, 0, 1, 2}, post, cl)),
            "Validation error: treat and post must be 0 or 1");
  // The controls are both in the pre period here, so the control-post cell is empty although each
  // input holds both 0 and 1.
  EXPECT_EQ(message(em::did::did_canonical(y, Bytes{0, 0, 1, 1}, Bytes{0, 0, 0, 1}, cl)),
            "Validation error: All four cells (treat\u00d7post) must have observations");
}

// Parallel arrays with one entry per observation; the tests pass them to the estimator side by
// side, so an entry must be appended to all four together.
struct EventPanel {
  F64 y;
  U64 unit, time;
  std::vector<std::int64_t> rel;
};

// Builds a balanced panel of 8 units over 6 periods, 48 observations. Units 0 to 4 are treated
// with staggered starts at period 2, 3 or 4, and units 5 to 7 never are.
EventPanel event_panel() {
  EventPanel p;
  for (std::uint64_t u = 0; u < 8; ++u) {
    for (std::uint64_t t = 0; t < 6; ++t) {
      p.unit.push_back(u);
      p.time.push_back(t);
      // Both operands are made signed before subtracting, as event times go below zero: unit 0 at
      // period 0 has 0 − 2 = −2. Over the treated units they run from −4 to 3. The value 99 marks
      // untreated units and lies outside the narrow windows used below.
      p.rel.push_back(u < 5 ? static_cast<std::int64_t>(t) - static_cast<std::int64_t>(2 + u % 3) : 99);
      // The remainder term varies by unit and period together, so unit and time effects alone
      // cannot fit y exactly and the standard errors are not trivially zero.
      p.y.push_back(0.3 * static_cast<double>(u) + 0.1 * static_cast<double>(t * t) +
                    static_cast<double>((5 * u + 3 * t) % 7) / 5.0);
    }
  }
  return p;
}

TEST(EventStudy, WindowsAndRefusals) {
  const EventPanel p = event_panel();
  // Only the window and the reference vary between calls; the units double as the clusters.
  const auto call = [&](std::int64_t lo, std::int64_t hi, std::int64_t ref) {
    return em::did::event_study(p.y, p.unit, p.time, p.rel, lo, hi, ref, p.unit);
  };
  const auto r = call(-2, 2, -1).value();
  // The window −2 to 2 has five event times, and the reference −1 is left out, so four
  // coefficients remain and the other arrays line up with this list by index.
  EXPECT_EQ(r.relative_times, (std::vector<std::int64_t>{-2, 0, 1, 2}));
  ASSERT_EQ(r.coefficients.size(), 4u);
  for (std::size_t l = 0; l < 4; ++l) {
    EXPECT_DOUBLE_EQ(r.ci_lower[l], r.coefficients[l] - 1.96 * r.se_cluster[l]);
    EXPECT_DOUBLE_EQ(r.ci_upper[l], r.coefficients[l] + 1.96 * r.se_cluster[l]);
  }
  EXPECT_EQ(r.reference_period, -1);

  // No event time left: empty lists, no error.
  const auto empty = call(0, 0, 0).value();
  EXPECT_TRUE(empty.relative_times.empty());
  EXPECT_TRUE(empty.coefficients.empty());
  EXPECT_EQ(empty.n_obs, p.y.size());

  // An event time no observation has (−7), and a window as wide as the integers: singular,
  // found before any indicator column exists.
  EXPECT_EQ(message(call(-7, 2, -1)), "Computation error: X'X singular in event study OLS");
  // This window spans 2^64 event times, so neither its width fits in 64 bits nor could a column
  // per event time be allocated. The refusal has to come from comparing the window with the data.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(message(call(lo, hi, 0)), "Computation error: X'X singular in event study OLS");

  EXPECT_EQ(message(call(2, 1, 1)), "Validation error: min_lag must be <= max_lag");
  // Event time 3 does occur in the panel; it is refused because it lies outside the window.
  EXPECT_EQ(message(call(-2, 2, 3)), "Validation error: reference_period must be within [min_lag, max_lag]");
  EXPECT_EQ(message(em::did::event_study(p.y, p.unit, p.time, p.rel, -2, 2, -1, U64{1})),
            "Validation error: All input arrays must have length n");
  EXPECT_EQ(message(em::did::event_study(F64{}, U64{}, U64{}, {}, 0, 0, 0, U64{})),
            "Validation error: y must be non-empty");
}

// y = 1 + 2·x + u with x endogenous, instruments z1, z2.
struct IvData {
  // Each array holds its rows one after another. With one regressor exog and endog have n entries,
  // while z has n·m.
  F64 y, exog, endog, z;
  std::size_t n = 0;
};

// The error u enters both x and y, which makes x endogenous, while z1 and z2 enter y only through
// x. Sines and cosines stand in for random draws, so each run sees the same data.
IvData iv_data(std::size_t n, int m) {
  IvData d;
  d.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    const double z1 = std::sin(1.3 * static_cast<double>(i));
    const double z2 = std::cos(0.7 * static_cast<double>(i * i % 17));
    const double u = std::sin(2.9 * static_cast<double>(i) + 0.4);
    const double x = 0.8 * z1 + 0.5 * z2 + 0.6 * u;
    d.exog.push_back(1.0);
    d.endog.push_back(x);
    d.z.push_back(z1);
    // Appended straight after z1 of the same observation, so z is row-major with two columns.
    if (m == 2) d.z.push_back(z2);
    d.y.push_back(1.0 + 2.0 * x + u);
  }
  return d;
}

TEST(Iv2sls, ThresholdsNamesAndShapes) {
  const std::vector<std::string> none;
  const IvData d1 = iv_data(40, 1);
  const auto r1 = iv(d1.y, d1.exog, 1, d1.endog, 1, d1.z, 1, none, none, kNone).value();
  EXPECT_EQ(r1.names, (std::vector<std::string>{"exog_0", "endog_0"}));
  EXPECT_FALSE(r1.se_cluster.has_value());
  // Compares the flag with the reported statistic and not with a fixed answer, so it holds on
  // either side of the threshold, 16.38 for one instrument and one endogenous regressor.
  EXPECT_EQ(r1.first_stage[0].passes_stock_yogo_10, r1.first_stage[0].f_stat > 16.38);

  // m = 2 uses 19.93.
  const IvData d2 = iv_data(40, 2);
  // Two names are given for one exogenous column, and all 40 observations share the cluster id 3.
  // The temporary id vector lives until the end of the full statement, so the span over it stays
  // valid during the fit.
  const auto r2 = iv(d2.y, d2.exog, 1, d2.endog, 1, d2.z, 2, std::vector<std::string>{"a", "b"},
                     std::vector<std::string>{"price"}, std::span<const std::uint64_t>(U64(40, 3)))
                      .value();
  // Exog names of the wrong length are ignored; the endog name is used.
  EXPECT_EQ(r2.names, (std::vector<std::string>{"exog_0", "price"}));
  EXPECT_EQ(r2.first_stage[0].passes_stock_yogo_10, r2.first_stage[0].f_stat > 19.93);
  ASSERT_TRUE(r2.se_cluster.has_value());
  EXPECT_EQ(r2.se_cluster->size(), 2u);

  // k_exog = 0: the restricted fit is the centred total sum of squares, so the partial R²
  // equals the R².
  const auto r0 = iv(d2.y, F64{}, 0, d2.endog, 1, d2.z, 2, none, none, kNone).value();
  EXPECT_EQ(r0.names, (std::vector<std::string>{"endog_0"}));
  EXPECT_DOUBLE_EQ(r0.first_stage[0].partial_r_squared, r0.first_stage[0].r_squared);

  // n = K = L: se all zeros (not not-a-number), f_stat not-a-number and failing.
  const IvData d3 = iv_data(2, 1);
  // Two observations, two regressors (constant and x) and two instruments (constant and z1): the
  // fit is exact and no degrees of freedom remain.
  const auto r3 = iv(d3.y, d3.exog, 1, d3.endog, 1, d3.z, 1, none, none, kNone).value();
  for (double s : r3.se) EXPECT_EQ(s, 0.0);
  EXPECT_TRUE(std::isnan(r3.first_stage[0].f_stat));
  // A comparison with not-a-number is false, so an undefined statistic must not count as a strong
  // instrument.
  EXPECT_FALSE(r3.first_stage[0].passes_stock_yogo_10);
}

TEST(Iv2sls, TwoEndogenousUseTen) {
  // Two endogenous regressors and m = 3 instruments: threshold 10 for each.
  const std::size_t n = 60;
  F64 y, exog, endog, z;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::sin(1.1 * static_cast<double>(i)), b = std::cos(0.37 * static_cast<double>(i * i % 23));
    const double c = std::sin(0.5 * static_cast<double>(i) + 1.0), u = std::cos(2.3 * static_cast<double>(i));
    const double x1 = a + 0.3 * u, x2 = b - 0.2 * c + 0.4 * u;
    exog.push_back(1.0);
    // Each insert adds one observation's full row, keeping both blocks row-major with two and
    // three columns.
    endog.insert(endog.end(), {x1, x2});
    z.insert(z.end(), {a, b, c});
    y.push_back(0.5 + x1 - x2 + u);
  }
  const auto r = iv(y, exog, 1, endog, 2, z, 3, {}, {}, kNone).value();
  ASSERT_EQ(r.first_stage.size(), 2u);
  for (const auto& fs : r.first_stage) EXPECT_EQ(fs.passes_stock_yogo_10, fs.f_stat > 10.0);
  // Default names are numbered from 0 within each block, so endogenous names do not continue the
  // exogenous count.
  EXPECT_EQ(r.names, (std::vector<std::string>{"exog_0", "endog_0", "endog_1"}));
}

TEST(Iv2sls, Refusals) {
  const IvData d = iv_data(10, 1);
  const std::vector<std::string> none;
  // Keeps the ten-observation y fixed and passes no names, so each line below varies only the
  // blocks, their widths or the clusters.
  const auto call = [&](std::span<const double> xe, std::uint64_t ke, std::span<const double> xn, std::uint64_t kn,
                        std::span<const double> z, std::uint64_t m,
                        std::optional<std::span<const std::uint64_t>> cl = kNone) {
    return iv(d.y, xe, ke, xn, kn, z, m, none, none, cl);
  };
  EXPECT_EQ(message(iv(F64{}, F64{}, 0, F64{}, 1, F64{}, 1, none, none, kNone)),
            "Validation error: y must be non-empty");
  EXPECT_EQ(message(call(d.exog, 2, d.endog, 1, d.z, 1)), "Validation error: x_exog length (10) != n*k_exog (20)");
  EXPECT_EQ(message(call(d.exog, 1, d.endog, 2, d.z, 1)), "Validation error: x_endog length (10) != n*k_endog (20)");
  EXPECT_EQ(message(call(d.exog, 1, d.endog, 1, d.z, 3)), "Validation error: z length (10) != n*m (30)");
  EXPECT_EQ(message(call(d.exog, 1, F64{}, 0, d.z, 1)), "Validation error: Must have at least 1 endogenous regressor");
  // Twenty ones fill two columns for ten observations, so the length check passes and the count of
  // instruments decides. The two identical columns are not what gets reported.
  const F64 endog2(20, 1.0);
  EXPECT_EQ(message(call(d.exog, 1, endog2, 2, d.z, 1)),
            "Validation error: Under-identified: 1 instruments < 2 endogenous regressors");
  const U64 short_cl = {1, 2, 3};
  EXPECT_EQ(message(call(d.exog, 1, d.endog, 1, d.z, 1, std::span<const std::uint64_t>(short_cl))),
            "Validation error: cluster_ids length (3) != n (10)");
  // An instrument identical to the constant.
  EXPECT_EQ(message(call(d.exog, 1, d.endog, 1, d.exog, 1)), "Computation error: Z'Z singular in 2SLS");
  // The one-row view is passed as both the endogenous block and the instruments; the endogenous
  // one is named, so it is checked first.
  const tl_core::RowMajorView one_row(d.z.data(), 1, 1);
  EXPECT_EQ(
      message(em::iv::iv_2sls(d.y, tl_core::RowMajorView(d.exog.data(), 10, 1), one_row, one_row, none, none, kNone)),
      "Validation error: x_endog length (1) != n*k_endog (10)");
  // 10 · 2^63 wraps to 0 in 64 bits: still a mismatch with an empty block.
  const std::uint64_t wrap = std::uint64_t{1} << 63;
  EXPECT_EQ(message(call(F64{}, wrap, d.endog, 1, d.z, 1)),
            "Validation error: x_exog length (0) != n*k_exog (92233720368547758080)");
}

TEST(Aipw, TrimmingAndRefusals) {
  // e = 0.01 and 0.99 are kept at trim 0.01; 0.009 is trimmed.
  const F64 y = {1.0, 2.0, 3.0, 4.0};
  const Bytes t = {1, 0, 1, 0};
  // The third observation is treated and falls below the limit, leaving one treated (the first)
  // and two controls.
  const F64 e = {0.01, 0.99, 0.009, 0.5};
  const F64 m1 = {1.5, 1.5, 1.5, 1.5};
  const F64 m0 = {1.0, 1.0, 1.0, 1.0};
  const auto r = em::aipw::aipw_ate(y, t, e, m1, m0, 0.01).value();
  EXPECT_EQ(r.n_treated, 1u);
  EXPECT_EQ(r.n_control, 2u);
  // Averaged over the three kept observations only: 1.5/3 = 0.5.
  EXPECT_DOUBLE_EQ(r.mean_propensity, (0.01 + 0.99 + 0.5) / 3.0);
  // Scores: 0.5 + (1 − 1.5)/0.01 = −49.5; 0.5 − (2 − 1)/0.01 = −99.5; 0.5 − (4 − 1)/0.5 = −5.5.
  const double ate = (-49.5 - 99.5 - 5.5) / 3.0;
  EXPECT_NEAR(r.ate, ate, 1e-12);
  // The squared deviations are 2² + 48² + 46² = 4424. Dividing by n² = 9 gives the variance of the
  // mean, and a standard error of about 22.17; n(n − 1) = 6 would give a larger one.
  const double ss = (-49.5 - ate) * (-49.5 - ate) + (-99.5 - ate) * (-99.5 - ate) + (-5.5 - ate) * (-5.5 - ate);
  EXPECT_NEAR(r.se, std::sqrt(ss / 9.0), 1e-12);
  EXPECT_DOUBLE_EQ(r.ci_upper, r.ate + 1.96 * r.se);

  EXPECT_EQ(message(em::aipw::aipw_ate(F64{}, Bytes{}, F64{}, F64{}, F64{}, 0.01)),
            "Validation error: y must be non-empty");
  EXPECT_EQ(message(em::aipw::aipw_ate(y, Bytes{1}, e, m1, m0, 0.01)),
            "Validation error: All input arrays must have the same length");
  // The interval is half open, so 0.5 itself is refused, and not-a-number must be refused too
  // although it compares false with both ends.
  for (double bad : {0.5, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(message(em::aipw::aipw_ate(y, t, e, m1, m0, bad)), "Validation error: trim must be in [0, 0.5)");
  }
  // treat = 2 on an observation that would be trimmed.
  EXPECT_EQ(message(em::aipw::aipw_ate(y, Bytes{1, 0, 2, 0}, e, m1, m0, 0.01)),
            "Validation error: treat must be 0 or 1");
  // All propensities lie below 0.01, so nobody is kept.
  EXPECT_EQ(message(em::aipw::aipw_ate(y, t, F64{0.001, 0.002, 0.003, 0.004}, m1, m0, 0.01)),
            "Computation error: No observations left after propensity score trimming");
  // Only the first and third observations are kept, and both are treated.
  EXPECT_EQ(message(em::aipw::aipw_ate(y, t, F64{0.5, 0.001, 0.5, 0.001}, m1, m0, 0.01)),
            "Computation error: Need both treated and control observations after trimming");
}

TEST(Rosenbaum, RanksTiesAndCriticalGamma) {
  // Differences 3, −3, 1 (and a zero pair, dropped): ranks 2, 3, 1, so T⁺ = 3, S₁ = 6, S₂ = 14.
  const F64 yt = {4.0, 0.0, 2.0, 5.0};
  const F64 yc = {1.0, 3.0, 1.0, 5.0};
  const auto r = em::aipw::rosenbaum_bounds(yt, yc, F64{1.0}).value();
  // Γ = 1: z = (3 − 3)/√(0.25·14) = 0, Q(0) = φ(0)·poly(1) (the tail approximation at 0).
  EXPECT_EQ(r.p_upper[0], r.p_lower[0]);
  // The tolerance allows for the tail approximation, which is not exactly 0.5 at zero.
  EXPECT_NEAR(r.p_upper[0], 0.5, 1e-7);

  // All pairs equal: every p-value 1 and gamma_critical 1.
  const auto same = em::aipw::rosenbaum_bounds(F64{1, 2}, F64{1, 2}, F64{2.0, 3.0}).value();
  EXPECT_EQ(same.p_upper, (F64{1.0, 1.0}));
  EXPECT_EQ(same.p_lower, (F64{1.0, 1.0}));
  EXPECT_EQ(same.gamma_critical, 1.0);

  // The first qualifying gamma in input order, even unsorted; none qualifying is absent.
  F64 big_t, big_c;
  // Five of the 30 pairs (k = 0, 7, 14, 21, 28) differ by −2, the others by 1 + 0.01k, below 1.3.
  // The negative pairs thus take the top ranks 26 to 30, sum 140, and T⁺ = 465 − 140 = 325. At Γ =
  // 1 that is z ≈ 1.90, significant but not by much.
  for (int k = 0; k < 30; ++k) {
    big_t.push_back(10.0 + k);
    big_c.push_back(k % 7 == 0 ? 12.0 + k : 9.0 + k - 0.01 * k);
  }
  const auto unsorted = em::aipw::rosenbaum_bounds(big_t, big_c, F64{50.0, 1.0}).value();
  // These two assertions fix the premise: the result at Γ = 1 is significant and the one at Γ = 50
  // is not. Without that, the critical value below would prove nothing about input order.
  ASSERT_LE(unsorted.p_upper[1], 0.05);
  ASSERT_GT(unsorted.p_upper[0], 0.05);
  EXPECT_EQ(unsorted.gamma_critical, 50.0);
  // With only Γ = 1 the upper p-value stays at or below 0.05, so no gamma overturns the result and
  // the optional is empty.
  EXPECT_FALSE(em::aipw::rosenbaum_bounds(big_t, big_c, F64{1.0}).value().gamma_critical.has_value());

  EXPECT_EQ(message(em::aipw::rosenbaum_bounds(F64{}, F64{}, F64{1.0})),
            "Validation error: Matched pairs must be non-empty");
  EXPECT_EQ(message(em::aipw::rosenbaum_bounds(F64{1}, F64{1, 2}, F64{1.0})),
            "Validation error: y_treated and y_control must have the same length");
  EXPECT_EQ(message(em::aipw::rosenbaum_bounds(F64{1}, F64{2}, F64{})), "Validation error: gammas must be non-empty");
  // One gamma below 1 refuses the whole list, even though the first entry is valid.
  EXPECT_EQ(message(em::aipw::rosenbaum_bounds(F64{1}, F64{2}, F64{1.0, 0.9})),
            "Validation error: All gamma values must be >= 1.0");
}

}  // namespace
