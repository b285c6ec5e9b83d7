// Fixed-effects absorption and cluster-robust standard errors: exactness of the within
// transformation on unbalanced panels, the absorbed degrees of freedom, the finite-sample
// factor and the refusals.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "inference/econometrics/cluster_se.hpp"
#include "inference/econometrics/hdfe.hpp"

namespace {

using tl_inference::econometrics::hdfe::FixedEffectsSolver;
using tl_inference::econometrics::panel::cluster_robust_se;

// Gives success and refusal one string form, so a refusal is compared word for word and an
// unexpected success shows as "<ok>" in the mismatch.
template <class R>
std::string message(const R& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Residual of v on the dummies of every dimension, by dense least squares.
std::vector<double> lsdv_residual(const std::vector<std::vector<std::uint64_t>>& ids, const std::vector<double>& v) {
  const auto n = static_cast<Eigen::Index>(v.size());
  Eigen::Index cols = 0;
  std::vector<Eigen::Index> offset;
  for (const auto& d : ids) {
    offset.push_back(cols);
    std::uint64_t g = 0;
    // A dimension gets as many columns as its largest index plus one, so indices 0 and 5 take six.
    // Columns of unused levels stay zero and do not change the residual.
    for (auto i : d) g = std::max(g, i + 1);
    cols += static_cast<Eigen::Index>(g);
  }
  Eigen::MatrixXd dm = Eigen::MatrixXd::Zero(n, cols);
  for (std::size_t d = 0; d < ids.size(); ++d)
    for (Eigen::Index i = 0; i < n; ++i) dm(i, offset[d] + static_cast<Eigen::Index>(ids[d][i])) = 1.0;
  const Eigen::Map<const Eigen::VectorXd> vv(v.data(), n);
  // The dummies of each dimension sum to a column of ones, so with two or more dimensions the
  // matrix is rank deficient and the normal equations have no inverse. The orthogonal
  // decomposition still gives a least-squares solution. Its coefficients are one choice among
  // many, but the residual is unique, which makes it the thing to compare.
  const Eigen::VectorXd coef = dm.completeOrthogonalDecomposition().solve(vv);
  const Eigen::VectorXd r = vv - dm * coef;
  return {r.data(), r.data() + n};
}

// An unbalanced panel with strong entity and time effects: 12 entities × 9 periods, rows
// with (entity + period) mod 4 = 0 dropped, so no single sweep converges.
struct Panel {
  std::vector<std::vector<std::uint64_t>> ids{{}, {}};
  std::vector<double> v;
};

Panel unbalanced_panel() {
  Panel p;
  for (std::uint64_t e = 0; e < 12; ++e) {
    for (std::uint64_t t = 0; t < 9; ++t) {
      // Drops 27 of the 108 cells and leaves 81 rows, ordered by entity and then period. Entity 0
      // loses periods 0, 4 and 8, so its first rows are periods 1, 2, 3 and 5.
      if ((e + t) % 4 == 0) continue;
      p.ids[0].push_back(e);
      p.ids[1].push_back(t);
      // The entity and period terms are additive and fully absorbed; the sine mixes both indices
      // and leaves a residual to compare. Entity 3 in period 2 gets 50·2 + 30·2 + sin(19).
      p.v.push_back(50.0 * static_cast<double>(e * e % 7) + 30.0 * static_cast<double>(t) +
                    std::sin(static_cast<double>(3 * e + 5 * t)));
    }
  }
  return p;
}

TEST(FixedEffectsSolver, TwoWayUnbalancedEqualsDummyRegression) {
  const Panel p = unbalanced_panel();
  const auto solver = FixedEffectsSolver::create(p.ids).value();
  const std::vector<double> got = solver.partial_out(p.v).value();
  const std::vector<double> want = lsdv_residual(p.ids, p.v);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << i;
}

TEST(FixedEffectsSolver, ColumnsTogetherEqualOneByOne) {
  // Eleven columns (a block of eight and one of three) with different convergence speeds.
  const Panel p = unbalanced_panel();
  const std::size_t n = p.v.size();
  const auto solver = FixedEffectsSolver::create(p.ids).value();
  std::vector<double> cols;
  // Columns lie end to end, column j starting at j·n. Column 0 is the panel's own outcome, the
  // rest are cosines with no additive structure.
  for (std::size_t j = 0; j < 11; ++j)
    for (std::size_t i = 0; i < n; ++i) cols.push_back(j == 0 ? p.v[i] : std::cos(static_cast<double>(i * (j + 1))));
  // The call below overwrites its argument, so cols keeps the raw values for the single-column
  // runs.
  std::vector<double> together = cols;
  ASSERT_TRUE(solver.partial_out_columns(together, 11).has_value());
  for (std::size_t j = 0; j < 11; ++j) {
    const std::vector<double> one = solver.partial_out(std::span<const double>(cols.data() + j * n, n)).value();
    // Exact equality, not a tolerance: the result of a column may not depend on the columns that
    // share its block or on when they converge.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(together[j * n + i], one[i]) << j << " " << i;
  }
  // Twelve columns would need 972 values, and the buffer holds eleven columns of 81.
  EXPECT_EQ(message(solver.partial_out_columns(together, 12)), "Validation error: columns length (891) != n*k (81*12)");
}

TEST(FixedEffectsSolver, ThreeDimensionsEqualDummyRegression) {
  Panel p = unbalanced_panel();
  p.ids.emplace_back();
  // The level follows the row number, not the entity or the period, so the third dimension has
  // something of its own to absorb.
  for (std::size_t i = 0; i < p.v.size(); ++i) p.ids[2].push_back(i % 5);
  const auto solver = FixedEffectsSolver::create(p.ids).value();
  const std::vector<double> got = solver.partial_out(p.v).value();
  const std::vector<double> want = lsdv_residual(p.ids, p.v);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-7) << i;
}

TEST(FixedEffectsSolver, OneDimensionIsExactAndLeavesInputAlone) {
  const std::vector<std::uint64_t> g = {0, 1, 0, 2, 1, 0};
  const std::vector<double> v = {1.0, 5.0, 2.0, 7.0, 3.0, 6.0};
  const auto solver = FixedEffectsSolver::create({g}).value();
  const std::vector<double> out = solver.partial_out(v).value();
  EXPECT_EQ(v[0], 1.0);
  // The group means are 3 (1, 2, 6), 4 (5, 3) and 7; the single member of group 2 becomes 0.
  const std::vector<double> want = {-2.0, 1.0, -1.0, 0.0, -1.0, 3.0};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(out[i], want[i]);
  // Constant within groups: exact zeros.
  const std::vector<double> flat = solver.partial_out(std::vector<double>{4, 2, 4, 9, 2, 4}).value();
  for (double x : flat) EXPECT_EQ(x, 0.0);
}

TEST(FixedEffectsSolver, DegreesOfFreedomAbsorbed) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint64_t>> ids;
    std::uint64_t df;
  };
  // One dimension absorbs its largest index plus one, less one: 6 − 1 = 5. The connected pair
  // gives 2 + 2 − 1 = 3 and the three dimensions 2 + 2 + 3 − 1 = 6. The huge label rules out
  // storage sized by the number of levels, and is the largest whose level count still fits in 64
  // bits.
  const Case cases[] = {
      {"one dimension, indices 0 and 5", {{0, 5, 0, 5}}, 5},
      {"two dimensions, connected", {{0, 0, 1, 1}, {0, 1, 0, 1}}, 3},
      {"two disconnected blocks", {{0, 0, 1, 1}, {0, 1, 2, 3}}, 4},                      // 2 + 4 − 2
      {"unused levels count in G, form no component", {{0, 3, 0, 3}, {0, 0, 1, 1}}, 5},  // 4 + 2 − 1
      {"three dimensions", {{0, 1, 0, 1}, {0, 0, 1, 1}, {0, 1, 2, 0}}, 6},
      {"huge labels",
       {{0, std::numeric_limits<std::uint64_t>::max() - 1}},
       std::numeric_limits<std::uint64_t>::max() - 1},
  };
  for (const Case& c : cases) {
    const auto solver = FixedEffectsSolver::create(c.ids).value();
    EXPECT_EQ(solver.degrees_of_freedom_absorbed(), c.df) << c.what;
  }
}

TEST(FixedEffectsSolver, NotANumberRunsToTheLimitWithoutError) {
  const Panel p = unbalanced_panel();
  std::vector<double> v = p.v;
  // Row 3 is entity 0 in period 5. The NaN has to come back as a value in that row, not as a
  // refusal.
  v[3] = std::numeric_limits<double>::quiet_NaN();
  const auto solver = FixedEffectsSolver::create(p.ids).value();
  const auto out = solver.partial_out(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::isnan((*out)[3]));
}

TEST(FixedEffectsSolver, Refusals) {
  EXPECT_EQ(message(FixedEffectsSolver::create({})), "Validation error: at least one FE dimension required");
  // One dimension without rows, as opposed to no dimension at all in the line above.
  EXPECT_EQ(message(FixedEffectsSolver::create({{}})), "Validation error: n must be > 0");
  // The first dimension sets the expected length, and the message counts dimensions from zero, so
  // 2 is the third.
  EXPECT_EQ(message(FixedEffectsSolver::create({{0, 1}, {0, 1}, {0}})),
            "Validation error: FE dimension 2 has length 1, expected 2");
  const auto solver = FixedEffectsSolver::create({{0, 1}}).value();
  EXPECT_EQ(message(solver.partial_out(std::vector<double>{1.0})), "Validation error: v length (1) != n (2)");
}

TEST(ClusterRobustSe, FiniteSampleFactor) {
  // n = 6, k = 2: every observation its own cluster gives HC1, n/(n−k) times the HC0 sandwich.
  Eigen::MatrixXd x(6, 2);
  x << 1, 0.5, 1, 1.5, 1, -2.0, 1, 3.0, 1, 0.25, 1, -1.0;
  // Chosen numbers, not least-squares residuals: those would be orthogonal to x, and the
  // one-cluster case below would compare zero with zero. Here the score sum s is about (0,
  // −2.025).
  const std::vector<double> e = {0.3, -0.2, 0.5, -0.4, 0.1, -0.3};
  const Eigen::MatrixXd b = (x.transpose() * x).inverse();
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(2, 2);
  for (int i = 0; i < 6; ++i) meat += e[i] * e[i] * x.row(i).transpose() * x.row(i);
  const Eigen::MatrixXd hc0 = b * meat * b;
  const std::vector<std::uint64_t> own = {10, 11, 12, 13, 14, 15};
  const auto se = cluster_robust_se(x, e, b, own, 0).value();
  // With G = 6 clusters the usual factor G/(G−1) · (n−1)/(n−k) is 6/5 · 5/4 = 6/4. The cluster
  // labels start at 10, so they need not be indices from zero.
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(se[j], std::sqrt(hc0(j, j) * 6.0 / 4.0), 1e-14);
  // One cluster, or df_absorbed + k >= n: the factor is 1.
  const std::vector<std::uint64_t> one(6, 7);
  Eigen::VectorXd s = Eigen::VectorXd::Zero(2);
  for (int i = 0; i < 6; ++i) s += e[i] * x.row(i).transpose();
  // Scores are summed within a cluster before the outer product, so a single cluster gives a meat
  // matrix of rank one.
  const Eigen::MatrixXd v1 = b * (s * s.transpose()) * b;
  const auto se1 = cluster_robust_se(x, e, b, one, 0).value();
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(se1[j], std::sqrt(v1(j, j)), 1e-14);
  // 4 absorbed + 2 regressors reach n = 6, which leaves no residual degrees of freedom. The whole
  // factor is dropped, the cluster part 6/5 included, and the bare HC0 value remains.
  const auto se4 = cluster_robust_se(x, e, b, own, 4).value();
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(se4[j], std::sqrt(hc0(j, j)), 1e-14);
  EXPECT_EQ(message(cluster_robust_se(x, e, b, std::vector<std::uint64_t>{1, 2}, 0)),
            "Validation error: cluster_ids length (2) != n (6)");
}

}  // namespace
