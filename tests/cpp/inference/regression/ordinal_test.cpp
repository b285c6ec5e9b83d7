#include "inference/regression/ordinal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "conformance/log_density.hpp"

namespace {

using tl_inference::ordinal::OrderedLogitModel;
using tl_inference::ordinal::OrderedProbitModel;

std::string err(const auto& r) { return r ? std::string("<ok>") : r.error().display(); }

// The wine data: rating codes 0–4, columns warm and contact (0/1).
// R: library(ordinal); data(wine); as.integer(wine$rating) - 1, wine$temp == "warm", wine$contact == "yes"
const std::vector<std::uint8_t> kWineRating{1, 2, 2, 3, 3, 3, 4, 4, 0, 1, 0, 2, 1, 2, 4, 3, 1, 2, 2, 1, 4, 4, 3, 3,
                                            2, 1, 2, 1, 2, 1, 4, 2, 1, 2, 3, 2, 2, 2, 2, 2, 2, 1, 2, 1, 1, 3, 4, 3,
                                            0, 0, 1, 1, 1, 2, 1, 2, 1, 1, 1, 2, 2, 2, 2, 3, 0, 1, 2, 1, 2, 1, 3, 3};

std::vector<std::vector<double>> wine_x() {
  std::vector<std::vector<double>> x;
  for (std::size_t i = 0; i < kWineRating.size(); ++i) {
    const double warm = (i / 4) % 2 == 1 ? 1.0 : 0.0;
    const double contact = (i / 2) % 2 == 1 ? 1.0 : 0.0;
    x.push_back({warm, contact});
  }
  return x;
}

// cut_raw from increasing cut points: r_0 = c_0, r_j = log(expm1(c_j − c_{j−1})).
std::vector<double> params_from_cuts(std::vector<double> beta, const std::vector<double>& c) {
  beta.push_back(c[0]);
  for (std::size_t j = 1; j < c.size(); ++j) beta.push_back(std::log(std::expm1(c[j] - c[j - 1])));
  return beta;
}

template <class M>
void expect_reference_optimum(const std::vector<double>& beta, const std::vector<double>& cuts, double nll_ref) {
  auto m = M::create(wine_x(), kWineRating, 5);
  ASSERT_TRUE(m) << err(m);
  const auto x = params_from_cuts(beta, cuts);
  auto v = m->nll(x);
  ASSERT_TRUE(v) << err(v);
  EXPECT_NEAR(*v, nll_ref, 1e-8 * nll_ref);
  // The reference point is the maximum of the likelihood (to the reference fit's own
  // convergence tolerance): the gradient vanishes there.
  std::vector<double> g(m->dim());
  ASSERT_TRUE(m->grad_nll(x, g));
  for (double gi : g) EXPECT_NEAR(gi, 0.0, 2e-3);
}

// R 4.2: MASS::polr(rating ~ temp + contact, data = ordinal::wine, method = "logistic"),
// coef(f), f$zeta, -logLik(f).
TEST(OrderedModels, WineReferenceLogit) {
  expect_reference_optimum<OrderedLogitModel>(
      {2.5030726966095229, 1.5277855928345554},
      {-1.3443739617126593, 1.2507999805493792, 3.4668705826397863, 5.0063856373750903}, 86.491923368838258);
}

// R 4.2: the same with method = "probit".
TEST(OrderedModels, WineReferenceProbit) {
  expect_reference_optimum<OrderedProbitModel>(
      {1.4994039818179117, 0.8677800727940761},
      {-0.77326452228635179, 0.73601460382356809, 2.0447339515134000, 2.9413718636844974}, 85.761148418331061);
}

TEST(OrderedModels, ConstructionErrors) {
  struct Case {
    std::vector<std::vector<double>> x;
    std::vector<std::uint8_t> y;
    std::uint64_t k;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{1.0}}, {0}, 1, "Validation error: n_levels must be >= 2"},
      {{{1.0}}, {0}, 0, "Validation error: n_levels must be >= 2"},
      {{{1.0}}, {0}, 257, "Validation error: n_levels must be <= 256"},
      {{{1.0}}, {0}, std::uint64_t{1} << 40, "Validation error: n_levels must be <= 256"},
      {{}, {}, 3, "Validation error: X must be non-empty (n>0, p>0)"},
      {{{1.0, 2.0}, {1.0, 2.0}, {1.0, 2.0, 3.0}},
       {0, 1, 2},
       3,
       "Validation error: X must be rectangular: row 2 has len 3, expected 2"},
      {{{1.0}, {2.0}, {3.0}}, {0, 1}, 3, "Validation error: y has wrong length: expected n=3, got 2"},
      {{{1.0}, {2.0}}, {0, 3}, 3, "Validation error: y contains a level >= n_levels (n_levels=3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(OrderedLogitModel::create(c.x, c.y, c.k)), c.message);
    EXPECT_EQ(err(OrderedProbitModel::create(c.x, c.y, c.k)), c.message);
  }
  // 256 levels is the largest count; unused levels are allowed.
  auto big = OrderedLogitModel::create({{1.0}}, {255}, 256);
  ASSERT_TRUE(big) << err(big);
  EXPECT_EQ(big->dim(), 256u);
  EXPECT_EQ(big->parameter_names().back(), "cut_raw255");
  EXPECT_TRUE(big->nll(big->parameter_init()));
}

TEST(OrderedModels, LayoutAndParameterErrors) {
  auto m = *OrderedProbitModel::create({{1.0, 2.0}}, {0}, 2);
  EXPECT_EQ(m.dim(), 3u);
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"beta1", "beta2", "cut_raw1"}));
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{0.0, 0.0, -1.0}));
  auto k4 = *OrderedLogitModel::create({{1.0}}, {0}, 4);
  EXPECT_EQ(k4.parameter_init(), (std::vector<double>{0.0, -1.0, 0.0, 0.0}));
  EXPECT_EQ(err(m.nll(std::vector<double>{0.0, 0.0})), "Validation error: expected 3 parameters, got 2");
  std::vector<double> g(3);
  EXPECT_EQ(err(m.grad_nll(std::vector<double>{0.0, NAN, 0.0, 1.0}, g)),
            "Validation error: expected 3 parameters, got 4");
  EXPECT_EQ(err(m.nll(std::vector<double>{0.0, NAN, 0.0})), "Validation error: params must contain only finite values");
  EXPECT_EQ(err(m.grad_nll(std::vector<double>{0.0, 0.0, INFINITY}, g)),
            "Validation error: params must contain only finite values");
}

// Zero coefficients and the starting cut points −1, −1 + ln 2: each row contributes −log of
// F(−1), F(c_1) − F(−1) or 1 − F(c_1) by its level.
TEST(OrderedModels, StartingPointProbabilities) {
  const double c0 = -1.0;
  const double c1 = -0.3068528194400547;
  const auto logistic = [](double t) { return 1.0 / (1.0 + std::exp(-t)); };
  const auto normal = [](double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); };
  const std::vector<std::vector<double>> x{{0.7, -1.0}, {2.0, 0.5}, {-0.3, 0.1}};
  for (std::uint8_t level : {0, 1, 2}) {
    const std::vector<std::uint8_t> y{level, level, level};
    auto lm = *OrderedLogitModel::create(x, y, 3);
    auto pm = *OrderedProbitModel::create(x, y, 3);
    const auto prob = [&](auto f) { return level == 0 ? f(c0) : level == 1 ? f(c1) - f(c0) : 1.0 - f(c1); };
    EXPECT_NEAR(*lm.nll(lm.parameter_init()), -3.0 * std::log(prob(logistic)), 1e-13) << int(level);
    EXPECT_NEAR(*pm.nll(pm.parameter_init()), -3.0 * std::log(prob(normal)), 1e-13) << int(level);
  }
}

// Two cut points equal in floating point (softplus(−800) underflows to 0) around an
// observed middle level: the logit fails, the probit floors the probability at 1e-300.
TEST(OrderedModels, SqueezedMiddleLevel) {
  const std::vector<double> params{0.3, 0.2, -800.0};
  auto lm = *OrderedLogitModel::create({{0.5}}, {1}, 3);
  EXPECT_EQ(err(lm.nll(params)), "Computation error: ordered_logit produced non-finite logp");
  auto pm = *OrderedProbitModel::create({{0.5}}, {1}, 3);
  EXPECT_DOUBLE_EQ(*pm.nll(params), 690.7755278982137);
  // With the row at level 0 both links evaluate.
  auto lm0 = *OrderedLogitModel::create({{0.5}}, {0}, 3);
  EXPECT_TRUE(lm0.nll(params));
}

// Far tails keep their precision: log σ(−800) = −800, and a middle level far above η is the
// difference of two upper tails, not of two probabilities that round to 1.
TEST(OrderedModels, FarTails) {
  auto lm = *OrderedLogitModel::create({{1.0}}, {0}, 3);
  EXPECT_NEAR(*lm.nll(std::vector<double>{800.0, 0.0, 0.0}), 800.0, 1e-9);
  auto lm_top = *OrderedLogitModel::create({{1.0}}, {2}, 3);
  EXPECT_NEAR(*lm_top.nll(std::vector<double>{-800.0, 0.0, 0.0}), 800.0 + std::log(2.0), 1e-9);

  // η = −10, cut points 0 and softplus(0.5413...) = 1: P = Q(10) − Q(11).
  auto pm = *OrderedProbitModel::create({{1.0}}, {1}, 3);
  const double r1 = std::log(std::expm1(1.0));
  const double q10 = 0.5 * std::erfc(10.0 / std::sqrt(2.0));
  const double q11 = 0.5 * std::erfc(11.0 / std::sqrt(2.0));
  EXPECT_NEAR(*pm.nll(std::vector<double>{-10.0, 0.0, r1}), -std::log(q10 - q11), 1e-9);
  // Far below η the level-0 gradient does not divide by a zero probability.
  auto pm0 = *OrderedProbitModel::create({{1.0}}, {0}, 2);
  std::vector<double> g(2);
  ASSERT_TRUE(pm0.grad_nll(std::vector<double>{40.0, 0.0}, g));
  for (double gi : g) EXPECT_TRUE(std::isfinite(gi));
}

// The one-pass value and gradient reproduces the separate passes bit for bit, errors included.
template <class M>
void expect_fused_matches(const M& m, const std::vector<std::vector<double>>& points) {
  auto prepared = tl_core::make_prepared(m);
  for (const auto& x : points) {
    std::vector<double> g(m.dim()), fg(m.dim());
    auto v = m.nll(x);
    auto f = tl_core::nll_grad_prepared(m, prepared, x, std::span<double>(fg));
    ASSERT_EQ(err(v), err(f));
    if (!v) continue;
    ASSERT_TRUE(m.grad_nll(x, g));
    EXPECT_EQ(*f, *v);
    EXPECT_EQ(fg, g);
  }
}

TEST(OrderedModels, FusedPassAgreesExactly) {
  const std::vector<std::vector<double>> points{
      {2.5, 1.5, -1.3, 0.9, 0.7, 0.2}, {-3.0, 40.0, 5.0, -2.0, 0.0, 1.0}, {0.0, 0.0, 30.0, -800.0, 0.0, -800.0}};
  expect_fused_matches(*OrderedLogitModel::create(wine_x(), kWineRating, 5), points);
  expect_fused_matches(*OrderedProbitModel::create(wine_x(), kWineRating, 5), points);
}

struct OrderedLogitRow {
  static constexpr const char* kName = "OrderedLogit";
  static OrderedLogitModel model() {
    return *OrderedLogitModel::create({{0.5, -1.0}, {1.5, 0.2}, {-0.7, 0.3}, {0.1, 2.0}, {1.0, 1.0}, {-1.2, -0.4}},
                                      {0, 1, 3, 2, 3, 1}, 4);
  }
  static std::vector<std::vector<double>> points() {
    return {{0.3, -0.2, -0.5, 0.4, -1.0}, {-1.0, 0.8, 1.0, -2.0, 0.7}, {2.0, 1.5, -3.0, 1.2, 0.3}};
  }
  static constexpr tl_conformance::NonFinite kNonFinite = tl_conformance::NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

struct OrderedProbitRow {
  static constexpr const char* kName = "OrderedProbit";
  static OrderedProbitModel model() {
    return *OrderedProbitModel::create({{0.5, -1.0}, {1.5, 0.2}, {-0.7, 0.3}, {0.1, 2.0}, {1.0, 1.0}, {-1.2, -0.4}},
                                       {0, 1, 3, 2, 3, 1}, 4);
  }
  static std::vector<std::vector<double>> points() { return OrderedLogitRow::points(); }
  static constexpr tl_conformance::NonFinite kNonFinite = tl_conformance::NonFinite::Refused;
  static constexpr double kGradTol = 1e-6;
};

using OrdinalRows = ::testing::Types<OrderedLogitRow, OrderedProbitRow>;

}  // namespace

namespace tl_conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Ordinal, LogDensityConformance, OrdinalRows, RowName);
}  // namespace tl_conformance
