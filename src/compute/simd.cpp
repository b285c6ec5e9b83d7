/*
 * Sums Poisson negative log-likelihood terms over bins and runs the element-wise passes around
 * them: accumulating, scaling, clamping and differentiating expected yields. Kernels that take
 * several slices check the lengths first and return an error before writing anything. Most of the
 * code uses fixed two-lane vectors, with a scalar loop for the leftover bins. The fastlog sums and
 * log_lanes instead pick portable or AVX2 code on each call from g_isa, which is set from the
 * processor at load and can be changed through set_lane_isa.
 */
#include "compute/simd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "compute/lanes.hpp"

namespace tl_compute::simd {

using namespace lanes;

namespace lanes {

// Called with a = 3 and n = 4 for kernel "dot", the text reads "dot: slice length mismatch:
// expected 4, got 3". Being cold and out of line, the string building stays out of the kernels
// that inline check_same.
tl_core::Status length_error(const char* kernel, std::size_t n, std::size_t a) {
  return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                   ", got " + std::to_string(a));
}

}  // namespace lanes

namespace {

// Compensated summation: c holds how much the rounded sum s exceeds the exact one, so s - c is the
// better estimate. From s = 1e16, adding 1 leaves s unchanged and sets c = -1; adding 1 again
// gives y = 2, which moves s to 1e16 + 2 and returns c to 0.
struct Kahan {
  double s = 0.0;
  double c = 0.0;
  void add(double t) {
    const double y = t - c;
    const double next = s + y;
    // In exact arithmetic this is zero, so the grouping must stay: reassociating it, as fast-math
    // options permit, would remove the compensation.
    c = (next - s) - y;
    s = next;
  }
};

// One bin's contribution; a zero mask m removes the logarithm part but keeps nu. For nu = 2, k =
// 3, lf = ln 6 and m = 1 it is 2 + 1.792 - 2.079 = 1.712. The logarithm is taken even where m is
// 0, so nu must be positive there too: nu = 0 would give 0 times a non-finite value, which is NaN.
inline double term_dense(double nu, double k, double lf, double m) { return nu + m * (lf - k * std::log(nu)); }

// Sparse term: the logarithm only where the mask is non-zero.
inline double term_sparse(double nu, double k, double lf, double m) {
  // A masked bin with nu = 0 therefore adds 0 here, where the dense form would produce NaN.
  return m != 0.0 ? nu + m * (lf - k * std::log(nu)) : nu;
}

// Bins per logarithm pass: the logarithms of a chunk are taken first in a plain loop
// (nothing live across the calls), then the lanes combine them two bins per vector.
constexpr std::size_t kLogChunk = 64;

// Terms of bins i and i + 1 from their logarithms L (the same operations as term_dense;
// the sparse form keeps nu alone where the mask is 0, as term_sparse does).
template <bool Sparse>
inline V2 pair_terms(const double* e, const double* k, const double* lf, const double* m, const double* L,
                     std::size_t i, std::size_t li) {
  // i counts bins in the whole slices, while li counts from the start of the current chunk,
  // because L holds one chunk's logarithms.
  const V2 nu = load(e + i);
  const V2 mv = load(m + i);
  const V2 full = nu + mv * (load(lf + i) - load(k + i) * load(L + li));
  if constexpr (Sparse) {
    // The choice is made per lane after both values are computed. Multiplying by a zero mask would
    // not be enough if lf or k were infinite or NaN, since the product would then be NaN.
    return mv != splat(0.0) ? full : nu;
  } else {
    return full;
  }
}

// Adds the terms of one chunk of full blocks (bins start .. start + len, logarithms in L) to
// the lane sums; compensated with the Kahan pairs c when asked. A function of its own so that
// the sums stay in registers through the chunk.
template <bool Sparse, bool Compensated>
[[gnu::noinline]] void add_chunk(const double* ep, const double* kp, const double* lp, const double* mp,
                                 const double* L, std::size_t start, std::size_t len, V2 s[2], V2 c[2]) {
  V2 s01 = s[0], s23 = s[1], c01 = c[0], c23 = c[1];
  // Each step consumes four bins, so len must be a multiple of 4. block_lanes guarantees it: both
  // nb and kLogChunk are multiples of 4, and so is what remains after each chunk.
  for (std::size_t j = 0; j < len; j += 4) {
    const V2 t01 = pair_terms<Sparse>(ep, kp, lp, mp, L, start + j, j);
    const V2 t23 = pair_terms<Sparse>(ep, kp, lp, mp, L, start + j + 2, j + 2);
    if constexpr (Compensated) {
      // This is Kahan::add on two lanes at a time; each lane keeps its own compensation, and the
      // lanes never mix until lanes_kahan folds them.
      const V2 y01 = t01 - c01, y23 = t23 - c23;
      const V2 n01 = s01 + y01, n23 = s23 + y23;
      c01 = (n01 - s01) - y01;
      c23 = (n23 - s23) - y23;
      s01 = n01;
      s23 = n23;
    } else {
      s01 += t01;
      s23 += t23;
    }
  }
  // The sums go back to the caller so that the next chunk continues from them. Without
  // compensation, c is returned unchanged.
  s[0] = s01, s[1] = s23, c[0] = c01, c[1] = c23;
}

// Lane l (bin index mod 4) of the full blocks: (s0, s1) and (s2, s3) as two vectors, each
// lane adding its own bins in order; Kahan pairs when compensated. In the sparse form the
// logarithm is taken only where the mask is non-zero (an all-zero block takes none).
template <bool Sparse, bool Compensated>
void block_lanes(Slice e, Slice k, Slice lf, Slice m, double s[4], double c[4]) {
  // Rounds down to whole blocks of four. With 70 bins nb is 68, handled as chunks of 64 and 4, and
  // bins 68 and 69 are left to the caller's tail loop.
  const std::size_t nb = e.size() / 4 * 4;
  const double *ep = e.data(), *kp = k.data(), *lp = lf.data(), *mp = m.data();
  V2 sv[2] = {splat(0.0), splat(0.0)}, cv[2] = {splat(0.0), splat(0.0)};
  double L[kLogChunk];
  for (std::size_t start = 0; start < nb; start += kLogChunk) {
    const std::size_t len = nb - start < kLogChunk ? nb - start : kLogChunk;
    for (std::size_t j = 0; j < len; ++j) {
      if constexpr (Sparse) {
        // The 0.0 is a placeholder that keeps L fully initialised; pair_terms discards the result
        // computed from it and takes nu for that lane.
        L[j] = mp[start + j] != 0.0 ? std::log(ep[start + j]) : 0.0;
      } else {
        L[j] = std::log(ep[start + j]);
      }
    }
    add_chunk<Sparse, Compensated>(ep, kp, lp, mp, L, start, len, sv, cv);
  }
  s[0] = sv[0][0], s[1] = sv[0][1], s[2] = sv[1][0], s[3] = sv[1][1];
  c[0] = cv[0][0], c[1] = cv[0][1], c[2] = cv[1][0], c[3] = cv[1][1];
}

// Adds the four lane sums in a fixed pairing, then the up to three leftover bins in order.
// Regrouping these additions can change the last bits of the result. Below four bins the lane sums
// are all 0 and the tail does the whole job.
template <bool Sparse>
double lanes_plain(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  double s[4], c[4];
  block_lanes<Sparse, false>(e, k, lf, m, s, c);
  double total = (s[0] + s[1]) + (s[2] + s[3]);
  for (std::size_t i = n / 4 * 4; i < n; ++i) {
    total += Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]);
  }
  return total;
}

// Compensated counterpart of lanes_plain, carrying the correction through the lanes, the fold of
// the four lanes and the tail loop.
template <bool Sparse>
double lanes_kahan(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  double s[4], c[4];
  block_lanes<Sparse, true>(e, k, lf, m, s, c);
  Kahan fold;
  for (int l = 0; l < 4; ++l) {
    // A lane's corrected sum is s[l] - c[l], hence the minus sign. Both parts enter as separate
    // terms, since subtracting them first would round the small correction away again.
    fold.add(-c[l]);
    fold.add(s[l]);
  }
  // The leftover bins extend the folded sum one at a time, with a new compensation starting at
  // zero.
  Kahan tail{fold.s, 0.0};
  for (std::size_t i = n / 4 * 4; i < n; ++i) {
    tail.add(Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]));
  }
  return tail.s;
}

}  // namespace

// The logarithms are scalar std::log calls; only the arithmetic that combines them runs in vector
// lanes. Empty slices give 0.
tl_core::Result<double> poisson_nll_simd(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<false>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_simd_kahan(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_kahan", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_kahan<false>(expected, observed, ln_factorial, obs_mask);
}

// Suits data where many mask entries are 0, because those bins cost no logarithm. Expected values
// in such bins may be 0, but they still add nu to the total.
tl_core::Result<double> poisson_nll_simd_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_sparse", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<true>(expected, observed, ln_factorial, obs_mask);
}

// Uses the same terms as poisson_nll_simd_sparse but adds them strictly in bin order, so the two
// totals can differ by rounding.
tl_core::Result<double> poisson_nll_scalar_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_scalar_sparse", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  double total = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    total += term_sparse(expected[i], observed[i], ln_factorial[i], obs_mask[i]);
  }
  return total;
}

tl_core::Result<double> poisson_nll_simd_sparse_kahan(Slice expected, Slice observed, Slice ln_factorial,
                                                      Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_simd_sparse_kahan", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  return lanes_kahan<true>(expected, observed, ln_factorial, obs_mask);
}

// ---- element-wise kernels ----------------------------------------------------------------
// Two lanes per step (lanes::V2); each element gets exactly the value of the scalar formula,
// which the tail loops use.

tl_core::Status axpy_accumulate(std::span<double> delta, Slice shift, double alpha) {
  TL_TRY_VOID(check_same("axpy_accumulate", delta.size(), shift.size()));
  double* d = delta.data();
  const double* t = shift.data();
  const V2 a = splat(alpha);
  // for_pairs hands the vector lambda i = 0, 2, ... and the scalar one the odd last index: for 5
  // elements, pairs at 0 and 2, then element 4 alone. Both lambdas must state the same formula in
  // the same order, or an element's rounding would depend on its position.
  for_pairs(
      delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + a * load(t + i)); },
      [&](std::size_t i) { d[i] += alpha * t[i]; });
  return {};
}

tl_core::Status two_term_accumulate(std::span<double> delta, Slice s, Slice t, double c1, double c2) {
  TL_TRY_VOID(check_same("two_term_accumulate", delta.size(), s.size()));
  TL_TRY_VOID(check_same("two_term_accumulate", delta.size(), t.size()));
  double* d = delta.data();
  const double *sp = s.data(), *tp = t.data();
  const V2 a = splat(c1), b = splat(c2);
  // The two products are summed before delta is touched, so delta is rounded once per element. Two
  // axpy_accumulate calls would round it twice and could give different last bits.
  for_pairs(
      delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + (a * load(sp + i) + b * load(tp + i))); },
      [&](std::size_t i) { d[i] += c1 * sp[i] + c2 * tp[i]; });
  return {};
}

tl_core::Status scaled_copy(std::span<double> v, Slice x, double scale) {
  TL_TRY_VOID(check_same("scaled_copy", v.size(), x.size()));
  double* p = v.data();
  const double* q = x.data();
  const V2 sv = splat(scale);
  for_pairs(
      v.size(), [&](std::size_t i) { store(p + i, sv * load(q + i)); }, [&](std::size_t i) { p[i] = scale * q[i]; });
  return {};
}

tl_core::Status multiply_in_place(std::span<double> v, Slice x) {
  TL_TRY_VOID(check_same("multiply_in_place", v.size(), x.size()));
  double* p = v.data();
  const double* q = x.data();
  for_pairs(
      v.size(), [&](std::size_t i) { store(p + i, load(p + i) * load(q + i)); }, [&](std::size_t i) { p[i] *= q[i]; });
  return {};
}

// Even-indexed products gather in acc[0], odd-indexed ones in acc[1], and an unpaired last product
// in tail. For (1, 2, 3) and (4, 5, 6) that is 4, 10 and 18, giving 32. The total can differ in
// the last bits from a left-to-right sum.
tl_core::Result<double> dot(Slice a, Slice b) {
  TL_TRY_VOID(check_same("dot", a.size(), b.size()));
  const double *p = a.data(), *q = b.data();
  V2 acc = splat(0.0);
  double tail = 0.0;
  for_pairs(
      a.size(), [&](std::size_t i) { acc += load(p + i) * load(q + i); }, [&](std::size_t i) { tail += p[i] * q[i]; });
  return (acc[0] + acc[1]) + tail;
}

tl_core::Result<double> dot3(Slice a, Slice b, Slice c) {
  TL_TRY_VOID(check_same("dot3", a.size(), b.size()));
  TL_TRY_VOID(check_same("dot3", a.size(), c.size()));
  const double *p = a.data(), *q = b.data(), *r = c.data();
  V2 acc = splat(0.0);
  double tail = 0.0;
  for_pairs(
      a.size(), [&](std::size_t i) { acc += load(p + i) * load(q + i) * load(r + i); },
      [&](std::size_t i) { tail += p[i] * q[i] * r[i]; });
  return (acc[0] + acc[1]) + tail;
}

tl_core::Status accumulate_product(std::span<double> out, Slice a, Slice b, double s) {
  TL_TRY_VOID(check_same("accumulate_product", out.size(), a.size()));
  TL_TRY_VOID(check_same("accumulate_product", out.size(), b.size()));
  double* o = out.data();
  const double *p = a.data(), *q = b.data();
  const V2 sv = splat(s);
  for_pairs(
      out.size(), [&](std::size_t i) { store(o + i, load(o + i) + load(p + i) * load(q + i) * sv); },
      [&](std::size_t i) { o[i] += p[i] * q[i] * s; });
  return {};
}

tl_core::Status product(std::span<double> out, Slice a, Slice b) {
  TL_TRY_VOID(check_same("product", out.size(), a.size()));
  TL_TRY_VOID(check_same("product", out.size(), b.size()));
  double* o = out.data();
  const double *p = a.data(), *q = b.data();
  for_pairs(
      out.size(), [&](std::size_t i) { store(o + i, load(p + i) * load(q + i)); },
      [&](std::size_t i) { o[i] = p[i] * q[i]; });
  return {};
}

// Adds (base + delta) * scale * g to out. An empty delta counts as zero, and g may be shorter than
// out: bins past its end get a factor of 1. With base {1, 1, 1}, g = {2} and scale 10, the bins
// gain 20, 10 and 10.
tl_core::Status accumulate_yields_gamma(std::span<double> out, Slice base, Slice delta, Slice g, double scale) {
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same("accumulate_yields_gamma", n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same("accumulate_yields_gamma", n, delta.size()));
  // Only a g longer than out is an error; in this branch the sizes already differ, so the check
  // returns the mismatch message.
  if (g.size() > n) TL_TRY_VOID(check_same("accumulate_yields_gamma", n, g.size()));
  const std::size_t k = g.size();
  double* o = out.data();
  const double *b = base.data(), *dl = delta.data(), *gp = g.data();
  const V2 s = splat(scale);
  if (delta.empty()) {
    for_pairs(
        k, [&](std::size_t i) { store(o + i, load(o + i) + load(b + i) * (s * load(gp + i))); },
        [&](std::size_t i) { o[i] += b[i] * (scale * gp[i]); });
    // Starts at k even when k is odd, because for_pairs has already handled the unpaired bin k -
    // 1.
    for (std::size_t i = k; i < n; ++i) o[i] += b[i] * scale;
  } else {
    for_pairs(
        k, [&](std::size_t i) { store(o + i, load(o + i) + (load(b + i) + load(dl + i)) * (s * load(gp + i))); },
        [&](std::size_t i) { o[i] += (b[i] + dl[i]) * (scale * gp[i]); });
    for (std::size_t i = k; i < n; ++i) o[i] += (b[i] + dl[i]) * scale;
  }
  return {};
}

tl_core::Status scale_in_place(std::span<double> v, double s) {
  double* p = v.data();
  const V2 sv = splat(s);
  for_pairs(v.size(), [&](std::size_t i) { store(p + i, load(p + i) * sv); }, [&](std::size_t i) { p[i] *= s; });
  return {};
}

// Adds (base + delta) times a multiplier to out, with an empty delta counting as zero. The
// multiplier is scale when factor is empty, else factor[i] alone: scale is then not applied, so
// factor has to contain any overall scaling.
tl_core::Status accumulate_yields(std::span<double> out, Slice base, Slice delta, Slice factor, double scale) {
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same("accumulate_yields", n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same("accumulate_yields", n, delta.size()));
  if (!factor.empty()) TL_TRY_VOID(check_same("accumulate_yields", n, factor.size()));
  double* o = out.data();
  const double *b = base.data(), *dl = delta.data(), *f = factor.data();
  if (factor.empty()) {
    const V2 s = splat(scale);
    if (delta.empty()) {
      for_pairs(
          n, [&](std::size_t i) { store(o + i, load(o + i) + load(b + i) * s); },
          [&](std::size_t i) { o[i] += b[i] * scale; });
    } else {
      for_pairs(
          n, [&](std::size_t i) { store(o + i, load(o + i) + (load(b + i) + load(dl + i)) * s); },
          [&](std::size_t i) { o[i] += (b[i] + dl[i]) * scale; });
    }
  } else if (delta.empty()) {
    for_pairs(
        n, [&](std::size_t i) { store(o + i, load(o + i) + load(b + i) * load(f + i)); },
        [&](std::size_t i) { o[i] += b[i] * f[i]; });
  } else {
    for_pairs(
        n, [&](std::size_t i) { store(o + i, load(o + i) + (load(b + i) + load(dl + i)) * load(f + i)); },
        [&](std::size_t i) { o[i] += (b[i] + dl[i]) * f[i]; });
  }
  return {};
}

// Raises values below floor to floor, sets bins with a zero mask to 0, and returns whether every
// input value was finite. Values are rewritten even when the answer is false, and a non-finite
// value in a masked bin also makes it false. A length mismatch is an error, distinct from false.
tl_core::Result<bool> clamp_means(std::span<double> v, double floor, Slice mask) {
  const std::size_t n = v.size();
  if (!mask.empty()) TL_TRY_VOID(check_same("clamp_means", n, mask.size()));
  double* p = v.data();
  const double* mk = mask.data();
  const V2 fl = splat(floor), zero = splat(0.0);
  // x - x is 0 for every finite x and NaN otherwise; the sums say whether all were finite.
  V2 bad = zero;
  double bad_tail = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 x = load(p + i);
    bad += x - x;
    // A NaN compares false and so passes through unclamped. The finiteness test above reads x
    // before this step because clamping would turn minus infinity into an ordinary number.
    V2 c = x < fl ? fl : x;
    // Masking comes after clamping, so that masked bins end at exactly 0 and not at floor.
    if (mk != nullptr) c = load(mk + i) == zero ? zero : c;
    store(p + i, c);
  }
  for (; i < n; ++i) {
    const double x = p[i];
    bad_tail += x - x;
    double c = x < floor ? floor : x;
    if (mk != nullptr && mk[i] == 0.0) c = 0.0;
    p[i] = c;
  }
  // Once a sum has become NaN it stays NaN, and NaN never equals 0, so one bad value anywhere
  // gives false.
  return bad[0] == 0.0 && bad[1] == 0.0 && bad_tail == 0.0;
}

// Derivative of nu - k ln nu with respect to nu, which is 1 - k / nu: for nu = 4 and k = 6 it is
// -0.5. It is 0 below floor, where clamp_means returns a constant, and 0 in masked bins. A nu
// exactly at floor still uses the formula.
tl_core::Status mean_adjoints(std::span<double> out, Slice nu, Slice k_pos, double floor, Slice mask) {
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same("mean_adjoints", n, nu.size()));
  TL_TRY_VOID(check_same("mean_adjoints", n, k_pos.size()));
  if (!mask.empty()) TL_TRY_VOID(check_same("mean_adjoints", n, mask.size()));
  double* o = out.data();
  const double *u = nu.data(), *k = k_pos.data(), *mk = mask.data();
  const V2 fl = splat(floor), zero = splat(0.0), one = splat(1.0);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 x = load(u + i);
    // Both lanes divide, even one whose nu is 0; the per-lane choice then drops that quotient. A
    // NaN nu fails the comparison and yields 0.
    V2 r = x >= fl ? one - load(k + i) / x : zero;
    if (mk != nullptr) r = load(mk + i) == zero ? zero : r;
    store(o + i, r);
  }
  for (; i < n; ++i) {
    const double x = u[i];
    double r = x >= floor ? 1.0 - k[i] / x : 0.0;
    if (mk != nullptr && mk[i] == 0.0) r = 0.0;
    o[i] = r;
  }
  return {};
}

// ---- lane code for several instruction sets ------------------------------------------------

namespace {

#include "compute/lanes_per_isa.inl"

#if TL_HAVE_AVX2_LANES
// Plain entry points into the wide code, compiled for AVX2 and FMA while their callers below are
// not. A caller must have seen wide() return true, since a processor lacking these sets would
// fault on the instructions.
TL_TARGET_PUSH_AVX2_FMA
namespace avx2fma {
void log_span_wide(const double* x, double* out, std::size_t n) { log_span(x, out, n); }
double poisson_dense_wide(const double* e, const double* k, const double* lf, const double* m, std::size_t n) {
  return poisson_sum<false>(e, k, lf, m, n);
}
double poisson_sparse_wide(const double* e, const double* k, const double* lf, const double* m, std::size_t n) {
  return poisson_sum<true>(e, k, lf, m, n);
}
}  // namespace avx2fma
TL_TARGET_POP
#endif

bool avx2_fma_supported() {
#if TL_HAVE_AVX2_LANES
  // The feature tests below read data that this call fills in. It is made explicitly because the
  // function runs during static initialisation.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// AVX-512 F, DQ and VL on top (the processor's and the system's support of the wide
// registers both checked by the compiler's run-time test).
bool avx512_supported() {
#if TL_HAVE_AVX2_LANES
  // Requires AVX2 and FMA as well, because wide() is also true for Avx512 and then sends kernels
  // to the four-lane code. Calling that test first also performs the processor-data
  // initialisation.
  return avx2_fma_supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// These two must stay above g_isa: objects in one source file are initialised in order of
// definition, and g_isa would otherwise read them as false and start as Portable.
const bool kAvx2Fma = avx2_fma_supported();
const bool kAvx512 = avx512_supported();

}  // namespace

std::atomic<std::uint8_t> lanes::g_isa{static_cast<std::uint8_t>(kAvx512    ? LaneIsa::Avx512
                                                                 : kAvx2Fma ? LaneIsa::Avx2Fma
                                                                            : LaneIsa::Portable)};

LaneIsa lane_isa() noexcept { return static_cast<LaneIsa>(g_isa.load(std::memory_order_relaxed)); }

// Returns false and leaves the current choice in place when the processor lacks the requested set.
// Asking for a lower set than the processor has is allowed.
bool set_lane_isa(LaneIsa isa) noexcept {
  if (isa == LaneIsa::Avx2Fma && !kAvx2Fma) return false;
  if (isa == LaneIsa::Avx512 && !kAvx512) return false;
  // Rejects values cast from integers beyond the last set. This test and wide() both depend on the
  // LaneIsa values ascending from Portable to Avx512.
  if (static_cast<std::uint8_t>(isa) > static_cast<std::uint8_t>(LaneIsa::Avx512)) return false;
  // Relaxed order is enough because no other data is published with the value. The kernels here
  // read it once per call, so a change affects later calls, not one already past its check.
  g_isa.store(static_cast<std::uint8_t>(isa), std::memory_order_relaxed);
  return true;
}

tl_core::Status log_lanes(Slice x, std::span<double> out) {
  TL_TRY_VOID(check_same("log_lanes", x.size(), out.size()));
#if TL_HAVE_AVX2_LANES
  // Avx512 takes this branch too, so the logarithms run four lanes wide at most.
  if (wide()) {
    avx2fma::log_span_wide(x.data(), out.data(), x.size());
    return {};
  }
#endif
  portable::log_span(x.data(), out.data(), x.size());
  return {};
}

// Like poisson_nll_simd in its arguments and length check, but the whole sum, logarithms included,
// comes from the lane code chosen at run time.
tl_core::Result<double> poisson_nll_fastlog(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_fastlog", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  const double *e = expected.data(), *k = observed.data(), *lf = ln_factorial.data(), *m = obs_mask.data();
#if TL_HAVE_AVX2_LANES
  if (wide()) return avx2fma::poisson_dense_wide(e, k, lf, m, expected.size());
#endif
  return portable::poisson_sum<false>(e, k, lf, m, expected.size());
}

tl_core::Result<double> poisson_nll_fastlog_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_fastlog_sparse", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  const double *e = expected.data(), *k = observed.data(), *lf = ln_factorial.data(), *m = obs_mask.data();
#if TL_HAVE_AVX2_LANES
  if (wide()) return avx2fma::poisson_sparse_wide(e, k, lf, m, expected.size());
#endif
  return portable::poisson_sum<true>(e, k, lf, m, expected.size());
}

}  // namespace tl_compute::simd
