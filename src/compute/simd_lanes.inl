// Lane kernels written once for a vector width, included by simd.cpp once per instruction
// set: namespace `portable` (two lanes, the baseline set), `avx2` (four lanes, AVX2 without
// fused multiply-add) and `avx2fma` (four lanes, AVX2 and FMA). Before the include the
// namespace defines
//   kLanes, kFma  lane count; whether madd is fused
//   Vd, Vu, Vi    vectors of kLanes doubles, uint64 and int64
//   madd(a, b, c) a * b + c
// Element-wise code here uses no madd, so its values do not depend on the width.

inline Vd loadv(const double* p) {
  Vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storev(double* p, Vd v) { std::memcpy(p, &v, sizeof v); }
inline Vd splatv(double x) { return Vd{} + x; }

// (v0 + v1), or (v0 + v1) + (v2 + v3).
inline double hsum(Vd v) {
  double a[kLanes];
  std::memcpy(a, &v, sizeof v);
  if (kLanes == 2) return a[0] + a[1];
  return (a[0] + a[1]) + (a[kLanes - 2] + a[kLanes - 1]);
}

// Natural logarithm, lane by lane, within 1 ulp of a correctly rounded one (about 0.67 ulp).
// x = 2^k (1 + f) with 1 + f in [sqrt(1/2), sqrt(2)); with s = f / (2 + f),
//   log(1 + f) = 2 atanh(s) = f - f^2/2 + s (f^2/2 + R),  R = sum_{n>=1} 2 s^(2n) / (2n + 1),
// which needs s only to a few ulps. f - f^2/2 and k ln 2 + (f - f^2/2) are carried as
// exact sums of two doubles, so the result sees one final rounding plus small tails.
// Subnormals are scaled by 2^52 first; 0 gives -inf, negatives NaN, +inf and NaN themselves.
// Checked = false leaves out both (for lanes known to hold normal positive finite numbers;
// any other lane gets some value).
template <bool Checked = true>
inline Vd log_lanes(Vd x) {
  // R(z) = z (c1 + c2 z + ... + c7 z^6), z = s^2 <= 0.02944: the interpolant of R(z) / z at
  // seven Chebyshev nodes (computed to 80 digits); |error| < 1e-17, 0.04 ulp of the result.
  constexpr double c1 = 0.666666666666667, c2 = 0.39999999999899505, c3 = 0.28571428625975487,
                   c4 = 0.2222221113479508, c5 = 0.18182889125261723, c6 = 0.15331721600556042,
                   c7 = 0.14616449685043406;
  constexpr double kLn2Hi = 0x1.62e42feep-1;  // 32 significant bits: k * kLn2Hi is exact
  constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  constexpr std::uint64_t kSqrtHalf = 0x3FE6A09E667F3BCDull;  // bits of sqrt(1/2)
  Vi sub = {};
  Vd xs = x;
  if constexpr (Checked) {
    sub = x < 0x1p-1022;
    xs = sub ? x * 0x1p52 : x;
  }
  const Vu u = (Vu)xs;
  // t = u - bits(sqrt(1/2)) = k 2^52 + r with 0 <= r < 2^52: k is its top 12 bits read as a
  // signed number, and u - k 2^52 the bits of 1 + f.
  const Vu t = u - kSqrtHalf;
  const Vu kb = ((t >> 52) + 2048) & 0xFFF;  // k + 2048
  Vd k = (Vd)(kb | 0x4330000000000000ull) - (0x1p52 + 2048.0);
  if constexpr (Checked) k -= (Vd)(sub & (Vi)splatv(52.0));
  const Vd f = (Vd)(u - (t & 0xFFF0000000000000ull)) - 1.0;
  const Vd s = f / (f + 2.0);
  const Vd z = s * s;
  const Vd w = z * z;
  const Vd even = madd(w, madd(w, madd(w, splatv(c7), splatv(c5)), splatv(c3)), splatv(c1));
  const Vd odd = madd(w, madd(w, splatv(c6), splatv(c4)), splatv(c2));
  const Vd r_series = z * madd(z, odd, even);
  // f^2/2 = hh + hl with hh exact: from the fused product's rounding error, or from the
  // square of f's upper 26 bits.
  Vd hh, hl;
  if constexpr (kFma) {
    const Vd sq = f * f;
    hh = 0.5 * sq;
    hl = 0.5 * madd(f, f, -sq);
  } else {
    const Vd fh = (Vd)((Vu)f & 0xFFFFFFFFF8000000ull);
    const Vd fl = f - fh;
    hh = 0.5 * fh * fh;
    hl = fl * (fh + 0.5 * fl);
  }
  // f - hh = th + tl exactly (|f| >= hh).
  const Vd th = f - hh;
  const Vd tl = (f - th) - hh;
  const Vd tail = madd(s, (hh + hl) + r_series, tl - hl);
  // k ln2_hi + th = rh + rl exactly (|k ln2_hi| >= 0.69 > |th|, or k = 0).
  const Vd kh = k * kLn2Hi;
  const Vd rh = kh + th;
  const Vd rl = (kh - rh) + th;
  const Vd r = rh + (rl + madd(k, splatv(kLn2Lo), tail));
  if constexpr (!Checked) return r;
  const Vi regular = x > 0.0 && x < std::numeric_limits<double>::infinity();
  const Vd special = x < 0.0 ? splatv(std::numeric_limits<double>::quiet_NaN())
                             : (x == 0.0 ? splatv(-std::numeric_limits<double>::infinity()) : x + x);
  return regular ? r : special;
}

inline void log_span(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) storev(out + i, log_lanes(loadv(x + i)));
  if (i < n) {
    double in[kLanes], res[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) in[l] = i + l < n ? x[i + l] : 1.0;
    storev(res, log_lanes(loadv(in)));
    for (std::size_t l = 0; i + l < n; ++l) out[i + l] = res[l];
  }
}

// Lanes whose mean is not a normal positive finite number (the unchecked logarithm does not
// cover them).
inline Vi irregular(Vd nu) {
  return !(nu >= std::numeric_limits<double>::min() && nu < std::numeric_limits<double>::infinity());
}

// Poisson terms nu + m (lf - k log nu) of kLanes bins; with Sparse, nu alone where m is 0.
template <bool Sparse, bool Checked>
inline Vd poisson_lanes(Vd nu, Vd k, Vd lf, Vd m) {
  const Vd y = madd(-k, log_lanes<Checked>(nu), lf);
  if constexpr (Sparse) {
    return m != 0.0 ? madd(m, y, nu) : nu;
  } else {
    return nu + y;  // every mask is 1, and 1 * y = y
  }
}

// Sum of the Poisson terms. The sparse form skips the logarithms of blocks whose masks are
// all 0; the last partial block is padded with empty bins (nu = 0, m = 0). Unchecked, *bad
// collects the lanes whose logarithm needed the checked form.
template <bool Sparse, bool Checked>
double poisson_sum_pass(const double* e, const double* k, const double* lf, const double* m, std::size_t n,
                        Vi* bad) {
  Vd acc = {}, acc2 = {};
  Vi b = {};
  std::size_t i = 0;
  // Four blocks per step in the dense form: a logarithm is one long chain of dependent
  // operations, and four of them side by side keep the units busy.
  if constexpr (!Sparse) {
    Vd acc3 = {}, acc4 = {};
    for (; i + 4 * kLanes <= n; i += 4 * kLanes) {
      const std::size_t i2 = i + kLanes, i3 = i + 2 * kLanes, i4 = i + 3 * kLanes;
      const Vd n1 = loadv(e + i), n2 = loadv(e + i2), n3 = loadv(e + i3), n4 = loadv(e + i4);
      if constexpr (!Checked) b |= (irregular(n1) | irregular(n2)) | (irregular(n3) | irregular(n4));
      acc += poisson_lanes<false, Checked>(n1, loadv(k + i), loadv(lf + i), Vd{});
      acc2 += poisson_lanes<false, Checked>(n2, loadv(k + i2), loadv(lf + i2), Vd{});
      acc3 += poisson_lanes<false, Checked>(n3, loadv(k + i3), loadv(lf + i3), Vd{});
      acc4 += poisson_lanes<false, Checked>(n4, loadv(k + i4), loadv(lf + i4), Vd{});
    }
    acc += acc3;
    acc2 += acc4;
  }
  for (; i + kLanes <= n; i += kLanes) {
    const Vd nu = loadv(e + i);
    const Vd mv = loadv(m + i);
    if constexpr (Sparse) {
      bool any = false;
      for (std::size_t l = 0; l < kLanes; ++l) any |= m[i + l] != 0.0;
      if (!any) {
        acc += nu;
        continue;
      }
    }
    if constexpr (!Checked) b |= Sparse ? (irregular(nu) & (mv != 0.0)) : irregular(nu);
    acc += poisson_lanes<Sparse, Checked>(nu, loadv(k + i), loadv(lf + i), mv);
  }
  if (i < n) {
    double pe[kLanes] = {}, pk[kLanes] = {}, pl[kLanes] = {}, pm[kLanes] = {};
    for (std::size_t l = 0; i + l < n; ++l) {
      pe[l] = e[i + l];
      pk[l] = k[i + l];
      pl[l] = lf[i + l];
      pm[l] = m[i + l];
    }
    const Vd nu = loadv(pe), mv = loadv(pm);
    if constexpr (!Checked) b |= irregular(nu) & (mv != 0.0);
    acc += poisson_lanes<true, Checked>(nu, loadv(pk), loadv(pl), mv);
  }
  if (bad != nullptr) *bad = b;
  return hsum(acc + acc2);
}

// The sum with the unchecked logarithm, taken again with the checked one when some mean
// needed it.
template <bool Sparse>
double poisson_sum(const double* e, const double* k, const double* lf, const double* m, std::size_t n) {
  Vi bad;
  const double sum = poisson_sum_pass<Sparse, false>(e, k, lf, m, n, &bad);
  std::uint64_t any = 0;
  for (std::size_t l = 0; l < kLanes; ++l) any |= static_cast<std::uint64_t>(bad[l]);
  return any == 0 ? sum : poisson_sum_pass<Sparse, true>(e, k, lf, m, n, nullptr);
}

// ---- fused per-sample passes (element-wise: the values do not depend on the width) --------

// d (or nothing, then the first term) plus every term in order, for the bins from i.
template <int H, bool Two, bool ReadDelta>
inline Vd delta_vec(const TermSet<H>& t, const double* delta, std::size_t i) {
  Vd d = ReadDelta ? loadv(delta + i) : Vd{};
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    const Vd term = Two ? splatv(t.ca[h]) * loadv(t.a[h] + i) + splatv(t.cb[h]) * loadv(t.b[h] + i)
                        : splatv(t.ca[h]) * loadv(t.a[h] + i);
    d = (ReadDelta || h > 0) ? d + term : term;
  }
  return d;
}

template <int H, bool Two, bool ReadDelta>
inline double delta_one(const TermSet<H>& t, const double* delta, std::size_t i) {
  double d = ReadDelta ? delta[i] : 0.0;
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    const double term = Two ? t.ca[h] * t.a[h][i] + t.cb[h] * t.b[h][i] : t.ca[h] * t.a[h][i];
    d = (ReadDelta || h > 0) ? d + term : term;
  }
  return d;
}

// With H == 0 and no delta the additive part is the base alone (no addition).
template <int H, bool Two, bool ReadDelta, int Mode, int Out>
void sample_pass(std::size_t n, const TermSet<H>& terms, double* delta, double* out, const double* base,
                 const double* gamma, double scale, double* bd, FloorPass* fp) {
  // A local copy: the stores to out could alias the caller's, which would keep every pointer
  // and coefficient in memory.
  const TermSet<H> t = terms;
  constexpr bool kHasD = H > 0 || ReadDelta;
  const Vd sv = splatv(scale);
  const Vd zero = {};
  Vd fl = zero, keep = zero, bad = zero;
  if constexpr (Out == kOutFloor) {
    fl = splatv(fp->floor);
    keep = splatv(fp->keep ? 1.0 : 0.0);
  }
  auto vec = [&](std::size_t i) __attribute__((always_inline)) {
    Vd d = zero;
    if constexpr (kHasD) d = delta_vec<H, Two, ReadDelta>(t, delta, i);
    if constexpr (Mode == kDeltaOnly) {
      storev(delta + i, d);
    } else {
      const Vd b = loadv(base + i);
      const Vd v = kHasD ? b + d : b;
      if constexpr (Out == kOutBd) storev(bd + i, v);
      const Vd f = Mode == kYieldGamma ? sv * loadv(gamma + i) : sv;
      const Vd o = loadv(out + i) + v * f;
      if constexpr (Out == kOutFloor) {
        bad += o - o;
        const Vd c = o < fl ? fl : o;
        storev(out + i, keep != zero ? c : zero);
      } else {
        storev(out + i, o);
      }
    }
  };
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    vec(i);
    vec(i + kLanes);
  }
  if (i + kLanes <= n) {
    vec(i);
    i += kLanes;
  }
  double bad_tail = 0.0;
  for (; i < n; ++i) {
    double d = 0.0;
    if constexpr (kHasD) d = delta_one<H, Two, ReadDelta>(t, delta, i);
    if constexpr (Mode == kDeltaOnly) {
      delta[i] = d;
    } else {
      const double v = kHasD ? base[i] + d : base[i];
      if constexpr (Out == kOutBd) bd[i] = v;
      const double f = Mode == kYieldGamma ? scale * gamma[i] : scale;
      const double o = out[i] + v * f;
      if constexpr (Out == kOutFloor) {
        bad_tail += o - o;
        const double c = o < fp->floor ? fp->floor : o;
        out[i] = fp->keep ? c : 0.0;
      } else {
        out[i] = o;
      }
    }
  }
  if constexpr (Out == kOutFloor) fp->bad += hsum(bad) + bad_tail;
}

template <bool Two, bool ReadDelta, int Mode, int Out>
void sample_pass_h(std::span<const DeltaTerm> terms, std::size_t n, double* delta, double* out, const double* base,
                   const double* gamma, double scale, double* bd, FloorPass* fp) {
  switch (terms.size()) {
    case 0:
      return sample_pass<0, Two, ReadDelta, Mode, Out>(n, TermSet<0>(terms), delta, out, base, gamma, scale, bd, fp);
    case 1:
      return sample_pass<1, Two, ReadDelta, Mode, Out>(n, TermSet<1>(terms), delta, out, base, gamma, scale, bd, fp);
    case 2:
      return sample_pass<2, Two, ReadDelta, Mode, Out>(n, TermSet<2>(terms), delta, out, base, gamma, scale, bd, fp);
    case 3:
      return sample_pass<3, Two, ReadDelta, Mode, Out>(n, TermSet<3>(terms), delta, out, base, gamma, scale, bd, fp);
    default:
      return sample_pass<4, Two, ReadDelta, Mode, Out>(n, TermSet<4>(terms), delta, out, base, gamma, scale, bd, fp);
  }
}

template <int Mode, int Out>
void sample_pass_dispatch(bool two, bool read_delta, std::span<const DeltaTerm> terms, std::size_t n, double* delta,
                          double* out, const double* base, const double* gamma, double scale, double* bd,
                          FloorPass* fp) {
  if (two) {
    if (read_delta) return sample_pass_h<true, true, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
    return sample_pass_h<true, false, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
  }
  if (read_delta) return sample_pass_h<false, true, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
  return sample_pass_h<false, false, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
}

// One sample of channel_yields: its delta groups, then its yields (Out: plain, with bd, or
// finishing the means).
template <int Out>
void sample_into(const SampleTerms& s, std::size_t n, double* delta, double* out, FloorPass* fp) {
  std::span<const DeltaTerm> terms = s.terms;
  bool have_delta = false;
  for (std::size_t g = first_group(terms); g < terms.size(); g = first_group(terms)) {
    sample_pass_dispatch<kDeltaOnly, kOutPlain>(!terms[0].b.empty(), have_delta, terms.first(g), n, delta, nullptr,
                                                nullptr, nullptr, 0.0, nullptr, nullptr);
    have_delta = true;
    terms = terms.subspan(g);
  }
  const bool two = !terms.empty() && !terms[0].b.empty();
  double* const bd = Out == kOutBd ? s.bd.data() : nullptr;
  if (s.gamma.empty()) {
    sample_pass_dispatch<kYieldFlat, Out>(two, have_delta, terms, n, delta, out, s.base.data(), nullptr, s.scale, bd,
                                          fp);
  } else {
    sample_pass_dispatch<kYieldGamma, Out>(two, have_delta, terms, n, delta, out, s.base.data(), s.gamma.data(),
                                           s.scale, bd, fp);
  }
}

inline void channel_pass(std::span<double> out, std::span<const SampleTerms> samples, double* delta, FloorPass* fp) {
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const SampleTerms& s = samples[i];
    if (fp != nullptr && i + 1 == samples.size()) {
      sample_into<kOutFloor>(s, n, delta, out.data(), fp);
    } else if (!s.bd.empty()) {
      sample_into<kOutBd>(s, n, delta, out.data(), nullptr);
    } else {
      sample_into<kOutPlain>(s, n, delta, out.data(), nullptr);
    }
  }
}

// normsys_polys for the full blocks of four factors.
inline void normsys_poly_blocks(const double* alpha, const double* coeffs, double* out, std::size_t blocks) {
  constexpr std::size_t kPer = 4 / kLanes;  // vectors per block
  for (std::size_t b = 0; b < blocks; ++b) {
    Vd a[kPer], p[kPer], v[kPer];
    for (std::size_t q = 0; q < kPer; ++q) {
      a[q] = loadv(alpha + 4 * b + q * kLanes);
      p[q] = a[q];
      v[q] = splatv(1.0);
    }
#pragma GCC unroll 6
    for (std::size_t k = 0; k < 6; ++k) {
      for (std::size_t q = 0; q < kPer; ++q) {
        v[q] += loadv(coeffs + 24 * b + 4 * k + q * kLanes) * p[q];
        p[q] *= a[q];
      }
    }
    for (std::size_t q = 0; q < kPer; ++q) storev(out + 4 * b + q * kLanes, v[q]);
  }
}
