// Lane code of the fused Gaussian + exponential pass, included once per instruction set by
// compute/lanes_per_isa.inl (see there for Vd, kLanes and the primitives). Element-wise
// arithmetic only (no madd), so the values do not depend on the lane width.
#include "inference/unbinned/vmath_lanes.inl"

// e^x for the shares' arguments x <= 0: the reduction and polynomial of exp_lanes (within
// about 1 ulp), scaled by 2^n in one step, which is exact while the result stays normal; an
// argument below -707 (a share under 1e-307, nothing beside the other share's 1), not finite
// or NaN gives 0.
inline Vd exp_nonpositive_lanes(Vd x) {
  const auto valid = (x >= splatv(-707.0)) & (x <= splatv(0.0));
  const Vd xc = valid ? x : splatv(0.0);
  const Vd shift = splatv(6755399441055744.0);  // 1.5 * 2^52
  const Vd kd = xc * splatv(1.4426950408889634) + shift;
  const Vd n = kd - shift;
  const Vd r = (xc - n * splatv(6.93147180369123816490e-01)) - n * splatv(1.90821492927058770002e-10);
  const Vd r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const Vd q0 = splatv(1.0) + r, q1 = splatv(0.5) + r * splatv(1.0 / 6.0);
  const Vd q2 = splatv(1.0 / 24.0) + r * splatv(1.0 / 120.0), q3 = splatv(1.0 / 720.0) + r * splatv(1.0 / 5040.0);
  const Vd q4 = splatv(1.0 / 40320.0) + r * splatv(1.0 / 362880.0);
  const Vd q5 = splatv(1.0 / 3628800.0) + r * splatv(1.0 / 39916800.0);
  const Vd q6 = splatv(1.0 / 479001600.0) + r * splatv(1.0 / 6227020800.0);
  const Vd u0 = (q0 + q1 * r2) + (q2 + q3 * r2) * r4;
  const Vd u1 = (q4 + q5 * r2) + q6 * r4;
  const Vd p = u0 + u1 * r8;
  Vi ni, pb;
  std::memcpy(&ni, &kd, sizeof ni);
  std::memcpy(&pb, &p, sizeof pb);
  ni = ni - static_cast<std::int64_t>(0x4338000000000000LL);
  pb = pb + (ni << 52);
  Vd res;
  std::memcpy(&res, &pb, sizeof res);
  return valid ? res : splatv(0.0);
}

// Events [0, n), n a multiple of 4, in blocks of four: event 4k + l goes to lane l (two
// two-lane halves on the portable set). Writes the lane sums of S (with its compensation), D
// and H into out[q * 4 + l] for q = S, S-compensation, D_g, D_e, H_mu, H_sigma, H_lambda.
// Zero-weight events are masked: they add nothing. LSE = M + ln(sum) with sum in [1, 2];
// without weights a lane adds M per event and the logarithm of the product of up to 256
// sums (at most 2^256, exact to a few ulps), which takes one logarithm per 256 events.
inline void gauss_exp_blocks(const GaussLaneConst& c, const double* x, const double* w, std::size_t n, double* out) {
  constexpr std::size_t kHalves = 4 / kLanes;
  constexpr std::size_t kProduct = 256 * 4;  // events per lane product (256 per lane)
  Vd s[kHalves], sc[kHalves], dg[kHalves], de[kHalves], hm[kHalves], hs[kHalves], hl[kHalves], prod[kHalves];
  for (std::size_t h = 0; h < kHalves; ++h) {
    s[h] = sc[h] = dg[h] = de[h] = hm[h] = hs[h] = hl[h] = splatv(0.0);
    prod[h] = splatv(1.0);
  }
  const Vd mu = splatv(c.mu), inv_sigma = splatv(c.s), c_g = splatv(c.c_g), c_e = splatv(c.c_e);
  const Vd lambda = splatv(c.lambda), half = splatv(0.5), one = splatv(1.0), zero = splatv(0.0);
  const Vd ninf = splatv(-std::numeric_limits<double>::infinity());
  const Vd dmu = splatv(c.dmu), dsigma = splatv(c.dsigma), dlz = splatv(c.dlz);
  const Vd inv_nu_g = splatv(c.inv_nu_g), inv_nu_e = splatv(c.inv_nu_e);
  for (std::size_t i = 0; i < n; i += 4) {
    for (std::size_t h = 0; h < kHalves; ++h) {
      const std::size_t k = i + h * kLanes;
      const Vd xv = loadv(x + k);
      const Vd u = (xv - mu) * inv_sigma;
      const Vd lg = c_g - half * u * u;
      const Vd le = c_e + lambda * xv;
      const Vd m = (lg > le) | (le != le) ? lg : le;  // the maximum ignoring a NaN operand
      const auto fin = (m - m) == zero;
      // One of exp(l_g - M), exp(l_e - M) is exp(0) = 1: only the other is computed.
      const auto g_max = lg == m;
      const Vd small = exp_nonpositive_lanes(g_max ? le - m : lg - m);
      const Vd eg = fin ? (g_max ? one : small) : zero, ee = fin ? (g_max ? small : one) : zero;
      const Vd sum = eg + ee;
      Vd wv = one;
      if (w) {
        wv = loadv(w + k);
        // sum lies in [1, 2] wherever M is finite (NaN aside): the unchecked logarithm serves.
        const Vd lse = fin ? (sum == sum ? m + log_lanes<false>(sum) : sum) : ninf;
        compensated_add(s[h], sc[h], wv != zero ? wv * lse : zero);
      } else {
        compensated_add(s[h], sc[h], fin ? m : ninf);
        prod[h] *= fin ? sum : one;
      }
      if (c.want_grad) {
        // A zero weight must not meet an infinite score (u overflows far from a narrow
        // peak): 0 * inf is NaN, so its lanes are selected away rather than multiplied by 0.
        const auto live = wv != zero;
        const Vd q = fin ? wv / sum : zero;
        const Vd qg = eg * q, qe = ee * q;  // w r_g, w r_e
        dg[h] += qg * inv_nu_g;
        de[h] += qe * inv_nu_e;
        hm[h] += live ? (inv_sigma * u - dmu) * qg : zero;
        hs[h] += live ? (inv_sigma * (u * u - one) - dsigma) * qg : zero;
        hl[h] += live ? (xv - dlz) * qe : zero;
      }
    }
    if (!w && ((i + 4) % kProduct == 0 || i + 4 == n)) {
      for (std::size_t h = 0; h < kHalves; ++h) {
        // A NaN product stays NaN; otherwise it is a normal number in [1, 2^256].
        compensated_add(s[h], sc[h], prod[h] == prod[h] ? log_lanes<false>(prod[h]) : prod[h]);
        prod[h] = one;
      }
    }
  }
  const Vd* all[7] = {s, sc, dg, de, hm, hs, hl};
  for (std::size_t qn = 0; qn < 7; ++qn)
    for (std::size_t h = 0; h < kHalves; ++h) storev(out + qn * 4 + h * kLanes, all[qn][h]);
}
