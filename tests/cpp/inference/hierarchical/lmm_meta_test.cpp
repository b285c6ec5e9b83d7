// The marginal linear mixed model and meta-analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "inference/hierarchical/lmm.hpp"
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

  // Names, and starting values: one non-empty group gives log τα = 0, and a one-row group
  // gives no slope.
  auto m = LmmMarginalModel::create({{1.0}, {2.0}, {4.0}}, {1.0, 3.0, 2.0}, false, {1, 1, 1}, 2, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->parameter_names(),
            (std::vector<std::string>{"beta1", "log_sigma_y", "log_tau_alpha", "log_tau_u_beta1"}));
  const auto init = m->parameter_init();
  ASSERT_EQ(init.size(), 4u);
  EXPECT_EQ(init[2], 0.0);
  EXPECT_EQ(err(m->nll(std::vector<double>{0.1, 0.0, 0.0})), "Validation error: expected 4 parameters, got 3");
  EXPECT_EQ(err(m->nll(std::vector<double>{0.1, 800.0, 0.0, 0.0})), "Validation error: sigma_y must be finite and > 0");
}

TEST(LmmMarginal, StartingValues) {
  // y regressed on each column alone; σ from the residuals; τα from the group means of the
  // residuals; τu from slopes centred on the overall column mean.
  const std::vector<std::vector<double>> x = {{0.0}, {1.0}, {2.0}, {0.0}, {1.0}, {2.0}};
  const std::vector<double> y = {1.0, 2.0, 4.0, 0.0, 2.0, 3.0};
  auto m = LmmMarginalModel::create(x, y, true, {0, 0, 0, 1, 1, 1}, 2, 0);
  ASSERT_TRUE(m);
  const auto init = m->parameter_init();
  const double ybar = 2.0;
  const double slope = 1.5;  // Σ(x−1)(y−2)/Σ(x−1)² = (−1·−1 + 1·2 − 1·−2 + 1·1)/4
  EXPECT_DOUBLE_EQ(init[0], ybar);
  EXPECT_DOUBLE_EQ(init[1], slope);
  // Residuals y − (2 + 1.5x): −1, −1.5, −1, −2, −1.5, −2.
  const double r[] = {-1.0, -1.5, -1.0, -2.0, -1.5, -2.0};
  double rss = 0.0;
  for (double v : r) rss += v * v;
  EXPECT_DOUBLE_EQ(init[2], std::log(std::sqrt(rss / 6.0)));
  const double means[] = {-3.5 / 3.0, -5.5 / 3.0};
  EXPECT_NEAR(init[3], std::log(std::fabs(means[0] - means[1]) / 2.0), 1e-14);
  // Group slopes of the residuals on x − 1: 0 and 0, so τu hits its floor.
  EXPECT_NEAR(init[4], std::log(1e-6), 1e-12);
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
