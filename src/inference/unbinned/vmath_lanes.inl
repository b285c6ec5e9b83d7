// Lane code of the unbinned densities, included once per instruction set by
// compute/lanes_per_isa.inl (see there for Vd, Vi, kLanes and the primitives).

// e^x lane by lane, within about 1 ulp: x = n ln2 + r with |r| <= ln2 / 2 (Cody-Waite, the
// rounding of x / ln2 by the 1.5 * 2^52 shift), e^r by its Taylor series to r^13 (remainder
// below 1e-17, summed by Estrin's scheme), and 2^n applied in two halves so that results down in the subnormal range
// and up to overflow come out right. x above 709.8 gives +inf, below -745.2 gives 0, NaN gives NaN.
inline Vd exp_lanes(Vd x) {
  const Vd hi = splatv(709.8), lo = splatv(-745.2);
  Vd xc = x > hi ? hi : x;
  xc = xc < lo ? lo : xc;
  const Vd shift = splatv(6755399441055744.0);  // 1.5 * 2^52
  const Vd kd = xc * splatv(1.4426950408889634) + shift;
  const Vd n = kd - shift;
  const Vd r = (xc - n * splatv(6.93147180369123816490e-01)) - n * splatv(1.90821492927058770002e-10);
  // Estrin's scheme: pairs, then powers r^2, r^4, r^8, so the dependency chain stays short.
  const Vd r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const Vd q0 = splatv(1.0) + r, q1 = splatv(0.5) + r * splatv(1.0 / 6.0);
  const Vd q2 = splatv(1.0 / 24.0) + r * splatv(1.0 / 120.0), q3 = splatv(1.0 / 720.0) + r * splatv(1.0 / 5040.0);
  const Vd q4 = splatv(1.0 / 40320.0) + r * splatv(1.0 / 362880.0);
  const Vd q5 = splatv(1.0 / 3628800.0) + r * splatv(1.0 / 39916800.0);
  const Vd q6 = splatv(1.0 / 479001600.0) + r * splatv(1.0 / 6227020800.0);
  const Vd u0 = (q0 + q1 * r2) + (q2 + q3 * r2) * r4;
  const Vd u1 = (q4 + q5 * r2) + q6 * r4;
  const Vd p = u0 + u1 * r8;
  // n and a half of it as integers: the low bits of a double shifted by 1.5 * 2^52 hold the
  // rounded value (two's complement), which keeps clear of 64-bit arithmetic shifts (not
  // in AVX2).
  const Vd kd1 = n * splatv(0.5) + shift;
  Vi ni, n1;
  std::memcpy(&ni, &kd, sizeof ni);
  std::memcpy(&n1, &kd1, sizeof n1);
  ni = ni - static_cast<std::int64_t>(0x4338000000000000LL);
  n1 = n1 - static_cast<std::int64_t>(0x4338000000000000LL);
  const Vi n2 = ni - n1;
  const Vi b1 = (n1 + 1023) << 52;
  const Vi b2 = (n2 + 1023) << 52;
  Vd s1, s2;
  std::memcpy(&s1, &b1, sizeof s1);
  std::memcpy(&s2, &b2, sizeof s2);
  const Vd res = (p * s1) * s2;
  return x == x ? res : x;
}

inline void exp_span(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) storev(out + i, exp_lanes(loadv(x + i)));
  if (i < n) {
    double in[kLanes], res[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) in[l] = i + l < n ? x[i + l] : 0.0;
    storev(res, exp_lanes(loadv(in)));
    for (std::size_t l = 0; i + l < n; ++l) out[i + l] = res[l];
  }
}

inline Vd abs_lanes(Vd v) { return v < 0.0 ? -v : v; }

// S with Neumaier's compensation; an infinite or NaN partial sum carries no compensation.
inline void compensated_add(Vd& s, Vd& sc, Vd v) {
  const Vd t = s + v;
  const Vd comp = abs_lanes(s) >= abs_lanes(v) ? (s - t) + v : (v - t) + s;
  sc += (t - t) == splatv(0.0) ? comp : splatv(0.0);
  s = t;
}

// log_lanes with its special-value handling taken only where needed: a vector of positive,
// finite, normal lanes (the common case) takes the unchecked logarithm, any other the checked
// one. The values are log_lanes' in every case.
inline Vd log_lanes_fast(Vd x) {
  const auto normal = (x >= splatv(0x1p-1022)) & (x < splatv(std::numeric_limits<double>::infinity()));
  return all_lanes(normal) ? log_lanes<false>(x) : log_lanes<true>(x);
}
