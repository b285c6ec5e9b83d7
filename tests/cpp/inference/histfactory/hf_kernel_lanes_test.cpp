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

// Runs three kernels under each set that can be selected, joins their outputs into one vector per
// set, and compares later vectors with the first. With a single set available the comparison loop
// has nothing to do and the test passes.
TEST(LaneIsa, ElementWisePassesGiveTheSameBitsWithEverySet) {
  // The fused sample passes (which the exact "parity" likelihood uses) may not change a bit
  // with the width of the lanes: every length, with and without the per-bin factor and the
  // floor, terms with one and two slices.
  std::mt19937_64 gen(13);
  // The draws advance the shared generator, so adding or reordering calls changes the data that
  // follows.
  auto fill = [&](std::size_t n) { return uniform_fill(gen, n); };
  // Lengths from 0 to 13 cover the empty case and every remainder modulo 4, so both full vectors
  // and leftover bins are exercised.
  for (std::size_t n = 0; n <= 13; ++n) {
    const auto base = fill(n), gamma = fill(n), a0 = fill(n), b0 = fill(n), a1 = fill(n), b1 = fill(n);
    const auto start = fill(n);
    for (bool two : {false, true}) {
      // Both terms have a second slice or neither has, because a fused pass refuses a list that
      // mixes the two forms.
      const kernels::DeltaTerm terms[] = {{a0, two ? simd::Slice(b0) : simd::Slice(), 0.7, -0.3},
                                          {a1, two ? simd::Slice(b1) : simd::Slice(), -1.1, 0.45}};
      std::vector<std::vector<double>> results;
      for (simd::LaneIsa isa : kIsas) {
        IsaGuard guard(isa);
        // A skipped set adds no entry, so an index into results need not match the index into
        // kIsas.
        if (!guard.ok()) continue;
        // The kernels add to what their destination holds, so out, floored and delta begin as
        // fresh copies of start for each set.
        std::vector<double> out = start, bd(n), floored = start, delta = start;
        ASSERT_TRUE(kernels::accumulate_sample_yields(out, base, {}, terms, gamma, 1.3, bd).has_value());
        // The result carries a bool besides its error state. has_value() asks just whether the
        // input was accepted.
        ASSERT_TRUE(kernels::accumulate_sample_yields_floor(floored, base, {}, terms, {}, -0.9, 1.0, true).has_value());
        // Passing false adds the terms to the contents of delta; true would start the delta
        // afresh.
        ASSERT_TRUE(kernels::accumulate_delta_terms(delta, terms, false).has_value());
        // The outputs are joined in the order yields, base + delta, floored yields, delta, with n
        // entries each. A failure at i = 12 with n = 5 is therefore bin 2 of the floored yields,
        // since 12 / 5 = 2 and 12 % 5 = 2.
        std::vector<double> all = out;
        all.insert(all.end(), bd.begin(), bd.end());
        all.insert(all.end(), floored.begin(), floored.end());
        all.insert(all.end(), delta.begin(), delta.end());
        results.push_back(all);
      }
      for (std::size_t r = 1; r < results.size(); ++r) {
        ASSERT_EQ(results[r].size(), results[0].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) {
          // Comparing bit patterns tells -0.0 from 0.0 and lets identical NaNs match, neither of
          // which == on doubles does.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(results[r][i]), std::bit_cast<std::uint64_t>(results[0][i]))
              << n << " " << two << " " << i;
        }
      }
    }
  }
}

// The reference in want is built by the loop over samples below, and got comes from one
// channel_yields call on the same inputs. Both start from zero.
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
      // Stores a new random vector in data and returns a slice of it, so data has to live as long
      // as the terms and samples built from it.
      auto slice = [&]() -> simd::Slice {
        data.push_back(fill(n));
        return data.back();
      };
      // 18 slices are drawn in all: 4 named ones, 10 for mixed and 4 for two. The reserved 64
      // places mean data does not reallocate while slices are handed out.
      data.reserve(64);
      const simd::Slice b0 = slice(), b1 = slice(), b2 = slice(), g = slice();
      std::vector<kernels::DeltaTerm> mixed;
      for (int t = 0; t < 6; ++t) {
        // Terms 1 and 4 have no second slice, so the forms run two, one, two, two, one, two. This
        // breaks the list into the groups {0}, {1}, {2, 3}, {4}, {5}.
        mixed.push_back({slice(), t % 3 == 1 ? simd::Slice() : slice(), 0.3 * t - 0.7, 0.2 + t});
      }
      const std::vector<kernels::DeltaTerm> two{{slice(), slice(), -0.4, 1.5}, {slice(), slice(), 0.9, -0.25}};
      std::vector<std::vector<double>> bd(3, std::vector<double>(n));
      for (bool finish : {false, true}) {
        for (bool keep : {true, false}) {
          // The reference uses keep just in its flooring call, so finish = false with keep = false
          // would repeat a case.
          if (!finish && !keep) continue;
          // The fields are base, gamma, scale, terms and the place for base + delta. That last
          // span is empty when finishing, because channel_yields refuses to keep base + delta
          // then.
          const kernels::SampleTerms samples[] = {
              {b0, {}, 1.25, {}, finish ? std::span<double>() : std::span<double>(bd[0])},
              {b1, g, 0.8, mixed, finish ? std::span<double>() : std::span<double>(bd[1])},
              {b2, g, -1.5, two, finish ? std::span<double>() : std::span<double>(bd[2])}};
          // scratch is three longer than the channel, which shows that a longer buffer is
          // accepted; a shorter one is refused.
          std::vector<double> got(n, 0.0), want(n, 0.0), delta(n, 0.0), scratch(n + 3, 0.0);
          std::vector<std::vector<double>> want_bd(3, std::vector<double>(n));
          // Stays true unless the flooring pass below sets it, so a channel pass that does not
          // finish must also return true.
          bool want_ok = true;
          for (std::size_t s = 0; s < 3; ++s) {
            std::span<const kernels::DeltaTerm> terms = samples[s].terms;
            bool have = false;
            // Splits off delta passes until the remaining terms share one form and fit in one
            // pass. For mixed that takes four passes, {0}, {1}, {2, 3} and {4}, and leaves term 5
            // to be fused with the yields. The list two never enters the loop.
            while (terms.size() > kernels::kMaxFusedTerms ||
                   (!terms.empty() && std::any_of(terms.begin(), terms.end(), [&](const kernels::DeltaTerm& t) {
                     return t.b.empty() != terms[0].b.empty();
                   }))) {
              std::size_t k = 1;
              // k grows to the longest leading run of one form, capped at kMaxFusedTerms. It
              // starts at 1, so each round consumes at least one term and the loop ends.
              while (k < std::min(terms.size(), kernels::kMaxFusedTerms) && terms[k].b.empty() == terms[0].b.empty())
                ++k;
              // The first pass of a sample gets true and overwrites what the previous sample left
              // in delta; later passes get false and add to it.
              ASSERT_TRUE(kernels::accumulate_delta_terms(delta, terms.first(k), !have).has_value());
              have = true;
              terms = terms.subspan(k);
            }
            // An empty slice stands for no delta, so a sample whose terms all fit in the fused
            // pass never reads the stale contents of delta.
            const simd::Slice d = have ? simd::Slice(delta) : simd::Slice();
            // The floor applies to the summed means, so it may run just once, with the last
            // sample, after the other two have been added.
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
          // When finishing, the spans handed to the kernel were empty and bd was not filled, so
          // there is nothing to compare.
          if (!finish) {
            for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(bd[s], want_bd[s]) << s;
          }
        }
      }
    }
  }
}

// Separates two outcomes: a non-finite mean is a successful call that returns false, while wrong
// lengths or conflicting options give an error.
TEST(ChannelYields, ReportsNonFiniteMeansAndRefusesBadInput) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> base{1.0, inf, 2.0}, out(3, 0.0), delta(3, 0.0), bd(3), short_base(2, 1.0);
  const kernels::SampleTerms bad_mean[] = {{base, {}, 1.0, {}, {}}};
  // value() takes the bool out of a successful result. The infinity in bin 1 makes it false.
  EXPECT_FALSE(kernels::channel_yields(out, bad_mean, delta, true, 1e-10, true).value());
  // Every length is checked before any work; keeping base + delta conflicts with finishing.
  const kernels::SampleTerms short_sample[] = {{short_base, {}, 1.0, {}, {}}};
  // The value 5.0 differs from anything a partial pass would leave by adding base values of 1.0,
  // so it shows that the refused call wrote nothing.
  std::vector<double> untouched(3, 5.0);
  auto r = kernels::channel_yields(untouched, short_sample, delta, false, 1e-10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("slice length mismatch"), std::string::npos);
  EXPECT_EQ(untouched, std::vector<double>(3, 5.0));
  // The base has the right three bins here and just the term's slice is short, so the check has to
  // reach into the terms.
  const kernels::DeltaTerm short_term[] = {{short_base, {}, 1.0, 0.0}};
  const kernels::SampleTerms with_short_term[] = {{base, {}, 1.0, short_term, {}}};
  EXPECT_FALSE(kernels::channel_yields(out, with_short_term, delta, false, 1e-10, true).has_value());
  std::vector<double> small_delta(2);
  // bad_mean has no terms and needs no delta, yet a scratch buffer of 2 for 3 bins is still
  // refused.
  EXPECT_FALSE(kernels::channel_yields(out, bad_mean, small_delta, false, 1e-10, true).has_value());
  // bd has the right length, so the refusal can come just from asking to keep base + delta while
  // finishing. The message check confirms which rule fired.
  const kernels::SampleTerms keeping[] = {{base, {}, 1.0, {}, bd}};
  r = kernels::channel_yields(out, keeping, delta, true, 1e-10, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("cannot be kept"), std::string::npos);
}

// Checks 1 + c0 * a + c1 * a^2 + ... + c5 * a^6 for n values of a, with the coefficients stored in
// blocks of four lanes.
TEST(NormsysPolys, MatchTheScalarPolynomialBitForBit) {
  std::mt19937_64 gen(29);
  std::uniform_real_distribution<double> u(-0.99, 0.99), c(-0.5, 0.5);
  for (simd::LaneIsa isa : kIsas) {
    IsaGuard guard(isa);
    if (!guard.ok()) continue;
    SCOPED_TRACE(isa_name(isa));
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u}) {
      // A block holds 6 coefficients for 4 lanes, 24 doubles, and a partial block is padded with
      // zeros. For n = 5, (5 + 3) / 4 = 2 blocks give 48 entries.
      std::vector<double> alpha(n), coeffs(24 * ((n + 3) / 4), 0.0), out(n);
      std::vector<std::array<double, 6>> cs(n);
      for (std::size_t i = 0; i < n; ++i) {
        alpha[i] = u(gen);
        // Within a block the four lanes of one coefficient lie side by side. Element i = 5 with k
        // = 2 goes to 24 * 1 + 4 * 2 + 1 = 33. The chained assignment puts the same draw into cs
        // for the scalar reference.
        for (int k = 0; k < 6; ++k) coeffs[24 * (i / 4) + 4 * k + i % 4] = cs[i][k] = c(gen);
      }
      ASSERT_TRUE(kernels::normsys_polys(alpha, coeffs, out).has_value());
      for (std::size_t i = 0; i < n; ++i) {
        // p is the running power and the terms are added from the lowest power up. Another order,
        // such as Horner's, could round differently and break the bit comparison.
        double p = alpha[i], v = 1.0;
        for (int k = 0; k < 6; ++k) {
          v += cs[i][k] * p;
          p *= alpha[i];
        }
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(v)) << n << " " << i;
      }
      // In place.
      std::vector<double> in_place = alpha;
      // Input and output are the same buffer, so the kernel must read a block of alphas before it
      // writes that block's results.
      ASSERT_TRUE(kernels::normsys_polys(in_place, coeffs, in_place).has_value());
      EXPECT_EQ(in_place, out);
    }
  }
  std::vector<double> a(5), short_coeffs(24), out(5), wrong_out(4);
  EXPECT_FALSE(kernels::normsys_polys(a, short_coeffs, out).has_value());  // two blocks need 48
  // The coefficients have the right 48 entries here, so the refusal comes from the output, which
  // has 4 places for 5 alphas.
  EXPECT_FALSE(kernels::normsys_polys(a, std::vector<double>(48), wrong_out).has_value());
}

namespace {

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Templates around a nominal, with a few entries that overflow their differences and a
// negative zero among the adjoints.
struct Templates {
  // Equal in length. Apart from the special bins set in templates(), nom lies between 1 and 31,
  // with hi at most 20% above it and lo at most 20% below.
  std::vector<double> nom, hi, lo;
};
Templates templates(std::mt19937_64& gen, std::size_t n) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Templates t{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    t.nom[i] = 1.0 + 30.0 * u(gen);
    t.hi[i] = t.nom[i] * (1.0 + 0.2 * u(gen));
    t.lo[i] = t.nom[i] * (1.0 - 0.2 * u(gen));
  }
  // Bins 1 and 3 are overwritten, so shorter templates stay ordinary; of the lengths used below,
  // 5, 8 and 13 get the special bins.
  if (n > 3) {
    // hi + lo still cancels to 0 in this bin, so mid stays finite at -nom while hi - lo is
    // infinite.
    t.hi[1] = 1.7e308, t.lo[1] = -1.7e308;  // hi - lo and up + down overflow
    t.nom[3] = t.hi[3] = t.lo[3] = 0.0;
  }
  return t;
}

}  // namespace

TEST(ShiftedHistosys, SameBitsAsTheFormulasOnTheTemplates) {
  // The general path's histosys read their template differences, computed once as the
  // formulas compute them; the deltas must equal the per-bin kernels' and the adjoint terms
  // dbd * (d delta / d alpha) the per-bin slopes', with every lane set, on both sides of +-1,
  // at alpha = -0, with overflowing differences and with zero adjoints (which pass nothing on
  // even where the slope is infinite).
  using kernels::ShiftForm;
  std::mt19937_64 gen(29);
  for (std::size_t n : {0u, 1u, 2u, 5u, 8u, 13u}) {
    const Templates t = templates(gen, n);
    std::vector<double> up(n), down(n), sum(n), diff(n), hl(n), mid(n), dy(n), fac(n), dbd(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      up[i] = t.hi[i] - t.nom[i];
      down[i] = t.nom[i] - t.lo[i];
      // Mathematically equal to hi - lo, but rounded through up and down. The code4p formula uses
      // this form and code2 uses hl, so one cannot stand in for the other in a bit comparison.
      sum[i] = up[i] + down[i];
      diff[i] = up[i] - down[i];
      hl[i] = t.hi[i] - t.lo[i];
      mid[i] = (t.hi[i] + t.lo[i]) * 0.5 - t.nom[i];
      // Bin 1, whose template differences overflow, gets a zero adjoint, so the infinite slope
      // there meets a zero. Bin 2 gets a negative zero.
      dy[i] = i % 4 == 1 ? 0.0 : i % 4 == 2 ? -0.0 : u(gen);
      // At bin 4 the factor is zero while dy is a random draw, so the product dbd can vanish
      // through either of its inputs.
      fac[i] = i % 5 == 4 ? 0.0 : 0.5 + u(gen);
      dbd[i] = dy[i] * fac[i];  // as simd::product gives it
    }
    const std::vector<double> start = uniform_fill(gen, n);
    for (double alpha : {-2.5, -1.0, -0.4, -0.0, 0.0, 0.3, 1.0, 1.7}) {
      for (simd::LaneIsa isa : kIsas) {
        IsaGuard guard(isa);
        if (!guard.ok()) continue;
        SCOPED_TRACE(std::string(isa_name(isa)) + " n=" + std::to_string(n) + " alpha=" + std::to_string(alpha));
        // code2, code4p (inside or beyond +-1) and code0 deltas.
        std::vector<double> want = start, got = start;
        ASSERT_TRUE(kernels::histosys_code2_delta_accumulate(want, t.lo, t.nom, t.hi, alpha).has_value());
        // w weights the mid slice in the delta, and dw weights it in the slope checked further
        // down.
        const auto c2 = kernels::histosys_code2_weight(alpha);
        ASSERT_TRUE(kernels::shifted_delta_accumulate(got, ShiftForm::Code2, hl, mid, alpha, c2.w).has_value());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "code2 " << i;
        // Exactly +1 and -1 count as inside and take the polynomial form.
        const bool inside = !(alpha > 1.0 || alpha < -1.0);
        want = start, got = start;
        ASSERT_TRUE(kernels::histosys_code4p_delta_accumulate(want, t.lo, t.nom, t.hi, alpha).has_value());
        const auto p = kernels::histosys_code4p_poly(alpha);
        // Beyond +-1 the delta is alpha times one difference: up for alpha = 1.7, down for -2.5.
        // The linear form has no second slice and gets a weight of 0.
        ASSERT_TRUE((inside ? kernels::shifted_delta_accumulate(got, ShiftForm::Poly, sum, diff, alpha, p.w)
                            : kernels::shifted_delta_accumulate(got, ShiftForm::Linear, alpha >= 0.0 ? up : down, {},
                                                                alpha, 0.0))
                        .has_value());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "code4p " << i;
        want = start, got = start;
        ASSERT_TRUE(kernels::histosys_code0_delta_accumulate(want, t.lo, t.nom, t.hi, alpha).has_value());
        // code0 is linear for all alphas. -0.0 >= 0.0 is true, so alpha = -0 takes up just as +0
        // does.
        ASSERT_TRUE(kernels::shifted_delta_accumulate(got, ShiftForm::Linear, alpha >= 0.0 ? up : down, {}, alpha, 0.0)
                        .has_value());
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bits_of(got[i]), bits_of(want[i])) << "code0 " << i;

        // Adjoint terms against the per-bin slopes written out.
        std::vector<double> row(n);
        ASSERT_TRUE(kernels::shifted_slope_row(row, ShiftForm::Code2, dy, fac, hl, mid, c2.dw).has_value());
        for (std::size_t i = 0; i < n; ++i) {
          const double s = (t.hi[i] - t.lo[i]) * 0.5 + c2.dw * ((t.hi[i] + t.lo[i]) * 0.5 - t.nom[i]);
          // A dbd of either zero must give +0.0. Multiplying instead would give NaN in the
          // overflowing bin, where s is infinite, and could give -0.0 elsewhere.
          EXPECT_EQ(bits_of(row[i]), bits_of(dbd[i] == 0.0 ? 0.0 : dbd[i] * s)) << "code2 slope " << i;
        }
        // Checked for alphas beyond +-1 too, since the row depends on alpha just through dw.
        ASSERT_TRUE(kernels::shifted_slope_row(row, ShiftForm::Poly, dy, fac, sum, diff, p.dw).has_value());
        for (std::size_t i = 0; i < n; ++i) {
          const double s = (up[i] + down[i]) * 0.5 + p.dw * ((up[i] - down[i]) * 0.0625);
          EXPECT_EQ(bits_of(row[i]), bits_of(dbd[i] == 0.0 ? 0.0 : dbd[i] * s)) << "code4p slope " << i;
        }
        // With the linear form the slope is the difference itself, so neither a second slice nor a
        // weight is needed.
        ASSERT_TRUE(kernels::shifted_slope_row(row, ShiftForm::Linear, dy, fac, down, {}, 0.0).has_value());
        for (std::size_t i = 0; i < n; ++i) {
          EXPECT_EQ(bits_of(row[i]), bits_of(dbd[i] == 0.0 ? 0.0 : dbd[i] * down[i])) << "linear slope " << i;
        }
      }
    }
  }
  std::vector<double> d(3), row(3);
  const std::vector<double> a(3), b2(2), a4(4);
  // The four refusals below each have one slice of the wrong length: the second difference, the
  // first difference, dy, then fac.
  EXPECT_FALSE(kernels::shifted_delta_accumulate(d, ShiftForm::Poly, a, b2, 0.5, 0.1).has_value());
  EXPECT_FALSE(kernels::shifted_delta_accumulate(d, ShiftForm::Linear, a4, {}, 0.5, 0.0).has_value());
  EXPECT_FALSE(kernels::shifted_slope_row(row, ShiftForm::Code2, a4, a, a, a, 0.1).has_value());
  EXPECT_FALSE(kernels::shifted_slope_row(row, ShiftForm::Code2, a, a4, a, a, 0.1).has_value());
}

TEST(SampleYieldsKeep, SameBitsAsTheYieldKernelsAndCopies) {
  // One pass for the yields, base + delta and the factors: the values of
  // simd::accumulate_yields_gamma (gammas covering some or all bins) or of
  // simd::accumulate_yields with a uniform scale, with every lane set.
  std::mt19937_64 gen(31);
  for (std::size_t n : {0u, 1u, 4u, 7u, 12u}) {
    const auto base = uniform_fill(gen, n), delta = uniform_fill(gen, n), start = uniform_fill(gen, n);
    const auto gamma_all = uniform_fill(gen, n);
    for (std::size_t k : {std::size_t{0}, n / 2, n}) {
      // gamma covers the first k bins; the bins after it keep the plain scale. For n = 7 the
      // middle choice is k = 3.
      const std::vector<double> gamma(gamma_all.begin(), gamma_all.begin() + static_cast<std::ptrdiff_t>(k));
      for (bool with_delta : {false, true}) {
        const simd::Slice dl = with_delta ? simd::Slice(delta) : simd::Slice();
        std::vector<double> want = start;
        // An empty gamma with n > 0 means a uniform scale, which accumulate_yields computes. With
        // n = 0 the gamma kernel can take the empty slice, as it matches the length.
        if (k > 0 || n == 0) {
          ASSERT_TRUE(simd::accumulate_yields_gamma(want, base, dl, gamma, -1.3).has_value());
        } else {
          ASSERT_TRUE(simd::accumulate_yields(want, base, dl, {}, -1.3).has_value());
        }
        for (simd::LaneIsa isa : kIsas) {
          IsaGuard guard(isa);
          if (!guard.ok()) continue;
          std::vector<double> out = start, bd(n), fac(n);
          ASSERT_TRUE(kernels::sample_yields_keep(out, base, dl, gamma, -1.3, bd, fac).has_value());
          for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(bits_of(out[i]), bits_of(want[i])) << isa_name(isa) << " " << n << " " << k << " " << i;
            EXPECT_EQ(bits_of(bd[i]), bits_of(with_delta ? base[i] + delta[i] : base[i]));
            // With n = 7 and k = 3, bins 0 to 2 hold -1.3 * gamma[i] and bins 3 to 6 hold -1.3.
            EXPECT_EQ(bits_of(fac[i]), bits_of(i < k ? -1.3 * gamma[i] : -1.3));
          }
        }
      }
    }
  }
  std::vector<double> out(3), bd(2), fac(3);
  const std::vector<double> base(3);
  // bd has 2 places for 3 bins.
  EXPECT_FALSE(kernels::sample_yields_keep(out, base, {}, {}, 1.0, bd, fac).has_value());
}

TEST(LaneIsa, ReversePassGivesTheSameBitsWithEverySet) {
  // The four-lane sets keep two terms' two-lane sums in one vector: every dot, the uniform
  // factor's adjoint and the gamma gradients must come out as the two-lane pass gives them,
  // for every number of terms, both forms, odd and even lengths.
  std::mt19937_64 gen(37);
  for (std::size_t n : {0u, 1u, 2u, 7u, 10u}) {
    const auto dy = uniform_fill(gen, n), bd = uniform_fill(gen, n), gamma = uniform_fill(gen, n);
    const auto start = uniform_fill(gen, n);
    std::vector<std::vector<double>> a, b;
    for (int h = 0; h < 4; ++h) {
      a.push_back(uniform_fill(gen, n));
      b.push_back(uniform_fill(gen, n));
    }
    for (std::size_t h = 0; h <= 4; ++h) {
      for (bool two : {false, true}) {
        std::vector<kernels::DeltaTerm> terms;
        // The coefficients are zero because the reverse pass gives dots with the slices
        // themselves, not scaled by ca or cb.
        for (std::size_t k = 0; k < h; ++k) terms.push_back({a[k], two ? simd::Slice(b[k]) : simd::Slice(), 0.0, 0.0});
        for (int variant = 0; variant < 4; ++variant) {
          // Bit 0 of variant selects base + delta and bit 1 selects gamma. Just variant 3 has
          // both, and then the gamma gradients are requested as well.
          const bool with_bd = variant & 1, with_gamma = variant & 2;
          std::vector<std::vector<double>> results;
          for (simd::LaneIsa isa : kIsas) {
            IsaGuard guard(isa);
            if (!guard.ok()) continue;
            // dots has room for two results for each of four terms. Entries past 2 * h belong to
            // no term and are left out of the comparison.
            std::vector<double> grad = start, dots(8, -1.0);
            const auto w = kernels::sample_yields_reverse(
                dy, with_bd ? simd::Slice(bd) : simd::Slice(), with_gamma ? simd::Slice(gamma) : simd::Slice(), 1.7,
                with_bd && with_gamma ? std::span<double>(grad) : std::span<double>(), terms, dots);
            ASSERT_TRUE(w.has_value());
            // Index 0 is the uniform factor's adjoint, 1 to 2 * h are the dots, and the gradients
            // follow. Without a gradient request, grad still equals start for every set.
            std::vector<double> all = {*w};
            all.insert(all.end(), dots.begin(), dots.begin() + static_cast<std::ptrdiff_t>(2 * h));
            all.insert(all.end(), grad.begin(), grad.end());
            results.push_back(all);
          }
          for (std::size_t r = 1; r < results.size(); ++r) {
            for (std::size_t i = 0; i < results[0].size(); ++i) {
              EXPECT_EQ(bits_of(results[r][i]), bits_of(results[0][i]))
                  << n << " " << h << " " << two << " " << variant << " " << i;
            }
          }
        }
      }
    }
  }
}
