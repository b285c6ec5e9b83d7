// The vectorised logarithm, the fast-log Poisson sums and the instruction-set choice of the
// lane code.
#include "compute/simd.hpp"

#include <gtest/gtest.h>

#include "uniform_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/special_functions/gamma.hpp>

namespace simd = tl_compute::simd;

namespace {

// Selects an instruction set for the lane code and restores the previous one.
class IsaGuard {
 public:
  explicit IsaGuard(simd::LaneIsa isa) : saved_(simd::lane_isa()), ok_(simd::set_lane_isa(isa)) {}
  ~IsaGuard() { simd::set_lane_isa(saved_); }
  bool ok() const { return ok_; }

 private:
  simd::LaneIsa saved_;
  bool ok_;
};

const simd::LaneIsa kIsas[] = {simd::LaneIsa::Portable, simd::LaneIsa::Avx2Fma};

const char* isa_name(simd::LaneIsa isa) { return isa == simd::LaneIsa::Portable ? "portable" : "avx2+fma"; }

// Distance in representable doubles between two finite results of the same sign.
std::uint64_t ulp_distance(double a, double b) {
  const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
  return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

struct UlpCheck {
  std::uint64_t worst = 0;
  double worst_at = 0.0;
  std::size_t checked = 0;
  // Compares log_lanes over xs with std::log; every input must be positive and finite.
  void run(const std::vector<double>& xs) {
    std::vector<double> got(xs.size());
    ASSERT_TRUE(simd::log_lanes(xs, got).has_value());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const std::uint64_t d = ulp_distance(got[i], std::log(xs[i]));
      if (d > worst) worst = d, worst_at = xs[i];
    }
    checked += xs.size();
  }
};

}  // namespace

TEST(LogLanes, WithinOneUlpOfStdLogOverThePositiveDoubles) {
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;  // the processor lacks this set
    SCOPED_TRACE(isa_name(isa));
    UlpCheck check;
    std::mt19937_64 gen(20240611);
    constexpr std::size_t kBatch = 1 << 20;
    std::vector<double> xs(kBatch);
    // Every exponent alike: random bit patterns of positive finite doubles (subnormals included).
    for (int round = 0; round < 8; ++round) {
      for (double& x : xs) {
        do {
          x = std::bit_cast<double>(gen() & 0x7FFFFFFFFFFFFFFFull);
        } while (!(x > 0.0) || !std::isfinite(x));
      }
      check.run(xs);
    }
    // Dense around the reduction interval [sqrt(1/2), sqrt(2)) and its neighbours, where the
    // result is small and has the fewest correct bits to spare.
    std::uniform_real_distribution<double> near_one(0.5, 2.0);
    for (int round = 0; round < 4; ++round) {
      for (double& x : xs) x = near_one(gen);
      check.run(xs);
    }
    // Subnormals: random significands with every leading-zero count.
    for (double& x : xs) {
      const std::uint64_t bits = gen() & 0x000FFFFFFFFFFFFFull;
      x = std::bit_cast<double>(bits >> (gen() % 52));
      if (x == 0.0) x = std::numeric_limits<double>::denorm_min();
    }
    check.run(xs);
    // Structured values: neighbours of 1 and of sqrt(1/2) (the reduction boundary), every
    // power of two with its neighbours, the extremes.
    std::vector<double> edges;
    for (double c : {1.0, std::sqrt(0.5), std::sqrt(2.0), 2.0, 0.5}) {
      double up = c, down = c;
      for (int i = 0; i < 20000; ++i) {
        edges.push_back(up);
        edges.push_back(down);
        up = std::nextafter(up, 10.0);
        down = std::nextafter(down, 0.0);
      }
    }
    for (int e = -1074; e <= 1023; ++e) {
      const double p = std::ldexp(1.0, e);
      edges.push_back(p);
      edges.push_back(std::nextafter(p, 0.0) > 0.0 ? std::nextafter(p, 0.0) : p);
      edges.push_back(std::nextafter(p, DBL_MAX));
    }
    for (double x : {DBL_MIN, DBL_MAX, std::numeric_limits<double>::denorm_min(), std::nextafter(DBL_MIN, 0.0), 1e-10,
                     1e-300, 1e300, 2.718281828459045, 10.0}) {
      edges.push_back(x);
    }
    check.run(edges);
    EXPECT_GT(check.checked, 13'000'000u);
    EXPECT_LE(check.worst, 1u) << "at x = " << check.worst_at;
  }
}

TEST(LogLanes, SpecialValuesAndEveryLength) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    const std::vector<double> x{1.0, 0.0, -0.0, -1.0, -inf, inf, nan, -nan, -DBL_MIN};
    std::vector<double> out(x.size());
    ASSERT_TRUE(simd::log_lanes(x, out).has_value());
    EXPECT_EQ(out[0], 0.0);
    EXPECT_FALSE(std::signbit(out[0]));  // log 1 = +0 exactly
    EXPECT_EQ(out[1], -inf);
    EXPECT_EQ(out[2], -inf);
    EXPECT_TRUE(std::isnan(out[3]));
    EXPECT_TRUE(std::isnan(out[4]));
    EXPECT_EQ(out[5], inf);
    EXPECT_TRUE(std::isnan(out[6]));
    EXPECT_TRUE(std::isnan(out[7]));
    EXPECT_TRUE(std::isnan(out[8]));
    // Any length: full vectors and a padded tail give the same values per element.
    for (std::size_t n = 0; n <= 9; ++n) {
      std::vector<double> xs(n), ys(n);
      for (std::size_t i = 0; i < n; ++i) xs[i] = 0.75 + 0.5 * static_cast<double>(i);
      ASSERT_TRUE(simd::log_lanes(xs, ys).has_value());
      for (std::size_t i = 0; i < n; ++i) EXPECT_LE(ulp_distance(ys[i], std::log(xs[i])), 1u) << n << " " << i;
    }
    std::vector<double> shorter(2);
    auto r = simd::log_lanes(x, shorter);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  }
}

TEST(FastLogPoisson, AgreesWithTheExactKernels) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> mean(1e-3, 80.0);
  std::uniform_int_distribution<int> count(0, 90);
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 64u, 1001u}) {
      for (double zero_share : {0.0, 0.3, 0.7, 1.0}) {
        std::vector<double> nu(n), k(n), lf(n), m(n);
        for (std::size_t i = 0; i < n; ++i) {
          const bool empty = std::uniform_real_distribution<double>(0, 1)(gen) < zero_share;
          k[i] = empty ? 0.0 : 1.0 + count(gen);
          lf[i] = k[i] > 0 ? boost::math::lgamma(k[i] + 1.0) : 0.0;
          m[i] = k[i] > 0 ? 1.0 : 0.0;
          nu[i] = empty && i % 3 == 0 ? 0.0 : mean(gen);  // empty bins with a zero mean add exactly 0
        }
        const double sparse_ref = simd::poisson_nll_simd_sparse(nu, k, lf, m).value();
        const double sparse = simd::poisson_nll_fastlog_sparse(nu, k, lf, m).value();
        EXPECT_NEAR(sparse, sparse_ref, 1e-13 * (1.0 + std::fabs(sparse_ref))) << n << " " << zero_share;
        if (zero_share == 0.0) {
          const double dense_ref = simd::poisson_nll_simd(nu, k, lf, m).value();
          const double dense = simd::poisson_nll_fastlog(nu, k, lf, m).value();
          EXPECT_NEAR(dense, dense_ref, 1e-13 * (1.0 + std::fabs(dense_ref))) << n;
        }
      }
    }
    // The documented single terms: k = 3, nu = 3 and an empty bin with a zero mean.
    const std::vector<double> nu{3.0, 0.0}, k{3.0, 0.0}, lf{std::log(6.0), 0.0}, m{1.0, 0.0};
    EXPECT_NEAR(simd::poisson_nll_fastlog_sparse(nu, k, lf, m).value(), 3.0 - 3.0 * std::log(3.0) + std::log(6.0),
                1e-15);
    std::vector<double> a(4, 1.0), c(3, 1.0);
    for (auto f : {simd::poisson_nll_fastlog, simd::poisson_nll_fastlog_sparse}) {
      auto r = f(a, a, c, a);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
    }
  }
}

TEST(LaneIsa, ElementWisePassesGiveTheSameBitsWithEverySet) {
  // The fused sample passes (which the exact "parity" likelihood uses) may not change a bit
  // with the width of the lanes: every length, with and without the per-bin factor and the
  // floor, terms with one and two slices.
  std::mt19937_64 gen(13);
  auto fill = [&](std::size_t n) { return uniform_fill(gen, n); };
  for (std::size_t n = 0; n <= 13; ++n) {
    const auto base = fill(n), gamma = fill(n), a0 = fill(n), b0 = fill(n), a1 = fill(n), b1 = fill(n);
    const auto start = fill(n);
    for (bool two : {false, true}) {
      const simd::DeltaTerm terms[] = {{a0, two ? simd::Slice(b0) : simd::Slice(), 0.7, -0.3},
                                       {a1, two ? simd::Slice(b1) : simd::Slice(), -1.1, 0.45}};
      std::vector<std::vector<double>> results;
      for (simd::LaneIsa isa : kIsas) {
        IsaGuard guard(isa);
        if (!guard.ok()) continue;
        std::vector<double> out = start, bd(n), floored = start, delta = start;
        ASSERT_TRUE(simd::accumulate_sample_yields(out, base, {}, terms, gamma, 1.3, bd).has_value());
        ASSERT_TRUE(simd::accumulate_sample_yields_floor(floored, base, {}, terms, {}, -0.9, 1.0, true).has_value());
        ASSERT_TRUE(simd::accumulate_delta_terms(delta, terms, false).has_value());
        std::vector<double> all = out;
        all.insert(all.end(), bd.begin(), bd.end());
        all.insert(all.end(), floored.begin(), floored.end());
        all.insert(all.end(), delta.begin(), delta.end());
        results.push_back(all);
      }
      for (std::size_t r = 1; r < results.size(); ++r) {
        ASSERT_EQ(results[r].size(), results[0].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(results[r][i]), std::bit_cast<std::uint64_t>(results[0][i]))
              << n << " " << two << " " << i;
        }
      }
    }
  }
}

TEST(LaneIsa, PortableIsAlwaysAvailable) {
  IsaGuard guard(simd::LaneIsa::Portable);
  EXPECT_TRUE(guard.ok());
  EXPECT_EQ(simd::lane_isa(), simd::LaneIsa::Portable);
}

TEST(ChannelYields, MatchTheSampleBySampleKernels) {
  // A channel pass must give the bits of the per-sample kernel sequence it replaces: delta
  // groups of at most kMaxFusedTerms terms of one form, then the yields, the last sample
  // finishing the means. Samples with no terms, one-slice and two-slice terms, a mixed list
  // and one longer than a pass; with and without per-bin factors.
  std::mt19937_64 gen(23);
  auto fill = [&](std::size_t n) { return uniform_fill(gen, n); };
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    for (std::size_t n : {1u, 4u, 7u, 13u}) {
      std::vector<std::vector<double>> data;
      auto slice = [&]() -> simd::Slice {
        data.push_back(fill(n));
        return data.back();
      };
      data.reserve(64);
      const simd::Slice b0 = slice(), b1 = slice(), b2 = slice(), g = slice();
      std::vector<simd::DeltaTerm> mixed;
      for (int t = 0; t < 6; ++t) {
        mixed.push_back({slice(), t % 3 == 1 ? simd::Slice() : slice(), 0.3 * t - 0.7, 0.2 + t});
      }
      const std::vector<simd::DeltaTerm> two{{slice(), slice(), -0.4, 1.5}, {slice(), slice(), 0.9, -0.25}};
      std::vector<std::vector<double>> bd(3, std::vector<double>(n));
      for (bool finish : {false, true}) {
        for (bool keep : {true, false}) {
          if (!finish && !keep) continue;
          const simd::SampleTerms samples[] = {
              {b0, {}, 1.25, {}, finish ? std::span<double>() : std::span<double>(bd[0])},
              {b1, g, 0.8, mixed, finish ? std::span<double>() : std::span<double>(bd[1])},
              {b2, g, -1.5, two, finish ? std::span<double>() : std::span<double>(bd[2])}};
          std::vector<double> got(n, 0.0), want(n, 0.0), delta(n, 0.0), scratch(n + 3, 0.0);
          std::vector<std::vector<double>> want_bd(3, std::vector<double>(n));
          bool want_ok = true;
          for (std::size_t s = 0; s < 3; ++s) {
            std::span<const simd::DeltaTerm> terms = samples[s].terms;
            bool have = false;
            while (terms.size() > simd::kMaxFusedTerms ||
                   (!terms.empty() && std::any_of(terms.begin(), terms.end(), [&](const simd::DeltaTerm& t) {
                     return t.b.empty() != terms[0].b.empty();
                   }))) {
              std::size_t k = 1;
              while (k < std::min(terms.size(), simd::kMaxFusedTerms) && terms[k].b.empty() == terms[0].b.empty()) ++k;
              ASSERT_TRUE(simd::accumulate_delta_terms(delta, terms.first(k), !have).has_value());
              have = true;
              terms = terms.subspan(k);
            }
            const simd::Slice d = have ? simd::Slice(delta) : simd::Slice();
            if (finish && s == 2) {
              want_ok = simd::accumulate_sample_yields_floor(want, samples[s].base, d, terms, samples[s].gamma,
                                                             samples[s].scale, 1.0, keep)
                            .value();
            } else {
              const std::span<double> keep_bd = finish ? std::span<double>() : std::span<double>(want_bd[s]);
              ASSERT_TRUE(simd::accumulate_sample_yields(want, samples[s].base, d, terms, samples[s].gamma,
                                                         samples[s].scale, keep_bd)
                              .has_value());
            }
          }
          const auto ok = simd::channel_yields(got, samples, scratch, finish, 1.0, keep);
          ASSERT_TRUE(ok.has_value()) << ok.error().display();
          EXPECT_EQ(*ok, want_ok);
          for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i])) << n << " " << i;
          }
          if (!finish) {
            for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(bd[s], want_bd[s]) << s;
          }
        }
      }
    }
  }
}

TEST(ChannelYields, ReportsNonFiniteMeansAndRefusesBadInput) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> base{1.0, inf, 2.0}, out(3, 0.0), delta(3, 0.0), bd(3), short_base(2, 1.0);
  const simd::SampleTerms bad_mean[] = {{base, {}, 1.0, {}, {}}};
  EXPECT_FALSE(simd::channel_yields(out, bad_mean, delta, true, 1e-10, true).value());
  // Every length is checked before any work; keeping base + delta conflicts with finishing.
  const simd::SampleTerms short_sample[] = {{short_base, {}, 1.0, {}, {}}};
  std::vector<double> untouched(3, 5.0);
  auto r = simd::channel_yields(untouched, short_sample, delta, false, 1e-10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  EXPECT_EQ(untouched, std::vector<double>(3, 5.0));
  const simd::DeltaTerm short_term[] = {{short_base, {}, 1.0, 0.0}};
  const simd::SampleTerms with_short_term[] = {{base, {}, 1.0, short_term, {}}};
  EXPECT_FALSE(simd::channel_yields(out, with_short_term, delta, false, 1e-10, true).has_value());
  std::vector<double> small_delta(2);
  EXPECT_FALSE(simd::channel_yields(out, bad_mean, small_delta, false, 1e-10, true).has_value());
  const simd::SampleTerms keeping[] = {{base, {}, 1.0, {}, bd}};
  r = simd::channel_yields(out, keeping, delta, true, 1e-10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("cannot be kept"), std::string::npos);
}

TEST(NormsysPolys, MatchTheScalarPolynomialBitForBit) {
  std::mt19937_64 gen(29);
  std::uniform_real_distribution<double> u(-0.99, 0.99), c(-0.5, 0.5);
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u}) {
      std::vector<double> alpha(n), coeffs(24 * ((n + 3) / 4), 0.0), out(n);
      std::vector<std::array<double, 6>> cs(n);
      for (std::size_t i = 0; i < n; ++i) {
        alpha[i] = u(gen);
        for (int k = 0; k < 6; ++k) coeffs[24 * (i / 4) + 4 * k + i % 4] = cs[i][k] = c(gen);
      }
      ASSERT_TRUE(simd::normsys_polys(alpha, coeffs, out).has_value());
      for (std::size_t i = 0; i < n; ++i) {
        double p = alpha[i], v = 1.0;
        for (int k = 0; k < 6; ++k) {
          v += cs[i][k] * p;
          p *= alpha[i];
        }
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(v)) << n << " " << i;
      }
      // In place.
      std::vector<double> in_place = alpha;
      ASSERT_TRUE(simd::normsys_polys(in_place, coeffs, in_place).has_value());
      EXPECT_EQ(in_place, out);
    }
  }
  std::vector<double> a(5), short_coeffs(24), out(5), wrong_out(4);
  EXPECT_FALSE(simd::normsys_polys(a, short_coeffs, out).has_value());  // two blocks need 48
  EXPECT_FALSE(simd::normsys_polys(a, std::vector<double>(48), wrong_out).has_value());
}
