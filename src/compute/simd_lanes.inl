// Lane primitives written once for a vector width, included by compute/lanes_per_isa.inl once
// per instruction set inside the namespace of that set, which defines before the include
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

// The sign bits of a comparison's mask, one bit per lane (lane l at bit l).
template <class Mask>
inline unsigned lane_bits(Mask m) {
#if defined(__x86_64__)
  if constexpr (kLanes == 4) return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
  if constexpr (kLanes == 2) return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
#endif
  std::int64_t v[kLanes];
  std::memcpy(v, &m, sizeof v);
  unsigned bits = 0;
  for (std::size_t l = 0; l < kLanes; ++l) bits |= (v[l] != 0 ? 1u : 0u) << l;
  return bits;
}
// Whether every (any) lane of a comparison's mask is set.
template <class Mask>
inline bool all_lanes(Mask m) {
  return lane_bits(m) == (1u << kLanes) - 1;
}
template <class Mask>
inline bool any_lane(Mask m) {
  return lane_bits(m) != 0;
}

// Two-lane vectors as halves of the four-lane ones (four-lane sets only: with two lanes the
// first half alone). {p[0], p[1], q[0], q[1]} from two unaligned pair loads; {v0, v1, v0, v1}.
template <class T>
inline Vd load_pair_halves(const T* p, const T* q) {
#if defined(__x86_64__)
  if constexpr (kLanes == 4) return reinterpret_cast<Vd>(_mm256_loadu2_m128d(q, p));
#endif
  Vd v;
  std::memcpy(&v, p, sizeof(double) * 2);
  if constexpr (kLanes == 4) std::memcpy(reinterpret_cast<char*>(&v) + 2 * sizeof(double), q, sizeof(double) * 2);
  return v;
}
template <class Pair>
inline Vd repeat_pair(Pair v) {
  if constexpr (kLanes == 4) return __builtin_shufflevector(v, v, 0, 1, 0, 1);
  Vd r;
  std::memcpy(&r, &v, sizeof(double) * 2);
  return r;
}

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
  constexpr double c1 = 0.666666666666667, c2 = 0.39999999999899505, c3 = 0.28571428625975487, c4 = 0.2222221113479508,
                   c5 = 0.18182889125261723, c6 = 0.15331721600556042, c7 = 0.14616449685043406;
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
double poisson_sum_pass(const double* e, const double* k, const double* lf, const double* m, std::size_t n, Vi* bad) {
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
