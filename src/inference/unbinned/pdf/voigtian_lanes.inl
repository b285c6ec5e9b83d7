// Lane code of the Voigtian gradient pass, included once per instruction set by
// compute/lanes_per_isa.inl. The four mixtures of the forward differences (at the parameters
// and with mu, sigma, gamma stepped) in one pass per event, sharing what is exactly the same:
// x - mu and the Lorentzian denominator where mu and gamma agree, the Gaussian factor where mu
// and sigma agree. Element-wise arithmetic only, with the exponential and logarithm of
// exp_block's and log_block's lanes: the values equal the block-wise pass's bit for bit.
#include "inference/unbinned/pdf/lane_util.inl"

// The inputs as vectors, made once per pass.
struct VoigtVec {
  Vd mu0, mu1, s2_0, s2_1, g2_0, g2_1, lz, lorentz[4], gauss[4], h[3], dz[3];
  explicit VoigtVec(const VoigtLane& c)
      : mu0(splatv(c.mu[0])),
        mu1(splatv(c.mu[1])),
        s2_0(splatv(c.s2[0])),
        s2_1(splatv(c.s2[1])),
        g2_0(splatv(c.g2[0])),
        g2_1(splatv(c.g2[1])),
        lz(splatv(c.lz)) {
    for (std::size_t k = 0; k < 4; ++k) {
      lorentz[k] = splatv(c.lorentz[k]);
      gauss[k] = splatv(c.gauss[k]);
    }
    for (std::size_t k = 0; k < 3; ++k) {
      h[k] = splatv(c.h[k]);
      dz[k] = splatv(c.dz[k]);
    }
  }
};

inline void voigt_group(const VoigtVec& c, const double* x, double* lo, double* go) {
  const Vd xv = loadv(x), half = splatv(-0.5), zero = splatv(0.0);
  const Vd ninf = splatv(-std::numeric_limits<double>::infinity());
  const Vd d0 = xv - c.mu0, d1 = xv - c.mu1;
  const Vd q0 = d0 * (half * d0), q1 = d1 * (half * d1);
  const Vd e0 = exp_lanes(q0 / c.s2_0), e1 = exp_lanes(q1 / c.s2_0), e2 = exp_lanes(q0 / c.s2_1);
  const Vd dd0 = d0 * d0;
  const Vd den0 = dd0 + c.g2_0;
  Vd v[4];
  v[0] = c.lorentz[0] / den0 + c.gauss[0] * e0;
  v[1] = c.lorentz[1] / (d1 * d1 + c.g2_0) + c.gauss[1] * e1;
  v[2] = c.lorentz[2] / den0 + c.gauss[2] * e2;
  v[3] = c.lorentz[3] / (dd0 + c.g2_1) + c.gauss[3] * e0;
  Vd l[4];
  for (std::size_t k = 0; k < 4; ++k) l[k] = v[k] > zero ? log_lanes_fast(v[k]) : ninf;  // -inf where V <= 0 or NaN
  storev(lo, l[0] - c.lz);
  Vd col[3];
  for (std::size_t k = 0; k < 3; ++k) col[k] = (l[k + 1] - l[0]) / c.h[k] - c.dz[k];
  store_event_major<3>(go, col);
}

[[gnu::flatten]] inline void voigt_grad_lanes(const VoigtLane& lane, const double* x, std::size_t n, double* lp,
                                              double* g) {
  const VoigtVec c(lane);
  over_event_groups<3>(x, n, lane.mu[0], lp, g,
                       [&](const double* xs, double* lo, double* go) { voigt_group(c, xs, lo, go); });
}
