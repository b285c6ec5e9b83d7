#include "support/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>

namespace {

using tl_support::ChaCha12Rng;
using tl_support::uniform_below;

// ---------------------------------------------------------------------------------------
// Core and stream

// RFC 8439 section 2.3.2: key 00 01 .. 1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:
// 00:00:00:00. In the 64-bit counter layout the first nonce word is the counter's high word.
std::array<std::uint32_t, 16> rfc8439_input() {
  std::array<std::uint32_t, 16> in{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    in[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  in[12] = 1;
  in[13] = 0x09000000;
  in[14] = 0x4a000000;
  in[15] = 0;
  return in;
}

TEST(ChaChaCore, Rfc8439BlockWith20Rounds) {
  // RFC 8439 section 2.3.2, "ChaCha state at the end of the ChaCha20 operation".
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  const auto in = rfc8439_input();
  std::uint32_t one[16];
  tl_support::detail::chacha_blocks<20, 1>(in, one);
  for (int w = 0; w < 16; ++w) EXPECT_EQ(one[w], expected[w]) << "word " << w;

  // The four-block form: block 0 is the same, block b uses counter + b.
  std::uint32_t four[64];
  tl_support::detail::chacha_blocks<20, 4>(in, four);
  for (int w = 0; w < 16; ++w) EXPECT_EQ(four[w], expected[w]) << "word " << w;
  for (std::uint32_t b = 1; b < 4; ++b) {
    auto shifted = in;
    shifted[12] += b;
    tl_support::detail::chacha_blocks<20, 1>(shifted, one);
    for (int w = 0; w < 16; ++w) EXPECT_EQ(four[16 * b + w], one[w]) << "block " << b << " word " << w;
  }
}

TEST(ChaChaCore, CounterCarriesIntoHighWord) {
  auto in = rfc8439_input();
  in[12] = 0xFFFFFFFF;
  in[13] = 7;
  std::uint32_t four[64], one[16];
  tl_support::detail::chacha_blocks<12, 4>(in, four);
  in[12] = 1;  // counter + 2 = (8 << 32) | 1
  in[13] = 8;
  tl_support::detail::chacha_blocks<12, 1>(in, one);
  for (int w = 0; w < 16; ++w) EXPECT_EQ(four[32 + w], one[w]);

  // Eight and (the generator's refill) sixteen blocks word by word: word w of block b at
  // blocks * w + b, the counter carrying between blocks as before (inside the first eight).
  in[12] = 0xFFFFFFFD;
  in[13] = 7;
  std::uint32_t eight[128], sixteen[256];
  tl_support::detail::chacha12_eight_blocks_by_word(in, eight);
  tl_support::detail::chacha12_sixteen_blocks_by_word(in, sixteen);
  for (const auto& [words, blocks] : {std::pair<const std::uint32_t*, std::uint32_t>{eight, 8}, {sixteen, 16}}) {
    for (std::uint32_t b = 0; b < blocks; ++b) {
      const std::uint64_t counter = ((std::uint64_t{7} << 32) | 0xFFFFFFFDu) + b;
      auto single = in;
      single[12] = static_cast<std::uint32_t>(counter);
      single[13] = static_cast<std::uint32_t>(counter >> 32);
      tl_support::detail::chacha_blocks<12, 1>(single, one);
      for (int w = 0; w < 16; ++w) {
        EXPECT_EQ(words[blocks * w + b], one[w]) << blocks << " blocks: block " << b << " word " << w;
      }
    }
  }
}

// Golden values from an independent Python transcription of the generator (pure-Python
// ChaCha block with 12 rounds, checked against the RFC 8439 2.3.2 vector with 20 rounds;
// key = four SplitMix64 outputs from the seed, low words first; counter and nonce 0;
// block(state, rounds) is the RFC 8439 2.3 block function on 16 words, M = 2**32 - 1):
//
//   def stream(seed, nwords, rounds=12):
//       s = seed; key = []
//       for _ in range(4):
//           s = (s + 0x9E3779B97F4A7C15) % 2**64; z = s
//           z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
//           z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
//           z ^= z >> 31; key += [z & M, z >> 32]
//       out = []; ctr = 0
//       while len(out) < nwords:
//           st = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + key + [ctr & M, ctr >> 32, 0, 0]
//           out += block(st, rounds); ctr += 1
//       return out[:nwords]
TEST(ChaCha12Rng, GoldenStream) {
  {
    ChaCha12Rng rng(0);
    const std::uint32_t first[8] = {0x82b67bca, 0xd18c9d7b, 0xdd8c2eb1, 0x73f1688a,
                                    0x2bbe7197, 0x65b16a72, 0xab5ceb0a, 0x544515e3};
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 136; ++i) words.push_back(rng.next_u32());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], first[i]) << i;
    // Words 60..71 span the end of the first four blocks.
    const std::uint32_t across[12] = {0xcc82c9df, 0x09022e2f, 0xefda2d1c, 0xa9deb8d9, 0xcd7f2a3d, 0x9a38238d,
                                      0x15e8b338, 0x9954f860, 0x76761838, 0x964ebdc2, 0x50f43365, 0x7d5f45f7};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(words[60 + i], across[i]) << 60 + i;
    // Words 124..131 span the end of the first eight blocks (from the generator as first written).
    const std::uint32_t later[8] = {0x425e2f67, 0x64d6862b, 0x0ce82c89, 0x0b8e0756,
                                    0xddfae37a, 0xc9e676fd, 0x0a90c563, 0x4de0ed0f};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(words[124 + i], later[i]) << 124 + i;
  }
  {
    ChaCha12Rng rng(0xDEADBEEFCAFEF00DULL);
    const std::uint64_t expected[4] = {0xf2b5915c5c43626aULL, 0x70fcd01d4d0b1407ULL, 0x009d9c1f05c7fc1bULL,
                                       0xd8eb17f21a924f0bULL};
    for (auto e : expected) EXPECT_EQ(rng.next_u64(), e);
  }
  {
    ChaCha12Rng rng(UINT64_MAX);
    const std::uint32_t expected[4] = {0x10198c2a, 0xfaad820e, 0xa3a93d15, 0xcbe4ff9d};
    for (auto e : expected) EXPECT_EQ(rng.next_u32(), e);
  }
  {
    ChaCha12Rng rng(42);
    const double expected[4] = {0.1564252064450321, 0.3034352966902357, 0.7561918263429254, 0.49373621386972466};
    for (auto e : expected) EXPECT_EQ(rng.uniform(), e);
  }
}

TEST(ChaCha12Rng, SameSeedSameStreamAndDerivedWords) {
  ChaCha12Rng a(12345), b(12345), c(12346), words(12345);
  int differ = 0;
  words.next_u32();  // odd offset: u64 values straddle word pairs and the buffer end
  a.next_u32();
  b.next_u32();
  c.next_u32();
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t lo = words.next_u32();
    const std::uint64_t hi = words.next_u32();
    const std::uint64_t x = a.next_u64();
    EXPECT_EQ(x, lo | hi << 32);
    EXPECT_EQ(b.next_u64(), x);
    differ += c.next_u64() != x;
  }
  EXPECT_EQ(differ, 300);

  // uniform = (u64 >> 11) * 2^-53; coin = top bit of one u32; draws replay exactly.
  ChaCha12Rng u(7), raw(7);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(u.uniform(), static_cast<double>(raw.next_u64() >> 11) * 0x1.0p-53);
    EXPECT_EQ(u.coin(), (raw.next_u32() >> 31) == 1);
  }
  ChaCha12Rng d1(99), d2(99);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(d1.standard_normal(), d2.standard_normal());
    ASSERT_EQ(d1.exponential(), d2.exponential());
    ASSERT_EQ(tl_support::poisson(d1, 123.4), tl_support::poisson(d2, 123.4));
    ASSERT_EQ(tl_support::binomial(d1, 1000, 0.3), tl_support::binomial(d2, 1000, 0.3));
    ASSERT_EQ(tl_support::gamma(d1, 0.4, 2.0), tl_support::gamma(d2, 0.4, 2.0));
    ASSERT_EQ(tl_support::beta(d1, 2.0, 3.0), tl_support::beta(d2, 2.0, 3.0));
  }
}

// ---------------------------------------------------------------------------------------
// Goodness of fit. Expected probabilities come from Boost.Math's distributions (exact cdf and
// pmf); the streams are fixed by their seeds, so each p-value is a fixed number, and a
// threshold of 1e-4 flags a wrong table or acceptance step.

constexpr double kMinPValue = 1e-4;

double chi2_p_value(const std::vector<double>& observed, const std::vector<double>& expected) {
  double stat = 0.0;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const double d = observed[i] - expected[i];
    stat += d * d / expected[i];
  }
  const boost::math::chi_squared_distribution<double> chi2(static_cast<double>(observed.size() - 1));
  return boost::math::cdf(boost::math::complement(chi2, stat));
}

// Probability-integral transform into equiprobable bins: cdf(x) of a correct sampler is uniform.
double pit_p_value(std::size_t n, std::size_t bins, const std::function<double()>& draw,
                   const std::function<double(double)>& cdf) {
  std::vector<double> counts(bins, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = cdf(draw());
    counts[std::min(bins - 1, static_cast<std::size_t>(u * static_cast<double>(bins)))] += 1.0;
  }
  return chi2_p_value(counts, std::vector<double>(bins, static_cast<double>(n) / static_cast<double>(bins)));
}

// Discrete draws: single values from lo to hi merged left to right until each bin expects at
// least 20; everything below lo and above hi in the two tail bins.
double discrete_p_value(const std::vector<std::uint64_t>& draws, std::uint64_t lo, std::uint64_t hi,
                        const std::function<double(std::uint64_t)>& pmf,
                        const std::function<double(std::uint64_t)>& cdf) {
  const double n = static_cast<double>(draws.size());
  std::map<std::uint64_t, double> hist;
  for (auto k : draws) hist[k] += 1.0;
  auto count_range = [&](std::uint64_t a, std::uint64_t b) {  // [a, b]
    double c = 0.0;
    for (auto it = hist.lower_bound(a); it != hist.end() && it->first <= b; ++it) c += it->second;
    return c;
  };
  std::vector<double> obs, exp;
  double tail_low = lo == 0 ? 0.0 : cdf(lo - 1);
  obs.push_back(lo == 0 ? 0.0 : count_range(0, lo - 1));
  exp.push_back(n * tail_low);
  std::uint64_t start = lo;
  double mass = 0.0;
  for (std::uint64_t k = lo; k <= hi; ++k) {
    mass += pmf(k);
    if (n * mass >= 20.0 || k == hi) {
      obs.push_back(count_range(start, k));
      exp.push_back(n * mass);
      start = k + 1;
      mass = 0.0;
    }
  }
  obs.push_back(count_range(hi + 1, UINT64_MAX));
  exp.push_back(n * (1.0 - cdf(hi)));
  // Merge the tail bins into their neighbours when they expect too little.
  if (exp.front() < 20.0) {
    exp[1] += exp[0];
    obs[1] += obs[0];
    exp.erase(exp.begin());
    obs.erase(obs.begin());
  }
  if (exp.back() < 20.0) {
    exp[exp.size() - 2] += exp.back();
    obs[obs.size() - 2] += obs.back();
    exp.pop_back();
    obs.pop_back();
  }
  return chi2_p_value(obs, exp);
}

struct Moments {
  double mean = 0.0, var = 0.0;
};
template <class T>
Moments moments(const std::vector<T>& v) {
  Moments m;
  for (auto x : v) m.mean += static_cast<double>(x);
  m.mean /= static_cast<double>(v.size());
  for (auto x : v) m.var += (static_cast<double>(x) - m.mean) * (static_cast<double>(x) - m.mean);
  m.var /= static_cast<double>(v.size() - 1);
  return m;
}

TEST(ChaCha12RngDraws, UniformBelow) {
  ChaCha12Rng rng(11);
  EXPECT_EQ(uniform_below(rng, 0), 0u);
  EXPECT_EQ(uniform_below(rng, 1), 0u);
  // Small bound: equiprobable values.
  std::vector<double> counts(7, 0.0);
  for (int i = 0; i < 70000; ++i) counts[uniform_below(rng, 7)] += 1.0;
  EXPECT_GT(chi2_p_value(counts, std::vector<double>(7, 10000.0)), 1e-4);
  // A bound of 3 2^62: an output reduced modulo it would land in the lowest third twice as often.
  const std::uint64_t big = 3ull << 62;
  std::vector<double> thirds(3, 0.0);
  for (int i = 0; i < 30000; ++i) {
    const std::uint64_t v = uniform_below(rng, big);
    ASSERT_LT(v, big);
    thirds[v >> 62] += 1.0;
  }
  EXPECT_GT(chi2_p_value(thirds, std::vector<double>(3, 10000.0)), 1e-4);
}

TEST(ChaCha12RngDraws, StandardNormal) {
  ChaCha12Rng rng(1);
  const boost::math::normal_distribution<double> nd;
  const std::size_t n = 1'000'000;
  std::vector<double> z(n);
  for (auto& x : z) x = rng.standard_normal();
  std::size_t i = 0;
  EXPECT_GT(pit_p_value(n, 200, [&] { return z[i++]; }, [&](double x) { return boost::math::cdf(nd, x); }), kMinPValue);
  const Moments m = moments(z);
  EXPECT_NEAR(m.mean, 0.0, 5.0 / std::sqrt(double(n)));
  EXPECT_NEAR(m.var, 1.0, 5.0 * std::sqrt(2.0 / double(n)));
  // Symmetry and the tail beyond the base layer (r = 3.654...): P(|Z| > 3) = 0.0026998.
  std::vector<double> tail;
  std::size_t negative = 0;
  for (double x : z) {
    negative += x < 0.0;
    if (std::fabs(x) > 3.0) tail.push_back(std::fabs(x));
  }
  EXPECT_NEAR(double(negative) / double(n), 0.5, 5.0 * 0.5 / std::sqrt(double(n)));
  const double p3 = 2.0 * boost::math::cdf(boost::math::complement(nd, 3.0));
  EXPECT_NEAR(double(tail.size()) / double(n), p3, 5.0 * std::sqrt(p3 / double(n)));
  std::size_t j = 0;
  EXPECT_GT(pit_p_value(
                tail.size(), 10, [&] { return tail[j++]; },
                [&](double x) {
                  return (boost::math::cdf(nd, x) - boost::math::cdf(nd, 3.0)) /
                         boost::math::cdf(boost::math::complement(nd, 3.0));
                }),
            kMinPValue);
  // normal(mean, sd) is mean + sd * z on the same stream.
  ChaCha12Rng a(5), b(5);
  EXPECT_EQ(tl_support::normal(a, 2.0, 3.0), 2.0 + 3.0 * b.standard_normal());
}

TEST(ChaCha12RngDraws, Exponential) {
  ChaCha12Rng rng(2);
  const boost::math::exponential_distribution<double> ed(1.0);
  const std::size_t n = 1'000'000;
  std::vector<double> e(n);
  for (auto& x : e) x = rng.exponential();
  std::size_t i = 0;
  EXPECT_GT(pit_p_value(n, 200, [&] { return e[i++]; }, [&](double x) { return boost::math::cdf(ed, x); }), kMinPValue);
  const Moments m = moments(e);
  EXPECT_NEAR(m.mean, 1.0, 5.0 / std::sqrt(double(n)));
  EXPECT_NEAR(m.var, 1.0, 5.0 * std::sqrt(8.0 / double(n)));
  // Beyond the base layer (r = 7.697...) the tail is memoryless: P(X > 7) = e^-7.
  std::vector<double> tail;
  for (double x : e)
    if (x > 7.0) tail.push_back(x - 7.0);
  EXPECT_NEAR(double(tail.size()) / double(n), std::exp(-7.0), 5.0 * std::sqrt(std::exp(-7.0) / double(n)));
  std::size_t j = 0;
  EXPECT_GT(pit_p_value(
                tail.size(), 10, [&] { return tail[j++]; }, [&](double x) { return boost::math::cdf(ed, x); }),
            kMinPValue);
  for (double x : e) ASSERT_GE(x, 0.0);
}

TEST(ChaCha12RngDraws, Poisson) {
  struct Case {
    double lambda;
    std::size_t n;
    std::uint64_t seed;
  };
  for (const Case c : {Case{0.3, 200'000, 10}, Case{3.5, 400'000, 11}, Case{9.99, 200'000, 12}, Case{10.0, 200'000, 13},
                       Case{50.0, 400'000, 14}, Case{1e6, 400'000, 15}}) {
    SCOPED_TRACE(c.lambda);
    ChaCha12Rng rng(c.seed);
    std::vector<std::uint64_t> k(c.n);
    for (auto& x : k) x = tl_support::poisson(rng, c.lambda);
    const boost::math::poisson_distribution<double> pd(c.lambda);
    const auto lo = static_cast<std::uint64_t>(boost::math::quantile(pd, 1e-7));
    const auto hi = static_cast<std::uint64_t>(boost::math::quantile(boost::math::complement(pd, 1e-7)));
    EXPECT_GT(discrete_p_value(
                  k, lo, hi, [&](std::uint64_t x) { return boost::math::pdf(pd, double(x)); },
                  [&](std::uint64_t x) { return boost::math::cdf(pd, double(x)); }),
              kMinPValue);
    const Moments m = moments(k);
    EXPECT_NEAR(m.mean, c.lambda, 5.0 * std::sqrt(c.lambda / double(c.n)));
    EXPECT_NEAR(m.var / c.lambda, 1.0, 5.0 * std::sqrt(2.0 / double(c.n)) + 5.0 / std::sqrt(c.lambda * double(c.n)));
  }
}

TEST(ChaCha12RngDraws, PoissonHugeLambdaAndEdges) {
  ChaCha12Rng rng(20);
  EXPECT_EQ(tl_support::poisson(rng, 0.0), 0u);
  EXPECT_EQ(tl_support::poisson(rng, -1.0), 0u);
  EXPECT_EQ(tl_support::poisson(rng, std::nan("")), 0u);
  EXPECT_EQ(tl_support::poisson(rng, INFINITY), 0u);
  // At 2^53 the counts keep unit resolution (odd values occur) and standardised draws are N(0, 1).
  const double lambda = 0x1.0p53;
  const std::size_t n = 20'000;
  std::size_t odd = 0;
  std::vector<double> z(n);
  for (auto& x : z) {
    const std::uint64_t k = tl_support::poisson(rng, lambda);
    odd += k & 1;
    x = (static_cast<double>(static_cast<std::int64_t>(k - (std::uint64_t{1} << 53)))) / std::sqrt(lambda);
  }
  EXPECT_NEAR(double(odd) / double(n), 0.5, 0.02);
  const Moments m = moments(z);
  EXPECT_NEAR(m.mean, 0.0, 5.0 / std::sqrt(double(n)));
  EXPECT_NEAR(m.var, 1.0, 5.0 * std::sqrt(2.0 / double(n)));
}

TEST(ChaCha12RngDraws, Binomial) {
  struct Case {
    std::uint64_t n_trials;
    double p;
    std::uint64_t seed;
  };
  const std::size_t n = 200'000;
  for (const Case c : {Case{10, 0.3, 30}, Case{1000, 0.005, 31}, Case{40, 0.25, 32}, Case{1000, 0.3, 33},
                       Case{1000, 0.9, 34}, Case{200, 0.5, 35}, Case{100'000'000, 0.01, 36}}) {
    SCOPED_TRACE(testing::Message() << c.n_trials << " " << c.p);
    ChaCha12Rng rng(c.seed);
    std::vector<std::uint64_t> k(n);
    for (auto& x : k) {
      x = tl_support::binomial(rng, c.n_trials, c.p);
      ASSERT_LE(x, c.n_trials);
    }
    const boost::math::binomial_distribution<double> bd(double(c.n_trials), c.p);
    const auto lo = static_cast<std::uint64_t>(std::max(0.0, boost::math::quantile(bd, 1e-7)));
    const auto hi = static_cast<std::uint64_t>(boost::math::quantile(boost::math::complement(bd, 1e-7)));
    EXPECT_GT(discrete_p_value(
                  k, lo, hi, [&](std::uint64_t x) { return boost::math::pdf(bd, double(x)); },
                  [&](std::uint64_t x) { return boost::math::cdf(bd, double(x)); }),
              kMinPValue);
    const double mean = double(c.n_trials) * c.p, var = mean * (1.0 - c.p);
    const Moments m = moments(k);
    EXPECT_NEAR(m.mean, mean, 5.0 * std::sqrt(var / double(n)));
    EXPECT_NEAR(m.var / var, 1.0, 5.0 * std::sqrt(2.0 / double(n)) + 5.0 / std::sqrt(var * double(n)));
  }
  ChaCha12Rng rng(37);
  EXPECT_EQ(tl_support::binomial(rng, 0, 0.5), 0u);
  EXPECT_EQ(tl_support::binomial(rng, 17, 0.0), 0u);
  EXPECT_EQ(tl_support::binomial(rng, 17, std::nan("")), 0u);
  EXPECT_EQ(tl_support::binomial(rng, 17, 1.0), 17u);
  EXPECT_EQ(tl_support::binomial(rng, UINT64_MAX, 1.0), UINT64_MAX);
}

// The first draws of each method (inversion, rejection, n minus a draw at 1 - p), from the
// generator as first written: the stream of binomial draws stays as it was.
TEST(ChaCha12RngDraws, BinomialStream) {
  struct Case {
    std::uint64_t n_trials;
    double p;
    std::uint64_t seed;
    std::uint64_t first[8];
  };
  for (const Case& c :
       {Case{20, 0.3, 1, {4, 4, 8, 4, 6, 11, 7, 7}}, Case{20, 0.5, 2, {8, 11, 12, 10, 14, 8, 8, 13}},
        Case{1000, 0.9, 3, {889, 895, 895, 911, 900, 887, 904, 907}},
        Case{100'000'000, 0.01, 4, {1000340, 999936, 999570, 1001478, 1000048, 998960, 1001351, 998618}}}) {
    ChaCha12Rng rng(c.seed);
    for (std::uint64_t want : c.first) EXPECT_EQ(tl_support::binomial(rng, c.n_trials, c.p), want) << c.n_trials;
  }
}

// The sampler for a fixed n and p draws what binomial draws, from the same random numbers, with
// and without its kept terms; the generators end in the same place.
TEST(ChaCha12RngDraws, BinomialSamplerEqualsBinomial) {
  const std::uint64_t ns[] = {0, 1, 7, 20, 21, 999, 1000, 1001, 5000, 100'000, std::uint64_t{1} << 40};
  const double ps[] = {0.0, 1e-9, 0.02, 0.3, 0.4999, 0.5, 0.5001, 0.9, 0.999999, 1.0, std::nan("")};
  for (const std::uint64_t n : ns) {
    for (const double p : ps) {
      for (const bool keep : {true, false}) {
        SCOPED_TRACE(testing::Message() << n << " " << p << " " << keep);
        ChaCha12Rng a(n + 11), b(n + 11);
        tl_support::BinomialSampler sampler(n, p, keep);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(sampler(b), tl_support::binomial(a, n, p));
        EXPECT_EQ(a.next_u64(), b.next_u64());
      }
    }
  }
}

TEST(ChaCha12RngDraws, GammaAndBeta) {
  const std::size_t n = 200'000;
  for (double shape : {0.05, 0.5, 1.0, 2.5, 30.0}) {
    SCOPED_TRACE(shape);
    ChaCha12Rng rng(40 + static_cast<std::uint64_t>(shape * 100));
    const double scale = 1.7;
    const boost::math::gamma_distribution<double> gd(shape, scale);
    std::vector<double> g(n);
    for (auto& x : g) {
      x = tl_support::gamma(rng, shape, scale);
      ASSERT_GE(x, 0.0);
    }
    std::size_t i = 0;
    EXPECT_GT(
        pit_p_value(n, 100, [&] { return g[i++]; }, [&](double x) { return boost::math::cdf(gd, x); }), kMinPValue);
    const Moments m = moments(g);
    EXPECT_NEAR(m.mean, shape * scale, 5.0 * std::sqrt(shape / double(n)) * scale);
  }
  // Both of Cheng's algorithms (BC: smaller shape at most 1; BB otherwise), in both shape orders.
  for (auto [a, b] : {std::pair{0.5, 0.5}, std::pair{2.0, 5.0}, std::pair{0.01, 0.02}, std::pair{1.0, 1.0},
                      std::pair{1.5, 2.0}, std::pair{5.0, 1.2}, std::pair{0.3, 4.0}, std::pair{7.0, 0.6}}) {
    SCOPED_TRACE(testing::Message() << a << " " << b);
    ChaCha12Rng rng(60);
    std::vector<double> x(n);
    for (auto& v : x) {
      v = tl_support::beta(rng, a, b);
      ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
    }
    if (a >= 0.3) {
      const boost::math::beta_distribution<double> bd(a, b);
      std::size_t i = 0;
      EXPECT_GT(
          pit_p_value(n, 100, [&] { return x[i++]; }, [&](double v) { return boost::math::cdf(bd, v); }), kMinPValue);
    }
    const Moments m = moments(x);
    const double mean = a / (a + b), var = a * b / ((a + b) * (a + b) * (a + b + 1));
    EXPECT_NEAR(m.mean, mean, 5.0 * std::sqrt(var / double(n)));
    EXPECT_NEAR(m.var, var, 0.02 * var);
  }
  ChaCha12Rng rng(70);
  EXPECT_TRUE(std::isnan(tl_support::gamma(rng, 0.0, 1.0)));
  EXPECT_TRUE(std::isnan(tl_support::gamma(rng, 1.0, -1.0)));
  EXPECT_TRUE(std::isnan(tl_support::gamma(rng, std::nan(""), 1.0)));
  EXPECT_TRUE(std::isnan(tl_support::beta(rng, 1.0, 0.0)));
}

}  // namespace
