// Lane code of the Voigtian gradient pass, included once per instruction set by
// compute/lanes_per_isa.inl: the mixture and its exact derivatives in one pass per event
// (see VoigtLane). Element-wise arithmetic only, with the exponential and logarithm of
// exp_block's and log_block's lanes: log p equals the block-wise pass's bit for bit.
#include "inference/unbinned/pdf/lane_util.inl"

// The inputs as vectors, made once per pass.
struct VoigtVec {
  Vd mu, s2, g2, lorentz, gauss, lorentz_raw, gauss_raw, eta_s, eta_g, inv_sigma, inv_gamma, two_gamma, lz, dz[3];
  explicit VoigtVec(const VoigtLane& c)
      : mu(splatv(c.mu)),
        s2(splatv(c.s2)),
        g2(splatv(c.g2)),
        lorentz(splatv(c.lorentz)),
        gauss(splatv(c.gauss)),
        lorentz_raw(splatv(c.lorentz_raw)),
        gauss_raw(splatv(c.gauss_raw)),
        eta_s(splatv(c.eta_s)),
        eta_g(splatv(c.eta_g)),
        inv_sigma(splatv(c.inv_sigma)),
        inv_gamma(splatv(c.inv_gamma)),
        two_gamma(splatv(c.two_gamma)),
        lz(splatv(c.lz)) {
    for (std::size_t k = 0; k < 3; ++k) dz[k] = splatv(c.dz[k]);
  }
};

inline void voigt_group(const VoigtVec& c, const double* x, double* lo, double* go) {
  const Vd xv = loadv(x), half = splatv(-0.5), zero = splatv(0.0), one = splatv(1.0), two = splatv(2.0);
  const Vd ninf = splatv(-std::numeric_limits<double>::infinity());
  const Vd d = xv - c.mu;
  const Vd e = exp_lanes(d * (half * d) / c.s2);
  const Vd dd = d * d;
  const Vd den = dd + c.g2;
  const Vd lor = c.lorentz / den, gau = c.gauss * e;
  const Vd v = lor + gau;
  const auto pos = v > zero;  // false where V <= 0 or NaN
  storev(lo, (pos ? log_lanes_fast(v) : ninf) - c.lz);
  const Vd diff = c.lorentz_raw / den - c.gauss_raw * e;
  Vd dv[3];
  dv[0] = lor * (two * d / den) + gau * (d / c.s2);
  dv[1] = c.eta_s * diff + gau * (dd / c.s2 - one) * c.inv_sigma;
  dv[2] = c.eta_g * diff + lor * (c.inv_gamma - c.two_gamma / den);
  // An event where V underflows keeps the normaliser's term alone.
  Vd col[3];
  for (std::size_t k = 0; k < 3; ++k) col[k] = (pos ? dv[k] / v : zero) - c.dz[k];
  store_event_major<3>(go, col);
}

[[gnu::flatten]] inline void voigt_grad_lanes(const VoigtLane& lane, const double* x, std::size_t n, double* lp,
                                              double* g) {
  const VoigtVec c(lane);
  over_event_groups<3>(x, n, lane.mu, lp, g,
                       [&](const double* xs, double* lo, double* go) { voigt_group(c, xs, lo, go); });
}
