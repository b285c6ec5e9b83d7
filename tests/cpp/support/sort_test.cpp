#include "support/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "support/rng.hpp"

namespace {

namespace sort = tl_support::sort;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint64_t> sorted_bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> b;
  for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
  std::sort(b.begin(), b.end());
  return b;
}

TEST(Sort, AscendingWithoutNaNAndStableOnEqualKeys) {
  tl_support::ChaCha12Rng rng(3);
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 16u, 17u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    // Keys with many ties; the payload records the input position.
    std::vector<std::pair<double, std::size_t>> items(n);
    std::vector<double> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = std::floor(rng.uniform() * 10.0) - 5.0;
      items[i] = {keys[i], i};
    }
    auto expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
    sort::stable_sort(std::span(items), [](auto& a, auto& b) { return a.first < b.first; });
    EXPECT_EQ(items, expected);

    const auto order = sort::argsort(keys);
    ASSERT_EQ(order.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(order[i], expected[i].second);

    auto values = keys;
    sort::sort_doubles(values);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(values[i], expected[i].first);
  }
  // Signed zeros compare equal and keep their input order.
  std::vector<double> z{0.0, -0.0, -1.0, 0.0, -0.0};
  sort::sort_doubles(z);
  EXPECT_EQ(z[0], -1.0);
  EXPECT_FALSE(std::signbit(z[1]));
  EXPECT_TRUE(std::signbit(z[2]));
  EXPECT_FALSE(std::signbit(z[3]));
  EXPECT_TRUE(std::signbit(z[4]));
}

// Large inputs take a radix path; its result must be the merge sort's, bit for bit, on every
// kind of input (ties, infinities, subnormals, one or both signed zeros, NaN).
TEST(Sort, LargeInputsMatchTheMergeSortExactly) {
  tl_support::ChaCha12Rng rng(11);
  const double specials[] = {0.0,    -0.0,  INFINITY, -INFINITY, 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                             -1e308, 1e308, 1.0,      -1.0};
  for (std::size_t n : {63u, 64u, 65u, 1000u, 4000u}) {
    for (int kind = 0; kind < 6; ++kind) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " kind=" << kind);
      std::vector<double> keys(n);
      for (std::size_t i = 0; i < n; ++i) {
        const double u = rng.uniform();
        switch (kind) {
          case 0:
            keys[i] = rng.standard_normal() * 1e3;
            break;  // distinct
          case 1:
            keys[i] = std::floor(u * 7.0) - 3.0;
            break;  // many ties
          case 2:
            keys[i] = specials[static_cast<std::size_t>(u * 11.0) % 11];
            break;  // both zeros
          case 3:
            keys[i] = u < 0.3 ? -0.0 : (u - 0.5) * 1e-310;
            break;  // one zero sign
          case 4:
            keys[i] = u < 0.01 ? kNaN : u * 2.0 - 1.0;
            break;  // NaN
          default:
            keys[i] = static_cast<double>(n - i);
            break;  // descending
        }
      }
      std::vector<std::size_t> expected(n);
      for (std::size_t i = 0; i < n; ++i) expected[i] = i;
      sort::stable_sort(std::span(expected), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      EXPECT_EQ(sort::argsort(keys), expected);

      auto values = keys;
      sort::sort_doubles(values);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(values[i]), std::bit_cast<std::uint64_t>(keys[expected[i]])) << i;
      }
    }
  }
}

TEST(Sort, NaNRowsArePermutedDeterministically) {
  const std::vector<std::vector<double>> cases = {
      {kNaN},
      {kNaN, kNaN, kNaN},
      {3.0, kNaN, 1.0, 2.0},
      {kNaN, 2.0, 1.0},
      {2.0, kNaN, kNaN, 1.0, -INFINITY, INFINITY, kNaN, 0.5},
  };
  for (const auto& input : cases) {
    auto a = input, b = input;
    sort::sort_doubles(a);
    sort::sort_doubles(b);
    EXPECT_EQ(sorted_bits(a), sorted_bits(input));  // nothing lost or invented
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i]));
  }
  // NaN after all finite values leaves the finite part sorted and the NaN at the end.
  std::vector<double> tail{5.0, 1.0, 4.0, 2.0, kNaN};
  sort::sort_doubles(tail);
  EXPECT_EQ(std::vector<double>(tail.begin(), tail.end() - 1), (std::vector<double>{1.0, 2.0, 4.0, 5.0}));
  EXPECT_TRUE(std::isnan(tail.back()));
}

TEST(Sort, AnyComparatorGivesAPermutation) {
  // A comparator that answers at random is no order at all; the sort must still only permute.
  tl_support::ChaCha12Rng rng(11);
  for (std::size_t n : {5u, 64u, 333u}) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    std::vector<std::size_t> scratch;
    sort::stable_sort(std::span(v), [&rng](std::size_t, std::size_t) { return rng.coin(); }, scratch);
    auto check = v;
    std::sort(check.begin(), check.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(check[i], i);
  }
  // Random data with many NaN: argsort is a permutation.
  std::vector<double> keys(1000);
  for (auto& k : keys) k = rng.uniform() < 0.3 ? kNaN : rng.standard_normal();
  auto order = sort::argsort(keys);
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

TEST(Sort, QuantileSorted) {
  const std::vector<double> x{1.0, 2.0, 4.0, 8.0, 16.0};
  // numpy.quantile([1, 2, 4, 8, 16], q) with the default linear method.
  struct Case {
    double p, q;
  };
  for (const Case c : {Case{0.0, 1.0}, Case{1.0, 16.0}, Case{0.5, 4.0}, Case{0.05, 1.2}, Case{0.95, 14.399999999999999},
                       Case{0.3, 2.4}}) {
    EXPECT_DOUBLE_EQ(sort::quantile_sorted(x, c.p), c.q) << c.p;
  }
  EXPECT_EQ(sort::quantile_sorted(std::vector<double>{7.0}, 0.37), 7.0);
  EXPECT_TRUE(std::isnan(sort::quantile_sorted({}, 0.5)));
  EXPECT_TRUE(std::isnan(sort::quantile_sorted(x, -0.1)));
  EXPECT_TRUE(std::isnan(sort::quantile_sorted(x, 1.5)));
  EXPECT_TRUE(std::isnan(sort::quantile_sorted(x, kNaN)));
}

}  // namespace
