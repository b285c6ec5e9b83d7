#include "compute/simd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tl_compute::simd {

namespace {

tl_core::Status check_lengths(const char* kernel, std::size_t n, std::size_t a, std::size_t b, std::size_t c) {
  if (a != n || b != n || c != n) {
    return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                     ", got " + std::to_string(a) + ", " + std::to_string(b) + ", " +
                                     std::to_string(c));
  }
  return {};
}

struct Kahan {
  double s = 0.0;
  double c = 0.0;
  void add(double t) {
    const double y = t - c;
    const double next = s + y;
    c = (next - s) - y;
    s = next;
  }
};

inline double term_dense(double nu, double k, double lf, double m) { return nu + m * (lf - k * std::log(nu)); }

// Sparse term: the logarithm only where the mask is non-zero.
inline double term_sparse(double nu, double k, double lf, double m) {
  return m != 0.0 ? nu + m * (lf - k * std::log(nu)) : nu;
}

typedef double V2 __attribute__((vector_size(16)));

inline V2 load(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double x) { return V2{x, x}; }

// Bins per logarithm pass: the logarithms of a chunk are taken first in a plain loop
// (nothing live across the calls), then the lanes combine them two bins per vector.
constexpr std::size_t kLogChunk = 64;

// Terms of bins i and i + 1 from their logarithms L (the same operations as term_dense;
// the sparse form keeps nu alone where the mask is 0, as term_sparse does).
template <bool Sparse>
inline V2 pair_terms(const double* e, const double* k, const double* lf, const double* m, const double* L,
                     std::size_t i, std::size_t li) {
  const V2 nu = load(e + i);
  const V2 mv = load(m + i);
  const V2 full = nu + mv * (load(lf + i) - load(k + i) * load(L + li));
  if constexpr (Sparse) {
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
  for (std::size_t j = 0; j < len; j += 4) {
    const V2 t01 = pair_terms<Sparse>(ep, kp, lp, mp, L, start + j, j);
    const V2 t23 = pair_terms<Sparse>(ep, kp, lp, mp, L, start + j + 2, j + 2);
    if constexpr (Compensated) {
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
  s[0] = s01, s[1] = s23, c[0] = c01, c[1] = c23;
}

// Lane l (bin index mod 4) of the full blocks: (s0, s1) and (s2, s3) as two vectors, each
// lane adding its own bins in order; Kahan pairs when compensated. In the sparse form the
// logarithm is taken only where the mask is non-zero (an all-zero block takes none).
template <bool Sparse, bool Compensated>
void block_lanes(Slice e, Slice k, Slice lf, Slice m, double s[4], double c[4]) {
  const std::size_t nb = e.size() / 4 * 4;
  const double *ep = e.data(), *kp = k.data(), *lp = lf.data(), *mp = m.data();
  V2 sv[2] = {splat(0.0), splat(0.0)}, cv[2] = {splat(0.0), splat(0.0)};
  double L[kLogChunk];
  for (std::size_t start = 0; start < nb; start += kLogChunk) {
    const std::size_t len = nb - start < kLogChunk ? nb - start : kLogChunk;
    for (std::size_t j = 0; j < len; ++j) {
      if constexpr (Sparse) {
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

template <bool Sparse>
double lanes_kahan(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  double s[4], c[4];
  block_lanes<Sparse, true>(e, k, lf, m, s, c);
  Kahan fold;
  for (int l = 0; l < 4; ++l) {
    fold.add(-c[l]);
    fold.add(s[l]);
  }
  Kahan tail{fold.s, 0.0};
  for (std::size_t i = n / 4 * 4; i < n; ++i) {
    tail.add(Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]));
  }
  return tail.s;
}

}  // namespace

tl_core::Result<double> poisson_nll_simd(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_simd", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<false>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_simd_kahan(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_kahan", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_kahan<false>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_simd_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_sparse", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<true>(expected, observed, ln_factorial, obs_mask);
}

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
// Two lanes per step (GCC vector extension: SSE2 on x86-64, NEON on Arm); each element gets
// exactly the value of the scalar formula, which the tail loops use.

namespace {

// Applies f(i-th lanes...) over pairs then the scalar g over the tail.
template <class FV, class FS>
inline void for_pairs(std::size_t n, FV&& fv, FS&& fs) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) fv(i);
  for (; i < n; ++i) fs(i);
}

[[gnu::cold, gnu::noinline]] tl_core::Status length_error(const char* kernel, std::size_t n, std::size_t a) {
  return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                   ", got " + std::to_string(a));
}

inline tl_core::Status check_same(const char* kernel, std::size_t n, std::size_t a) {
  if (a != n) [[unlikely]] return length_error(kernel, n, a);
  return {};
}

}  // namespace

tl_core::Status histosys_code0_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code0_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  double* d = delta.data();
  const double* n = nominal.data();
  const double* t = alpha >= 0.0 ? hi.data() : lo.data();
  const V2 a = splat(alpha);
  if (alpha >= 0.0) {
    for_pairs(
        delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + a * (load(t + i) - load(n + i))); },
        [&](std::size_t i) { d[i] += alpha * (t[i] - n[i]); });
  } else {
    for_pairs(
        delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + a * (load(n + i) - load(t + i))); },
        [&](std::size_t i) { d[i] += alpha * (n[i] - t[i]); });
  }
  return {};
}

tl_core::Status histosys_code2_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code2_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  const double w = histosys_code2_weight(alpha).w;
  double* d = delta.data();
  const double *n = nominal.data(), *h = hi.data(), *l = lo.data();
  const V2 a = splat(alpha), wv = splat(w), half = splat(0.5);
  for_pairs(
      delta.size(),
      [&](std::size_t i) {
        const V2 hv = load(h + i), lv = load(l + i);
        store(d + i, load(d + i) + (a * (hv - lv) * half + wv * ((hv + lv) * half - load(n + i))));
      },
      [&](std::size_t i) { d[i] += alpha * (h[i] - l[i]) * 0.5 + w * ((h[i] + l[i]) * 0.5 - n[i]); });
  return {};
}

tl_core::Status histosys_code4p_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                 double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code4p_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  if (alpha > 1.0 || alpha < -1.0) return histosys_code0_delta_accumulate(delta, lo, nominal, hi, alpha);
  const double p = histosys_code4p_poly(alpha).w;
  double* d = delta.data();
  const double *n = nominal.data(), *h = hi.data(), *l = lo.data();
  const V2 a = splat(alpha), pv = splat(p), half = splat(0.5), sixteenth = splat(0.0625);
  for_pairs(
      delta.size(),
      [&](std::size_t i) {
        const V2 nv = load(n + i);
        const V2 up = load(h + i) - nv;
        const V2 down = nv - load(l + i);
        store(d + i, load(d + i) + (a * (up + down) * half + pv * (up - down) * sixteenth));
      },
      [&](std::size_t i) {
        const double up = h[i] - n[i];
        const double down = n[i] - l[i];
        d[i] += alpha * (up + down) * 0.5 + p * (up - down) * 0.0625;
      });
  return {};
}

tl_core::Status axpy_accumulate(std::span<double> delta, Slice shift, double alpha) {
  TL_TRY_VOID(check_same("axpy_accumulate", delta.size(), shift.size()));
  double* d = delta.data();
  const double* t = shift.data();
  const V2 a = splat(alpha);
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

tl_core::Status accumulate_yields_gamma(std::span<double> out, Slice base, Slice delta, Slice g, double scale) {
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same("accumulate_yields_gamma", n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same("accumulate_yields_gamma", n, delta.size()));
  if (g.size() > n) TL_TRY_VOID(check_same("accumulate_yields_gamma", n, g.size()));
  const std::size_t k = g.size();
  double* o = out.data();
  const double *b = base.data(), *dl = delta.data(), *gp = g.data();
  const V2 s = splat(scale);
  if (delta.empty()) {
    for_pairs(
        k, [&](std::size_t i) { store(o + i, load(o + i) + load(b + i) * (s * load(gp + i))); },
        [&](std::size_t i) { o[i] += b[i] * (scale * gp[i]); });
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
  for_pairs(
      v.size(), [&](std::size_t i) { store(p + i, load(p + i) * sv); }, [&](std::size_t i) { p[i] *= s; });
  return {};
}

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
    V2 c = x < fl ? fl : x;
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
  return bad[0] == 0.0 && bad[1] == 0.0 && bad_tail == 0.0;
}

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

// ---- fused per-sample kernels ---------------------------------------------------------------
// Each pass keeps the terms of up to kMaxFusedTerms histosys in registers; the per-element
// operations are those of the separate kernels above (axpy_accumulate, two_term_accumulate,
// accumulate_yields[_gamma], product, dot, dot3, accumulate_product), so the values match
// them bit for bit.

namespace {

constexpr int kYieldFlat = 0;
constexpr int kYieldGamma = 1;
constexpr int kDeltaOnly = 2;

template <int H>
struct TermSet {
  static constexpr int N = H > 0 ? H : 1;
  const double* a[N] = {};
  const double* b[N] = {};
  double ca[N] = {};
  double cb[N] = {};

  explicit TermSet(std::span<const DeltaTerm> t) {
    for (int h = 0; h < H; ++h) {
      a[h] = t[h].a.data();
      b[h] = t[h].b.data();
      ca[h] = t[h].ca;
      cb[h] = t[h].cb;
    }
  }
};

// What a yield pass does besides adding to out: nothing, keep base + delta in bd, or floor
// the finished means.
constexpr int kOutPlain = 0;
constexpr int kOutBd = 1;
constexpr int kOutFloor = 2;

// The floor of the last pass of a channel and what it found.
struct FloorPass {
  double floor;
  bool keep;
  double bad;  // x - x summed over the means: 0 while all are finite
};

// Length of the first pass of a term list: at most kMaxFusedTerms terms, all of one form.
inline std::size_t first_group(std::span<const DeltaTerm> t) {
  if (t.empty()) return 0;
  const std::size_t max = std::min(t.size(), kMaxFusedTerms);
  std::size_t k = 1;
  while (k < max && t[k].b.empty() == t[0].b.empty()) ++k;
  return k;
}

// ---- lane code for several instruction sets ------------------------------------------------
// simd_lanes.inl is compiled once per instruction set: the portable two-lane form; four lanes
// with AVX2 alone (the element-wise passes: no fused multiply-add may change their values);
// four lanes with AVX2 and FMA (the fast-log sums).

namespace portable {
constexpr std::size_t kLanes = 2;
constexpr bool kFma = false;
typedef double Vd __attribute__((vector_size(16)));
typedef std::uint64_t Vu __attribute__((vector_size(16)));
typedef std::int64_t Vi __attribute__((vector_size(16)));
inline Vd madd(Vd a, Vd b, Vd c) { return a * b + c; }
#include "compute/simd_lanes.inl"
}  // namespace portable

#if defined(__x86_64__)
#define TL_HAVE_AVX2_LANES 1
// Every function defined between a push and its pop is compiled for the named set (GCC's
// target pragma; clang ignores that pragma and takes the target attribute applied to each
// function, lambdas included). Nothing else in the file is: the run-time dispatch picks
// these functions only on a processor that has the set.
#if defined(__clang__)
#define TL_TARGET_PUSH_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define TL_TARGET_PUSH_AVX2_FMA \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define TL_TARGET_POP _Pragma("clang attribute pop")
#else
#define TL_TARGET_PUSH_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define TL_TARGET_PUSH_AVX2_FMA _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TL_TARGET_POP _Pragma("GCC pop_options")
#endif
TL_TARGET_PUSH_AVX2
namespace avx2 {
constexpr std::size_t kLanes = 4;
constexpr bool kFma = false;
typedef double Vd __attribute__((vector_size(32)));
typedef std::uint64_t Vu __attribute__((vector_size(32)));
typedef std::int64_t Vi __attribute__((vector_size(32)));
inline Vd madd(Vd a, Vd b, Vd c) { return a * b + c; }
#include "compute/simd_lanes.inl"
}  // namespace avx2
TL_TARGET_POP

TL_TARGET_PUSH_AVX2_FMA
namespace avx2fma {
constexpr std::size_t kLanes = 4;
constexpr bool kFma = true;
typedef double Vd __attribute__((vector_size(32)));
typedef std::uint64_t Vu __attribute__((vector_size(32)));
typedef std::int64_t Vi __attribute__((vector_size(32)));
inline Vd madd(Vd a, Vd b, Vd c) { return _mm256_fmadd_pd(a, b, c); }
#include "compute/simd_lanes.inl"

void log_span_wide(const double* x, double* out, std::size_t n) { log_span(x, out, n); }
double poisson_dense_wide(const double* e, const double* k, const double* lf, const double* m, std::size_t n) {
  return poisson_sum<false>(e, k, lf, m, n);
}
double poisson_sparse_wide(const double* e, const double* k, const double* lf, const double* m, std::size_t n) {
  return poisson_sum<true>(e, k, lf, m, n);
}
}  // namespace avx2fma
TL_TARGET_POP
#else
#define TL_HAVE_AVX2_LANES 0
#endif

bool avx2_fma_supported() {
#if TL_HAVE_AVX2_LANES
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

const bool kAvx2Fma = avx2_fma_supported();
std::atomic<std::uint8_t> g_lane_isa{static_cast<std::uint8_t>(kAvx2Fma ? LaneIsa::Avx2Fma : LaneIsa::Portable)};

inline bool wide_lanes() {
  return g_lane_isa.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(LaneIsa::Avx2Fma);
}

// The sample passes of the lane code in use.
template <int Mode, int Out>
void sample_passes(bool two, bool read_delta, std::span<const DeltaTerm> terms, std::size_t n, double* delta,
                   double* out, const double* base, const double* gamma, double scale, double* bd,
                   FloorPass* fp = nullptr) {
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) {
    return avx2::sample_pass_dispatch<Mode, Out>(two, read_delta, terms, n, delta, out, base, gamma, scale, bd, fp);
  }
#endif
  portable::sample_pass_dispatch<Mode, Out>(two, read_delta, terms, n, delta, out, base, gamma, scale, bd, fp);
}
// Checks a term list against a length: at most kMaxFusedTerms, every a (and b) as long as
// n, all with b or all without. Sets two.
[[gnu::cold, gnu::noinline]] tl_core::Status terms_error(const char* kernel, std::span<const DeltaTerm> terms,
                                                         std::size_t n) {
  if (terms.size() > kMaxFusedTerms) {
    return tl_core::validation_error(std::string(kernel) + ": at most " + std::to_string(kMaxFusedTerms) +
                                     " terms per pass, got " + std::to_string(terms.size()));
  }
  const bool two = !terms[0].b.empty();
  for (const DeltaTerm& t : terms) {
    if (t.a.size() != n) return length_error(kernel, n, t.a.size());
    if (t.b.empty() == two) {
      return tl_core::validation_error(std::string(kernel) + ": terms with and without a second slice in one pass");
    }
    if (two && t.b.size() != n) return length_error(kernel, n, t.b.size());
  }
  return {};
}

inline tl_core::Status check_terms(const char* kernel, std::span<const DeltaTerm> terms, std::size_t n, bool& two) {
  two = !terms.empty() && !terms[0].b.empty();
  bool ok = terms.size() <= kMaxFusedTerms;
  for (const DeltaTerm& t : terms) {
    ok &= t.a.size() == n && t.b.size() == (two ? n : 0);
  }
  if (!ok) [[unlikely]] return terms_error(kernel, terms, n);
  return {};
}

// Sums of one reverse pass: two lanes over the pairs, the odd last bin apart.
struct LaneSum {
  V2 v = {0.0, 0.0};
  double tail = 0.0;
  double result() const { return (v[0] + v[1]) + tail; }
};

template <int H, bool Two, bool WithW, bool Gamma>
double reverse_pass(std::size_t n, const double* dy, const double* bd, const double* gamma, double scale,
                    double* grad_gamma, const TermSet<H>& terms, double* dots) {
  const TermSet<H> t = terms;  // local, as in sample_pass
  const V2 sv = splat(scale);
  LaneSum w;
  LaneSum da[TermSet<H>::N], db[TermSet<H>::N];
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 y = load(dy + i);
    if constexpr (H > 0) {
      const V2 e = y * (Gamma ? sv * load(gamma + i) : sv);
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) {
        da[h].v += e * load(t.a[h] + i);
        if constexpr (Two) db[h].v += e * load(t.b[h] + i);
      }
    }
    if constexpr (WithW) {
      const V2 p = y * load(bd + i);
      if constexpr (Gamma) {
        w.v += p * load(gamma + i);
        store(grad_gamma + i, load(grad_gamma + i) + p * sv);
      } else {
        w.v += p;
      }
    }
  }
  for (; i < n; ++i) {
    const double y = dy[i];
    if constexpr (H > 0) {
      const double e = y * (Gamma ? scale * gamma[i] : scale);
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) {
        da[h].tail += e * t.a[h][i];
        if constexpr (Two) db[h].tail += e * t.b[h][i];
      }
    }
    if constexpr (WithW) {
      const double p = y * bd[i];
      if constexpr (Gamma) {
        w.tail += p * gamma[i];
        grad_gamma[i] += p * scale;
      } else {
        w.tail += p;
      }
    }
  }
  for (int h = 0; h < H; ++h) {
    dots[2 * h] = da[h].result();
    dots[2 * h + 1] = Two ? db[h].result() : 0.0;
  }
  return WithW ? w.result() : 0.0;
}

template <bool Two, bool WithW, bool Gamma>
double reverse_pass_h(std::span<const DeltaTerm> terms, std::size_t n, const double* dy, const double* bd,
                      const double* gamma, double scale, double* grad_gamma, double* dots) {
  switch (terms.size()) {
    case 0:
      return reverse_pass<0, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<0>(terms), dots);
    case 1:
      return reverse_pass<1, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<1>(terms), dots);
    case 2:
      return reverse_pass<2, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<2>(terms), dots);
    case 3:
      return reverse_pass<3, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<3>(terms), dots);
    default:
      return reverse_pass<4, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<4>(terms), dots);
  }
}

template <bool WithW, bool Gamma>
double reverse_pass_dispatch(bool two, std::span<const DeltaTerm> terms, std::size_t n, const double* dy,
                             const double* bd, const double* gamma, double scale, double* grad_gamma, double* dots) {
  return two ? reverse_pass_h<true, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots)
             : reverse_pass_h<false, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots);
}

}  // namespace

tl_core::Status accumulate_delta_terms(std::span<double> delta, std::span<const DeltaTerm> terms, bool overwrite) {
  constexpr const char* kName = "accumulate_delta_terms";
  const std::size_t n = delta.size();
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  if (terms.empty()) {
    if (overwrite) std::fill(delta.begin(), delta.end(), 0.0);
    return {};
  }
  sample_passes<kDeltaOnly, kOutPlain>(two, !overwrite, terms, n, delta.data(), nullptr, nullptr, nullptr, 0.0,
                                       nullptr);
  return {};
}

tl_core::Status accumulate_sample_yields(std::span<double> out, Slice base, Slice delta,
                                         std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                         std::span<double> bd) {
  constexpr const char* kName = "accumulate_sample_yields";
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same(kName, n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same(kName, n, delta.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  if (!bd.empty()) TL_TRY_VOID(check_same(kName, n, bd.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  // The delta is only read; the pass never writes through this pointer.
  double* const d = const_cast<double*>(delta.data());
  const bool read = !delta.empty();
  if (bd.empty()) {
    if (gamma.empty()) {
      sample_passes<kYieldFlat, kOutPlain>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale,
                                           nullptr);
    } else {
      sample_passes<kYieldGamma, kOutPlain>(two, read, terms, n, d, out.data(), base.data(), gamma.data(),
                                            scale, nullptr);
    }
  } else if (gamma.empty()) {
    sample_passes<kYieldFlat, kOutBd>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale,
                                      bd.data());
  } else {
    sample_passes<kYieldGamma, kOutBd>(two, read, terms, n, d, out.data(), base.data(), gamma.data(), scale,
                                       bd.data());
  }
  return {};
}

tl_core::Result<bool> accumulate_sample_yields_floor(std::span<double> out, Slice base, Slice delta,
                                                     std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                                     double floor, bool keep) {
  constexpr const char* kName = "accumulate_sample_yields_floor";
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same(kName, n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same(kName, n, delta.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  double* const d = const_cast<double*>(delta.data());
  const bool read = !delta.empty();
  FloorPass fp{floor, keep, 0.0};
  if (gamma.empty()) {
    sample_passes<kYieldFlat, kOutFloor>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale,
                                         nullptr, &fp);
  } else {
    sample_passes<kYieldGamma, kOutFloor>(two, read, terms, n, d, out.data(), base.data(), gamma.data(),
                                          scale, nullptr, &fp);
  }
  return fp.bad == 0.0;
}

tl_core::Status normsys_polys(Slice alpha, Slice coeffs, std::span<double> out) {
  const std::size_t n = alpha.size();
  const std::size_t blocks = n / 4;
  TL_TRY_VOID(check_same("normsys_polys", n, out.size()));
  if (coeffs.size() < 24 * ((n + 3) / 4)) TL_TRY_VOID(length_error("normsys_polys", 24 * ((n + 3) / 4), coeffs.size()));
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) {
    avx2::normsys_poly_blocks(alpha.data(), coeffs.data(), out.data(), blocks);
  } else {
    portable::normsys_poly_blocks(alpha.data(), coeffs.data(), out.data(), blocks);
  }
#else
  portable::normsys_poly_blocks(alpha.data(), coeffs.data(), out.data(), blocks);
#endif
  for (std::size_t i = 4 * blocks; i < n; ++i) {
    const double* c = coeffs.data() + 24 * blocks + (i - 4 * blocks);
    const double a = alpha[i];
    double p = a, v = 1.0;
    for (std::size_t k = 0; k < 6; ++k) {
      v += c[4 * k] * p;
      p *= a;
    }
    out[i] = v;
  }
  return {};
}

tl_core::Result<bool> channel_yields(std::span<double> out, std::span<const SampleTerms> samples,
                                     std::span<double> delta, bool finish, double floor, bool keep) {
  constexpr const char* kName = "channel_yields";
  const std::size_t n = out.size();
  // One pass of comparisons; the message comes from the slow path.
  bool ok = delta.size() >= n;
  for (const SampleTerms& s : samples) {
    ok &= s.base.size() == n && (s.gamma.empty() || s.gamma.size() == n) &&
          (s.bd.empty() || (s.bd.size() == n && !finish));
    for (const DeltaTerm& t : s.terms) ok &= t.a.size() == n && (t.b.empty() || t.b.size() == n);
  }
  if (!ok) [[unlikely]] {
    if (delta.size() < n) TL_TRY_VOID(length_error(kName, n, delta.size()));
    for (const SampleTerms& s : samples) {
      TL_TRY_VOID(check_same(kName, n, s.base.size()));
      if (!s.gamma.empty()) TL_TRY_VOID(check_same(kName, n, s.gamma.size()));
      if (!s.bd.empty()) TL_TRY_VOID(check_same(kName, n, s.bd.size()));
      for (const DeltaTerm& t : s.terms) {
        TL_TRY_VOID(check_same(kName, n, t.a.size()));
        if (!t.b.empty()) TL_TRY_VOID(check_same(kName, n, t.b.size()));
      }
    }
    return tl_core::validation_error("channel_yields: base + delta cannot be kept by a finishing pass");
  }
  FloorPass fp{floor, keep, 0.0};
  FloorPass* const f = finish && !samples.empty() ? &fp : nullptr;
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) {
    avx2::channel_pass(out, samples, delta.data(), f);
    return fp.bad == 0.0;
  }
#endif
  portable::channel_pass(out, samples, delta.data(), f);
  return fp.bad == 0.0;
}

tl_core::Result<double> sample_yields_reverse(Slice dy, Slice bd, Slice gamma, double scale,
                                              std::span<double> grad_gamma, std::span<const DeltaTerm> terms,
                                              std::span<double> dots) {
  constexpr const char* kName = "sample_yields_reverse";
  const std::size_t n = dy.size();
  if (!bd.empty()) TL_TRY_VOID(check_same(kName, n, bd.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  const bool with_w = !bd.empty();
  if (with_w && !gamma.empty()) TL_TRY_VOID(check_same(kName, n, grad_gamma.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  if (dots.size() < 2 * terms.size()) {
    return tl_core::validation_error(std::string(kName) + ": dots length " + std::to_string(dots.size()) +
                                     " < 2 x " + std::to_string(terms.size()) + " terms");
  }
  const double *y = dy.data(), *b = bd.data(), *g = gamma.data();
  double* const gg = grad_gamma.data();
  double* const dp = dots.data();
  if (with_w) {
    return gamma.empty() ? reverse_pass_dispatch<true, false>(two, terms, n, y, b, g, scale, gg, dp)
                         : reverse_pass_dispatch<true, true>(two, terms, n, y, b, g, scale, gg, dp);
  }
  return gamma.empty() ? reverse_pass_dispatch<false, false>(two, terms, n, y, b, g, scale, gg, dp)
                       : reverse_pass_dispatch<false, true>(two, terms, n, y, b, g, scale, gg, dp);
}

LaneIsa lane_isa() noexcept { return static_cast<LaneIsa>(g_lane_isa.load(std::memory_order_relaxed)); }

bool set_lane_isa(LaneIsa isa) noexcept {
  if (isa == LaneIsa::Avx2Fma && !kAvx2Fma) return false;
  g_lane_isa.store(static_cast<std::uint8_t>(isa), std::memory_order_relaxed);
  return true;
}

tl_core::Status log_lanes(Slice x, std::span<double> out) {
  TL_TRY_VOID(check_same("log_lanes", x.size(), out.size()));
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) {
    avx2fma::log_span_wide(x.data(), out.data(), x.size());
    return {};
  }
#endif
  portable::log_span(x.data(), out.data(), x.size());
  return {};
}

tl_core::Result<double> poisson_nll_fastlog(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_fastlog", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  const double *e = expected.data(), *k = observed.data(), *lf = ln_factorial.data(), *m = obs_mask.data();
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) return avx2fma::poisson_dense_wide(e, k, lf, m, expected.size());
#endif
  return portable::poisson_sum<false>(e, k, lf, m, expected.size());
}

tl_core::Result<double> poisson_nll_fastlog_sparse(Slice expected, Slice observed, Slice ln_factorial,
                                                   Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_fastlog_sparse", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  const double *e = expected.data(), *k = observed.data(), *lf = ln_factorial.data(), *m = obs_mask.data();
#if TL_HAVE_AVX2_LANES
  if (wide_lanes()) return avx2fma::poisson_sparse_wide(e, k, lf, m, expected.size());
#endif
  return portable::poisson_sum<true>(e, k, lf, m, expected.size());
}

}  // namespace tl_compute::simd
