#include "compute/simd.hpp"

#include <cmath>
#include <cstddef>
#include <string>

#include <cstring>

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

// Lane terms of one block of four bins starting at i, in the sparse form: an all-zero
// block takes no logarithm; a block of full masks takes all four.
inline void block_sparse(const double* nu, const double* k, const double* lf, const double* m, std::size_t i,
                         double t[4]) {
  const double m0 = m[i], m1 = m[i + 1], m2 = m[i + 2], m3 = m[i + 3];
  if (m0 == 0.0 && m1 == 0.0 && m2 == 0.0 && m3 == 0.0) {
    t[0] = nu[i];
    t[1] = nu[i + 1];
    t[2] = nu[i + 2];
    t[3] = nu[i + 3];
  } else if (m0 == 1.0 && m1 == 1.0 && m2 == 1.0 && m3 == 1.0) {
    for (int l = 0; l < 4; ++l) t[l] = term_dense(nu[i + l], k[i + l], lf[i + l], 1.0);
  } else {
    for (int l = 0; l < 4; ++l) {
      const double ml = m[i + l];
      const double lg = ml != 0.0 ? std::log(nu[i + l]) : 0.0;
      t[l] = nu[i + l] + ml * (lf[i + l] - k[i + l] * lg);
    }
  }
}

template <bool Sparse>
double lanes_plain(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  const std::size_t blocks = n / 4;
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t i = 4 * b;
    double t[4];
    if constexpr (Sparse) {
      block_sparse(e.data(), k.data(), lf.data(), m.data(), i, t);
    } else {
      for (int l = 0; l < 4; ++l) t[l] = term_dense(e[i + l], k[i + l], lf[i + l], m[i + l]);
    }
    s[0] += t[0];
    s[1] += t[1];
    s[2] += t[2];
    s[3] += t[3];
  }
  double total = (s[0] + s[1]) + (s[2] + s[3]);
  for (std::size_t i = 4 * blocks; i < n; ++i) {
    total += Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]);
  }
  return total;
}

template <bool Sparse>
double lanes_kahan(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  const std::size_t blocks = n / 4;
  Kahan lane[4];
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t i = 4 * b;
    double t[4];
    if constexpr (Sparse) {
      block_sparse(e.data(), k.data(), lf.data(), m.data(), i, t);
    } else {
      for (int l = 0; l < 4; ++l) t[l] = term_dense(e[i + l], k[i + l], lf[i + l], m[i + l]);
    }
    for (int l = 0; l < 4; ++l) lane[l].add(t[l]);
  }
  Kahan fold;
  for (int l = 0; l < 4; ++l) {
    fold.add(-lane[l].c);
    fold.add(lane[l].s);
  }
  Kahan tail{fold.s, 0.0};
  for (std::size_t i = 4 * blocks; i < n; ++i) {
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

typedef double V2 __attribute__((vector_size(16)));

inline V2 load(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double x) { return V2{x, x}; }

// Applies f(i-th lanes...) over pairs then the scalar g over the tail.
template <class FV, class FS>
inline void for_pairs(std::size_t n, FV&& fv, FS&& fs) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) fv(i);
  for (; i < n; ++i) fs(i);
}

tl_core::Status check_same(const char* kernel, std::size_t n, std::size_t a) {
  if (a != n) {
    return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                     ", got " + std::to_string(a));
  }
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
  double w;
  if (std::fabs(alpha) <= 1.0) {
    w = alpha * alpha;
  } else if (alpha > 1.0) {
    w = 2.0 * alpha - 1.0;
  } else {
    w = -1.0 - 2.0 * alpha;
  }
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
  const double a2 = alpha * alpha;
  const double p = a2 * (a2 * (3.0 * a2 - 10.0) + 15.0);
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

}  // namespace tl_compute::simd
