// The marginal linear mixed model and meta-analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inference/estimators/mle.hpp"
#include "inference/hierarchical/lmm.hpp"
#include "inference/hierarchical/lmm_fit.hpp"
#include "inference/hierarchical/meta_analysis.hpp"

namespace {

using tl_inference::lmm::LmmMarginalModel;
namespace ma = tl_inference::meta_analysis;

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

const std::vector<std::vector<double>> kX = {{0.5, 0.0}, {1.5, 0.0}, {-0.7, 0.0}, {0.1, 0.0},
                                             {2.2, 0.0}, {0.9, 0.0}, {-1.2, 0.0}};
const std::vector<double> kY = {1.0, 2.5, -0.3, 0.7, 3.1, 1.9, -1.0};

// The marginal likelihood by the dense formula: ½(eᵀV⁻¹e + log det V) per group (and
// ½ log det XᵀV⁻¹X under REML), with V inverted by Gauss-Jordan.
double dense_nll(const std::vector<std::vector<double>>& d, const std::vector<double>& y,
                 const std::vector<std::uint64_t>& g, std::size_t ng, const std::vector<double>& beta, double s,
                 double ta, std::optional<double> tu, std::optional<std::size_t> f, bool reml) {
  const std::size_t k = beta.size();
  std::vector<double> a(k * k, 0.0);
  double total = 0.0;
  for (std::size_t grp = 0; grp < ng; ++grp) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < y.size(); ++r)
      if (g[r] == grp) rows.push_back(r);
    const std::size_t m = rows.size();
    if (m == 0) continue;
    std::vector<double> v(m * m), inv(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) {
        double z = ta * ta;
        if (tu) z += *tu * *tu * d[rows[i]][*f + 1] * d[rows[j]][*f + 1];
        v[i * m + j] = z + (i == j ? s * s : 0.0);
        inv[i * m + j] = i == j ? 1.0 : 0.0;
      }
    double logdet = 0.0;
    for (std::size_t c = 0; c < m; ++c) {
      const double piv = v[c * m + c];
      logdet += std::log(piv);
      for (std::size_t j = 0; j < m; ++j) {
        v[c * m + j] /= piv;
        inv[c * m + j] /= piv;
      }
      for (std::size_t r = 0; r < m; ++r) {
        if (r == c) continue;
        const double fct = v[r * m + c];
        for (std::size_t j = 0; j < m; ++j) {
          v[r * m + j] -= fct * v[c * m + j];
          inv[r * m + j] -= fct * inv[c * m + j];
        }
      }
    }
    std::vector<double> e(m);
    for (std::size_t i = 0; i < m; ++i) {
      double eta = 0.0;
      for (std::size_t c = 0; c < k; ++c) eta += d[rows[i]][c] * beta[c];
      e[i] = y[rows[i]] - eta;
    }
    double q = 0.0;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) q += e[i] * inv[i * m + j] * e[j];
    total += 0.5 * (q + logdet);
    for (std::size_t p1 = 0; p1 < k; ++p1)
      for (std::size_t p2 = 0; p2 < k; ++p2)
        for (std::size_t i = 0; i < m; ++i)
          for (std::size_t j = 0; j < m; ++j) a[p1 * k + p2] += d[rows[i]][p1] * inv[i * m + j] * d[rows[j]][p2];
  }
  if (!reml) return total;
  // log det of the small k×k matrix (k <= 3 here) by elimination.
  double logdet = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    logdet += std::log(a[c * k + c]);
    for (std::size_t r = c + 1; r < k; ++r) {
      const double fct = a[r * k + c] / a[c * k + c];
      for (std::size_t j = c; j < k; ++j) a[r * k + j] -= fct * a[c * k + j];
    }
  }
  return total + 0.5 * logdet;
}

TEST(LmmMarginal, WoodburyFormEqualsTheDenseMarginalLikelihood) {
  const std::vector<std::vector<double>> x = {{0.5, 1.0}, {1.5, -0.3}, {-0.7, 2.0}, {0.1, 0.4}, {2.2, -1.0},
                                              {0.9, 0.8}, {-1.2, 0.2}, {0.3, -0.6}, {1.0, 1.5}};
  const std::vector<double> y = {1.0, 2.5, -0.3, 0.7, 3.1, 1.9, -1.0, 0.2, 1.2};
  // Group 3 has no row; group 2 has one.
  const std::vector<std::uint64_t> g = {0, 1, 0, 1, 0, 1, 4, 2, 4};
  std::vector<std::vector<double>> d;
  for (const auto& r : x) d.push_back({1.0, r[0], r[1]});
  const std::vector<double> beta = {0.3, 0.8, -0.4};
  for (bool reml : {false, true}) {
    for (bool slope : {false, true}) {
      SCOPED_TRACE(std::string(reml ? "REML" : "ML") + (slope ? " slope" : ""));
      auto m = LmmMarginalModel::create(x, y, true, g, 5, slope ? std::optional<std::uint64_t>(1) : std::nullopt);
      ASSERT_TRUE(m) << err(m);
      m->set_reml(reml);
      std::vector<double> params = beta;
      params.push_back(std::log(0.7));
      params.push_back(std::log(1.3));
      if (slope) params.push_back(std::log(0.6));
      const double expect = dense_nll(d, y, g, 5, beta, 0.7, 1.3, slope ? std::optional<double>(0.6) : std::nullopt,
                                      slope ? std::optional<std::size_t>(1) : std::nullopt, reml);
      EXPECT_NEAR(*m->nll(params), expect, 1e-11 * std::fabs(expect));
    }
  }
}

// d/dx_i of the model's nll by Ridders' extrapolation of central differences (Numerical
// Recipes, 3rd ed., section 5.7): the step shrinks by 1.4 from h0. Returns the estimate and its
// error.
std::pair<double, double> richardson_derivative(const LmmMarginalModel& m, std::vector<double> x, std::size_t i,
                                                double h0) {
  constexpr int kLevels = 10;
  constexpr double kShrink2 = 1.4 * 1.4;
  const double xi = x[i];
  auto difference = [&](double h) {
    x[i] = xi + h;
    const double up = m.nll(x).value();
    x[i] = xi - h;
    const double down = m.nll(x).value();
    x[i] = xi;
    return (up - down) / (2.0 * h);
  };
  std::array<std::array<double, kLevels>, kLevels> t{};
  double h = h0;
  t[0][0] = difference(h);
  double best = t[0][0];
  double err = std::numeric_limits<double>::infinity();
  for (int c = 1; c < kLevels; ++c) {
    h /= 1.4;
    t[0][c] = difference(h);
    double fac = kShrink2;
    for (int r = 1; r <= c; ++r) {
      t[r][c] = (t[r - 1][c] * fac - t[r - 1][c - 1]) / (fac - 1.0);
      fac *= kShrink2;
      const double e = std::max(std::fabs(t[r][c] - t[r - 1][c]), std::fabs(t[r][c] - t[r - 1][c - 1]));
      if (e <= err) {
        err = e;
        best = t[r][c];
      }
    }
    if (std::fabs(t[c][c] - t[c - 1][c - 1]) >= 2.0 * err) break;
  }
  return {best, err};
}

// The exact gradient of every parameter, log standard deviations included, against
// extrapolated differences of nll, for ML and REML with and without the slope, at ordinary,
// small and large variance components, in the data's units and in others: y × ky moves the
// intercept and every SD by ky, the slope and τu by ky/kx as well when x × kx.
TEST(LmmMarginal, GradientEqualsExtrapolatedDifferencesInAnyUnits) {
  const std::vector<std::vector<double>> x = {{0.5, 1.0}, {1.5, -0.3}, {-0.7, 2.0}, {0.1, 0.4}, {2.2, -1.0},
                                              {0.9, 0.8}, {-1.2, 0.2}, {0.3, -0.6}, {1.0, 1.5}, {-0.4, 0.9}};
  const std::vector<double> y = {1.0, 2.5, -0.3, 0.7, 3.1, 1.9, -1.0, 0.2, 1.2, 0.4};
  const std::vector<std::uint64_t> g = {0, 1, 0, 1, 0, 1, 4, 2, 4, 4};  // group 3 empty, group 2 one row
  // β, then σ, τα, τu on their natural scale.
  const std::vector<std::vector<double>> points = {
      {0.3, 0.8, -0.4, 0.7, 1.3, 0.6}, {0.1, 1.0, 0.2, 0.4, 1e-3, 2.5}, {0.6, 0.5, -0.1, 1.1, 40.0, 1e-3}};
  struct Units {
    double ky;
    double kx;
  };
  for (const Units u : {Units{1.0, 1.0}, Units{1e-3, 1.0}, Units{1e4, 1.0}, Units{1e4, 1e-3}}) {
    std::vector<std::vector<double>> xs = x;
    for (auto& r : xs)
      for (double& v : r) v *= u.kx;
    std::vector<double> ys = y;
    for (double& v : ys) v *= u.ky;
    for (bool reml : {false, true})
      for (bool slope : {false, true})
        for (const auto& pt : points) {
          SCOPED_TRACE(std::string(reml ? "REML" : "ML") + (slope ? " slope" : "") + " ky " + std::to_string(u.ky) +
                       " kx " + std::to_string(u.kx) + " sd " + std::to_string(pt[3]) + "," + std::to_string(pt[4]) +
                       "," + std::to_string(pt[5]));
          auto m = LmmMarginalModel::create(xs, ys, true, g, 5, slope ? std::optional<std::uint64_t>(1) : std::nullopt);
          ASSERT_TRUE(m) << err(m);
          m->set_reml(reml);
          const double kslope = u.ky / u.kx;
          std::vector<double> params = {pt[0] * u.ky, pt[1] * kslope, pt[2] * kslope, std::log(pt[3] * u.ky),
                                        std::log(pt[4] * u.ky)};
          if (slope) params.push_back(std::log(pt[5] * kslope));
          std::vector<double> grad(params.size());
          ASSERT_TRUE(m->grad_nll(params, grad));
          for (std::size_t i = 0; i < params.size(); ++i) {
            // A log SD's step is the same in any units.
            const double h0 = i < 3 ? 0.1 * std::max(1.0, std::fabs(params[i])) : 0.1;
            const auto [ref, e] = richardson_derivative(*m, params, i, h0);
            const double scale = std::max(1.0, std::fabs(ref));
            ASSERT_LE(e, 1e-10 * scale) << "component " << i << ": the extrapolation did not settle";
            EXPECT_NEAR(grad[i], ref, 1e-8 * scale) << "component " << i;
          }
        }
  }
}

TEST(LmmMarginal, RemlWithAZeroColumnFailsWhileMlEvaluates) {
  auto m = LmmMarginalModel::create(kX, kY, true, {0, 1, 0, 1, 0, 1, 2}, 3, std::nullopt);
  ASSERT_TRUE(m);
  const std::vector<double> params = {0.1, 0.4, 0.0, -0.2, 0.3};
  ASSERT_TRUE(m->nll(params));
  std::vector<double> g(5);
  ASSERT_TRUE(m->grad_nll(params, g));
  EXPECT_EQ(g[2], 0.0);
  m->set_reml(true);
  EXPECT_EQ(err(m->nll(params)), "Computation error: REML: X^T V^{-1} X is not positive definite");

  // More coefficients than rows: refused without sizing the k×k accumulator.
  auto wide = LmmMarginalModel::create({std::vector<double>(4000, 1.0), std::vector<double>(4000, 2.0)}, {1.0, 2.0},
                                       true, {0, 1}, 2, std::nullopt);
  ASSERT_TRUE(wide);
  wide->set_reml(true);
  std::vector<double> wp(wide->dim(), 0.0);
  EXPECT_EQ(err(wide->nll(wp)), "Computation error: REML: X^T V^{-1} X is not positive definite");
}

TEST(LmmMarginal, ConstructionMessagesAndEdges) {
  struct Case {
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    std::vector<std::uint64_t> g;
    std::uint64_t ng;
    std::optional<std::uint64_t> f;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, 1, std::nullopt, "X must be non-empty (n>0, p>0)"},
      {{{1}, {2}}, {1}, {0, 0}, 1, std::nullopt, "y has wrong length: expected n=2, got 1"},
      {{{1}, {2}}, {1, NAN}, {0, 0}, 1, std::nullopt, "y must contain only finite values"},
      {{{1}, {2}}, {1, 2}, {0, 0}, 0, std::nullopt, "n_groups must be > 0"},
      {{{1}, {2}}, {1, 2}, {}, 1, std::nullopt, "group_idx length must match n: expected 2, got 0"},
      {{{1}, {2}}, {1, 2}, {0, 1}, 1, std::nullopt, "group_idx must be in [0, n_groups)"},
      {{{1}, {2}}, {1, 2}, {0, 0}, 1, 1, "feature_idx must be in [0, p), got 1 (p=1)"},
      // A huge count is refused before any per-group record is allocated.
      {{{1}, {2}}, {1, 2}, {0, 0}, 1'000'000'000'000, std::nullopt, "n_groups must be <= 16777216"},
      {{{1}, {2}}, {1, 2}, {0, 0}, UINT64_MAX, std::nullopt, "n_groups must be <= 16777216"},
  };
  for (const auto& c : cases) {
    auto m = LmmMarginalModel::create(c.x, c.y, true, c.g, c.ng, c.f);
    EXPECT_EQ(err(m), "Validation error: " + c.message);
  }

  // Names, and starting values: with one non-empty group τα starts at the residual SD, and
  // a one-row group gives no slope.
  auto m = LmmMarginalModel::create({{1.0}, {2.0}, {4.0}}, {1.0, 3.0, 2.0}, false, {1, 1, 1}, 2, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->parameter_names(),
            (std::vector<std::string>{"beta1", "log_sigma_y", "log_tau_alpha", "log_tau_u_beta1"}));
  const auto init = m->parameter_init();
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[2], init[1]);
  EXPECT_EQ(err(m->nll(std::vector<double>{0.1, 0.0, 0.0})), "Validation error: expected 4 parameters, got 3");
  EXPECT_EQ(err(m->nll(std::vector<double>{0.1, 800.0, 0.0, 0.0})), "Validation error: sigma_y must be finite and > 0");
}

TEST(LmmMarginal, StartingValuesAreMomentEstimates) {
  // Least squares: 0.5 + 1.5x, residuals (0.5, 0, 0.5) and (-0.5, 0, -0.5). Each group's own
  // line through them has slope 0 and intercept ±1/3, residual SS 1/6 on 1 df each, so
  // σ² = 1/6. The intercepts' variance 2/9 less σ² times their sampling factor
  // 1/3 + 1²/2 = 5/6 gives τα² = 1/12. Equal slopes leave no slope variance: τu² starts at a
  // tenth of their sampling variance σ²/Σ(x - x̄)² = (1/6)/2, that is 1/120.
  const std::vector<std::vector<double>> x = {{0.0}, {1.0}, {2.0}, {0.0}, {1.0}, {2.0}};
  const std::vector<double> y = {1.0, 2.0, 4.0, 0.0, 2.0, 3.0};
  const std::vector<double> want = {0.5, 1.5, 0.5 * std::log(1.0 / 6.0), 0.5 * std::log(1.0 / 12.0),
                                    0.5 * std::log(1.0 / 120.0)};
  // In other units the same start, scaled: y × ky moves β by ky and every log SD by log ky;
  // x × kx divides the slope and τu by kx.
  for (const auto& [ky, kx] : {std::pair{1.0, 1.0}, std::pair{1e4, 1.0}, std::pair{1e-3, 1e3}}) {
    SCOPED_TRACE("ky " + std::to_string(ky) + " kx " + std::to_string(kx));
    std::vector<std::vector<double>> xs = x;
    for (auto& r : xs) r[0] *= kx;
    std::vector<double> ys = y;
    for (double& v : ys) v *= ky;
    auto m = LmmMarginalModel::create(xs, ys, true, {0, 0, 0, 1, 1, 1}, 2, 0);
    ASSERT_TRUE(m);
    const auto init = m->parameter_init();
    ASSERT_EQ(init.size(), 5u);
    EXPECT_NEAR(init[0], want[0] * ky, 1e-12 * ky);
    EXPECT_NEAR(init[1], want[1] * ky / kx, 1e-12 * ky / kx);
    EXPECT_NEAR(init[2], want[2] + std::log(ky), 1e-12);
    EXPECT_NEAR(init[3], want[3] + std::log(ky), 1e-12);
    EXPECT_NEAR(init[4], want[4] + std::log(ky / kx), 1e-12);
  }
}

// Six groups of five rows around y = 0.5 + 0.7 z with the given per-group intercept and slope
// offsets, plus within-group noise made of two contrasts orthogonal to 1 and z (so that every
// group's own least-squares line is exactly its offsets' line).
LmmMarginalModel growth(const std::vector<double>& da, const std::vector<double>& du, bool slope) {
  const double c1[] = {1.0, -2.0, 0.0, 2.0, -1.0};
  const double c2[] = {2.0, -1.0, -2.0, -1.0, 2.0};
  std::vector<std::vector<double>> x;
  std::vector<double> y;
  std::vector<std::uint64_t> g;
  for (std::size_t grp = 0; grp < da.size(); ++grp) {
    const double s1 = 0.1 + 0.05 * static_cast<double>(grp), s2 = 0.15 - 0.02 * static_cast<double>(grp);
    for (int z = 0; z < 5; ++z) {
      x.push_back({static_cast<double>(z)});
      y.push_back(0.5 + da[grp] + (0.7 + du[grp]) * z + s1 * c1[z] + s2 * c2[z]);
      g.push_back(grp);
    }
  }
  auto m = LmmMarginalModel::create(x, y, true, g, da.size(), slope ? std::optional<std::uint64_t>(0) : std::nullopt);
  EXPECT_TRUE(m) << err(m);
  return std::move(*m);
}

const std::vector<double> kIntercepts = {0.5, -1.0, 2.0, 0.0, 1.0, -0.5};

// A fit that starts where the slope SD has collapsed onto the intercept-only optimum (its
// gradient there is of order τu²) ends there when left to the optimizer alone; the mixed
// model's fit checks the component and reaches the optimum with a clearly positive SD.
TEST(LmmMarginalFit, CollapsedSlopeSdIsRestarted) {
  namespace lmm = tl_inference::lmm;
  const tl_inference::mle::MaximumLikelihoodEstimator mle{};
  const std::vector<double> slopes = {-0.3, 0.2, 0.5, -0.1, -0.4, 0.1};
  for (bool reml : {false, true}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    LmmMarginalModel m = growth(kIntercepts, slopes, true);
    m.set_reml(reml);
    LmmMarginalModel flat = growth(kIntercepts, slopes, false);
    flat.set_reml(reml);
    auto best = lmm::fit(m, mle);
    ASSERT_TRUE(best) << err(best);
    EXPECT_TRUE(best->converged) << best->termination_reason;
    EXPECT_GT(std::exp(best->parameters[4]), 0.1);
    auto sub = mle.fit(flat);
    ASSERT_TRUE(sub);
    std::vector<double> trap = sub->parameters;
    trap.push_back(m.parameter_init()[4] - 25.0);
    ASSERT_LT(best->nll, *m.nll(trap) - 1.0);

    auto stuck = mle.fit_from(m, trap);
    ASSERT_TRUE(stuck);
    EXPECT_GT(stuck->nll, best->nll + 1.0);
    const auto start = lmm::boundary_restart(m, trap, *m.nll(trap), m.parameter_init());
    ASSERT_TRUE(start.has_value());
    EXPECT_LT(*m.nll(*start), *m.nll(trap));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*start)[i], trap[i]);

    auto again = lmm::fit(m, mle, std::span<const double>(trap));
    ASSERT_TRUE(again);
    EXPECT_NEAR(again->nll, best->nll, 1e-8);
    EXPECT_NEAR(again->parameters[4], best->parameters[4], 1e-4);
    EXPECT_EQ(again->initial_nll, *m.nll(trap));
    auto minimum = lmm::fit_minimum(m, mle, std::span<const double>(trap));
    ASSERT_TRUE(minimum);
    EXPECT_NEAR(minimum->fval, best->nll, 1e-8);
  }
}

// Equal slopes in every group: the slope variance belongs at zero, and there the criterion
// equals the intercept-only model's (τu² D → M11 and Q → b1²/M11 as τu → 0). The check
// finds nothing lower and leaves the fit there.
TEST(LmmMarginalFit, SlopeSdAtATrueBoundaryStaysThere) {
  namespace lmm = tl_inference::lmm;
  const tl_inference::mle::MaximumLikelihoodEstimator mle{};
  const std::vector<double> none(6, 0.0);
  for (bool reml : {false, true}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    LmmMarginalModel m = growth(kIntercepts, none, true);
    m.set_reml(reml);
    LmmMarginalModel flat = growth(kIntercepts, none, false);
    flat.set_reml(reml);
    auto r = lmm::fit(m, mle);
    auto sub = mle.fit(flat);
    ASSERT_TRUE(r && sub);
    EXPECT_NEAR(r->nll, sub->nll, 1e-6);
    EXPECT_LT(std::exp(r->parameters[4]), 1e-2 * std::exp(m.parameter_init()[4]));
    EXPECT_FALSE(lmm::boundary_restart(m, r->parameters, r->nll, m.parameter_init()).has_value());
  }
}

TEST(MetaAnalysis, TwoStudyExamples) {
  const std::vector<ma::StudyEffect> a = {{"a", 0.0, 1.0}, {"b", 1.0, 1.0}};
  for (auto fn : {&ma::meta_fixed, &ma::meta_random}) {
    auto r = fn(a, 0.95);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->estimate, 0.5);
    EXPECT_NEAR(r->se, 0.7071067811865476, 1e-15);
    EXPECT_NEAR(r->p_value, 0.4795001221869535, 1e-12);
    EXPECT_NEAR(r->ci_lower, -0.8859038243496782, 1e-12);
    EXPECT_NEAR(r->heterogeneity.p_value, 0.47950012218695337, 1e-12);
    EXPECT_EQ(r->heterogeneity.i_squared, 0.0);
    EXPECT_EQ(r->heterogeneity.h_squared, 0.5);
    EXPECT_EQ(r->heterogeneity.tau_squared, 0.0);
    EXPECT_NEAR(r->forest[0].ci_lower, -1.959963984540054, 1e-12);
    EXPECT_EQ(r->forest[1].weight, 0.5);
  }
  auto r = ma::meta_random({{"a", 0.0, 1.0}, {"b", 2.0, 1.0}}, 0.95);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "random");
  EXPECT_DOUBLE_EQ(r->heterogeneity.tau_squared, 1.0);
  EXPECT_DOUBLE_EQ(r->estimate, 1.0);
  EXPECT_DOUBLE_EQ(r->se, 1.0);
  EXPECT_DOUBLE_EQ(r->heterogeneity.i_squared, 50.0);
  EXPECT_NEAR(r->p_value, 0.31731050786291415, 1e-12);
  EXPECT_NEAR(r->heterogeneity.p_value, 0.15729920705028488, 1e-12);
}

TEST(MetaAnalysis, EdgesAndFailures) {
  const double inf = std::numeric_limits<double>::infinity();
  // Identical estimates: Q = 0.
  auto same = ma::meta_random({{"a", 1.0, 1.0}, {"b", 1.0, 2.0}}, 0.95);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->heterogeneity.p_value, 1.0);
  EXPECT_EQ(same->heterogeneity.i_squared, 0.0);
  EXPECT_EQ(same->heterogeneity.h_squared, 0.0);
  // conf_level + 1 rounds to 2: infinite critical value.
  auto wide = ma::meta_fixed({{"a", 0.0, 1.0}, {"b", 1.0, 1.0}}, std::nextafter(1.0, 0.0));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->ci_upper, inf);
  EXPECT_EQ(wide->forest[0].ci_lower, -inf);
  // Q overflows to +inf: the limits of the heterogeneity statistics, no special function
  // outside its domain.
  auto huge = ma::meta_random({{"a", -1e200, 1e-10}, {"b", 1e200, 1e-10}}, 0.95);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->heterogeneity.q, inf);
  EXPECT_EQ(huge->heterogeneity.p_value, 0.0);
  EXPECT_EQ(huge->heterogeneity.i_squared, 100.0);
  EXPECT_EQ(huge->heterogeneity.h_squared, inf);

  struct Case {
    std::vector<ma::StudyEffect> s;
    double conf;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"a", 0.0, 1.0}}, 2.0, "meta-analysis requires at least 2 studies"},
      {{{"a", 0.0, 1.0}, {"b", 0.0, 1.0}}, 1.0, "conf_level must be in (0, 1)"},
      {{{"a", 0.0, 1.0}, {"b", 0.0, 1.0}}, NAN, "conf_level must be in (0, 1)"},
      {{{"a", inf, 1.0}, {"b", 0.0, 1.0}}, 0.95, "study 0: estimate must be finite"},
      {{{"a", 0.0, 1.0}, {"b", 0.0, 0.0}}, 0.95, "study 1: se must be positive and finite"},
      {{{"a", 0.0, 1.0}, {"b", 0.0, NAN}}, 0.95, "study 1: se must be positive and finite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(ma::meta_fixed(c.s, c.conf)), "Validation error: " + c.message);
    EXPECT_EQ(err(ma::meta_random(c.s, c.conf)), "Validation error: " + c.message);
  }
}

}  // namespace
