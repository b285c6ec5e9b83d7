// The HistFactory lane passes with each instruction set: element-wise passes give the same
// bits with every set, the channel pass matches the sample-by-sample kernels, and the normsys
// polynomials match the scalar formula.
#include "inference/histfactory/kernels.hpp"

#include <gtest/gtest.h>

#include "compute/isa_guard.hpp"
#include "compute/uniform_fill.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace simd = tl_compute::simd;
namespace kernels = tl_translate::pyhf::model::kernels;
using lane_test::isa_name;
using lane_test::IsaGuard;
using lane_test::kIsas;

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
      const kernels::DeltaTerm terms[] = {{a0, two ? simd::Slice(b0) : simd::Slice(), 0.7, -0.3},
                                          {a1, two ? simd::Slice(b1) : simd::Slice(), -1.1, 0.45}};
      std::vector<std::vector<double>> results;
      for (simd::LaneIsa isa : kIsas) {
        IsaGuard guard(isa);
        if (!guard.ok()) continue;
        std::vector<double> out = start, bd(n), floored = start, delta = start;
        ASSERT_TRUE(kernels::accumulate_sample_yields(out, base, {}, terms, gamma, 1.3, bd).has_value());
        ASSERT_TRUE(kernels::accumulate_sample_yields_floor(floored, base, {}, terms, {}, -0.9, 1.0, true).has_value());
        ASSERT_TRUE(kernels::accumulate_delta_terms(delta, terms, false).has_value());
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
      std::vector<kernels::DeltaTerm> mixed;
      for (int t = 0; t < 6; ++t) {
        mixed.push_back({slice(), t % 3 == 1 ? simd::Slice() : slice(), 0.3 * t - 0.7, 0.2 + t});
      }
      const std::vector<kernels::DeltaTerm> two{{slice(), slice(), -0.4, 1.5}, {slice(), slice(), 0.9, -0.25}};
      std::vector<std::vector<double>> bd(3, std::vector<double>(n));
      for (bool finish : {false, true}) {
        for (bool keep : {true, false}) {
          if (!finish && !keep) continue;
          const kernels::SampleTerms samples[] = {
              {b0, {}, 1.25, {}, finish ? std::span<double>() : std::span<double>(bd[0])},
              {b1, g, 0.8, mixed, finish ? std::span<double>() : std::span<double>(bd[1])},
              {b2, g, -1.5, two, finish ? std::span<double>() : std::span<double>(bd[2])}};
          std::vector<double> got(n, 0.0), want(n, 0.0), delta(n, 0.0), scratch(n + 3, 0.0);
          std::vector<std::vector<double>> want_bd(3, std::vector<double>(n));
          bool want_ok = true;
          for (std::size_t s = 0; s < 3; ++s) {
            std::span<const kernels::DeltaTerm> terms = samples[s].terms;
            bool have = false;
            while (terms.size() > kernels::kMaxFusedTerms ||
                   (!terms.empty() && std::any_of(terms.begin(), terms.end(), [&](const kernels::DeltaTerm& t) {
                     return t.b.empty() != terms[0].b.empty();
                   }))) {
              std::size_t k = 1;
              while (k < std::min(terms.size(), kernels::kMaxFusedTerms) && terms[k].b.empty() == terms[0].b.empty())
                ++k;
              ASSERT_TRUE(kernels::accumulate_delta_terms(delta, terms.first(k), !have).has_value());
              have = true;
              terms = terms.subspan(k);
            }
            const simd::Slice d = have ? simd::Slice(delta) : simd::Slice();
            if (finish && s == 2) {
              want_ok = kernels::accumulate_sample_yields_floor(want, samples[s].base, d, terms, samples[s].gamma,
                                                                samples[s].scale, 1.0, keep)
                            .value();
            } else {
              const std::span<double> keep_bd = finish ? std::span<double>() : std::span<double>(want_bd[s]);
              ASSERT_TRUE(kernels::accumulate_sample_yields(want, samples[s].base, d, terms, samples[s].gamma,
                                                            samples[s].scale, keep_bd)
                              .has_value());
            }
          }
          const auto ok = kernels::channel_yields(got, samples, scratch, finish, 1.0, keep);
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
  const kernels::SampleTerms bad_mean[] = {{base, {}, 1.0, {}, {}}};
  EXPECT_FALSE(kernels::channel_yields(out, bad_mean, delta, true, 1e-10, true).value());
  // Every length is checked before any work; keeping base + delta conflicts with finishing.
  const kernels::SampleTerms short_sample[] = {{short_base, {}, 1.0, {}, {}}};
  std::vector<double> untouched(3, 5.0);
  auto r = kernels::channel_yields(untouched, short_sample, delta, false, 1e-10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  EXPECT_EQ(untouched, std::vector<double>(3, 5.0));
  const kernels::DeltaTerm short_term[] = {{short_base, {}, 1.0, 0.0}};
  const kernels::SampleTerms with_short_term[] = {{base, {}, 1.0, short_term, {}}};
  EXPECT_FALSE(kernels::channel_yields(out, with_short_term, delta, false, 1e-10, true).has_value());
  std::vector<double> small_delta(2);
  EXPECT_FALSE(kernels::channel_yields(out, bad_mean, small_delta, false, 1e-10, true).has_value());
  const kernels::SampleTerms keeping[] = {{base, {}, 1.0, {}, bd}};
  r = kernels::channel_yields(out, keeping, delta, true, 1e-10, true);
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
      ASSERT_TRUE(kernels::normsys_polys(alpha, coeffs, out).has_value());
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
      ASSERT_TRUE(kernels::normsys_polys(in_place, coeffs, in_place).has_value());
      EXPECT_EQ(in_place, out);
    }
  }
  std::vector<double> a(5), short_coeffs(24), out(5), wrong_out(4);
  EXPECT_FALSE(kernels::normsys_polys(a, short_coeffs, out).has_value());  // two blocks need 48
  EXPECT_FALSE(kernels::normsys_polys(a, std::vector<double>(48), wrong_out).has_value());
}
