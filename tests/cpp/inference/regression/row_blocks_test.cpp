// Large designs are summed in blocks of rows on the pool: the blocked sums agree with one
// serial pass, the combined pass agrees with the separate ones, and an error in any block is
// reported.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "inference/regression/logistic.hpp"
#include "inference/regression/ordinal.hpp"
#include "inference/regression/regression.hpp"

namespace {

using tl_inference::ordinal::OrderedLogitModel;
using tl_inference::ordinal::OrderedProbitModel;
using tl_inference::regression::LogisticRegressionModel;
using tl_inference::regression::row_blocks;

constexpr std::size_t kRows = 40'003;  // not a multiple of the block size
constexpr std::size_t kCols = 4;

std::vector<std::vector<double>> design(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z;
  std::vector<std::vector<double>> x(kRows, std::vector<double>(kCols));
  for (auto& row : x)
    for (double& v : row) v = z(rng);
  return x;
}

TEST(RowBlocks, PartitionDependsOnlyOnTheShape) {
  EXPECT_EQ(row_blocks(100, 20), 1u);
  EXPECT_EQ(row_blocks(kRows, kCols), (kRows + 4095) / 4096);
  EXPECT_GT(row_blocks(kRows, kCols), 1u);
}

// Long-double serial sums of the logistic value and gradient.
TEST(RowBlocks, LogisticAgreesWithASerialPass) {
  const auto x = design(7);
  std::vector<std::uint8_t> y(kRows);
  for (std::size_t i = 0; i < kRows; ++i) y[i] = (x[i][0] + 0.5 * x[i][1] > 0.1) ^ (i % 7 == 0);
  const auto m = *LogisticRegressionModel::create(x, y, true);
  const std::vector<double> b{0.2, -0.7, 0.4, 0.1, -0.3};
  long double value = 0.0L;
  std::vector<long double> grad(m.dim(), 0.0L);
  for (std::size_t i = 0; i < kRows; ++i) {
    long double eta = b[0];
    for (std::size_t j = 0; j < kCols; ++j) eta += static_cast<long double>(x[i][j]) * b[j + 1];
    value += std::log1p(std::exp(eta)) - y[i] * eta;
    const long double r = 1.0L / (1.0L + std::exp(-eta)) - y[i];
    grad[0] += r;
    for (std::size_t j = 0; j < kCols; ++j) grad[j + 1] += r * x[i][j];
  }
  std::vector<double> g(m.dim()), g_only(m.dim());
  const double v = *m.nll_grad(b, g);
  ASSERT_TRUE(m.grad_nll(b, g_only));
  EXPECT_NEAR(v, static_cast<double>(value), 1e-12 * static_cast<double>(value));
  EXPECT_NEAR(*m.nll(b), v, 1e-12 * v);
  for (std::size_t j = 0; j < m.dim(); ++j) {
    EXPECT_NEAR(g[j], static_cast<double>(grad[j]), 1e-9) << j;
    EXPECT_EQ(g[j], g_only[j]) << j;
  }
}

// The fused pass reproduces the separate passes bit for bit in the blocked path too, and a
// non-finite logit row in the last block fails the whole evaluation.
TEST(RowBlocks, OrdinalFusedPassAndLateErrors) {
  const auto x = design(11);
  std::vector<std::uint8_t> y(kRows);
  for (std::size_t i = 0; i < kRows; ++i) y[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 0 : 2);
  const std::vector<double> params{0.3, -0.2, 0.1, 0.05, -0.5, 0.4};
  auto check = [&](const auto& m) {
    auto prepared = tl_core::make_prepared(m);
    std::vector<double> g(m.dim()), fg(m.dim());
    const double f = *tl_core::nll_grad_prepared(m, prepared, params, std::span<double>(fg));
    ASSERT_TRUE(m.grad_nll(params, g));
    EXPECT_EQ(f, *m.nll(params));
    EXPECT_EQ(fg, g);
  };
  check(*OrderedLogitModel::create(x, y, 3));
  check(*OrderedProbitModel::create(x, y, 3));

  y.back() = 1;  // a squeezed middle level observed in the last row only
  const std::vector<double> squeezed{0.3, -0.2, 0.1, 0.05, 0.2, -800.0};
  const auto lm = *OrderedLogitModel::create(x, y, 3);
  auto v = lm.nll(squeezed);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(), "Computation error: ordered_logit produced non-finite logp");
  EXPECT_TRUE(std::isfinite(*OrderedProbitModel::create(x, y, 3)->nll(squeezed)));
}

}  // namespace
