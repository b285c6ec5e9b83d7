// Lane code of the Crystal Ball gradient passes, included once per instruction set by
// compute/lanes_per_isa.inl. Element-wise arithmetic only (no madd), in the scalar formula's
// order; core and tail are both evaluated and selected per lane, ln(B -+ t) by log_lanes
// (within 1 ulp of std::log).
#include "inference/unbinned/pdf/lane_util.inl"

[[gnu::flatten]] inline void cb_grad_lanes(const CbLane& c, const double* x, std::size_t n, double* lp, double* g) {
  const Vd mu = splatv(c.mu), s = splatv(c.s), neg_alpha = splatv(-c.tail.alpha), b = splatv(c.tail.b);
  const Vd one = splatv(1.0), c0 = splatv(c.c0), log_a = splatv(c.tail.log_a), nn = splatv(c.tail.n);
  const Vd dmu = splatv(c.dmu), dsigma = splatv(c.dsigma), neg_dalpha = splatv(-c.dalpha), neg_dn = splatv(-c.dn);
  const Vd dalpha = splatv(c.dalpha), dn = splatv(c.dn), a_const = splatv(c.tail.a_const);
  const Vd a_coef = splatv(c.tail.a_coef), n_const = splatv(c.tail.n_const), n_over_a = splatv(c.tail.n_over_a);
  over_event_groups<4>(x, n, c.mu, lp, g, [&](const double* xs, double* lo, double* go) {
    const Vd t = (loadv(xs) - mu) * s;
    const auto core = t > neg_alpha;
    Vd col[4];
    if (all_lanes(core)) {  // the common case near the peak: no logarithm, no division
      storev(lo, splatv(-0.5) * t * t + c0);
      col[0] = t * s - dmu;
      col[1] = (t * t - one) * s - dsigma;
      col[2] = neg_dalpha;
      col[3] = neg_dn;
      store_event_major<4>(go, col);
      return;
    }
    const Vd u = core ? one : b - t;
    const Vd inv_u = one / u, log_u = log_lanes_fast(u);
    const Vd gt = nn * inv_u;
    storev(lo, core ? splatv(-0.5) * t * t + c0 : (log_a - nn * log_u) + c0);
    col[0] = core ? t * s - dmu : -gt * s - dmu;
    col[1] = core ? (t * t - one) * s - dsigma : (-(t * s) * gt - s) - dsigma;
    col[2] = core ? neg_dalpha : (a_const + a_coef * inv_u) - dalpha;
    col[3] = core ? neg_dn : ((n_const - log_u) - n_over_a * inv_u) - dn;
    store_event_major<4>(go, col);
  });
}

// The left tail where t < -alpha_l, else the right one where t > alpha_r, else the core; one
// division per term, its numerator chosen by side.
[[gnu::flatten]] inline void dcb_grad_lanes(const DcbLane& c, const double* x, std::size_t n, double* lp, double* g) {
  const Vd mu = splatv(c.mu), s = splatv(c.s), one = splatv(1.0), zero = splatv(0.0), c0 = splatv(c.c0);
  const Vd dmu = splatv(c.dmu), dsigma = splatv(c.dsigma);
  const Vd d2 = splatv(c.dal), d3 = splatv(c.dnl), d4 = splatv(c.dar), d5 = splatv(c.dnr);
  const Vd neg_al = splatv(-c.l.alpha), ar = splatv(c.r.alpha), bl = splatv(c.l.b), br = splatv(c.r.b);
  const Vd log_al = splatv(c.l.log_a), log_ar = splatv(c.r.log_a), nl = splatv(c.l.n), nr = splatv(c.r.n);
  const Vd a_const_l = splatv(c.l.a_const), a_const_r = splatv(c.r.a_const);
  const Vd a_coef_l = splatv(c.l.a_coef), a_coef_r = splatv(c.r.a_coef);
  const Vd n_const_l = splatv(c.l.n_const), n_const_r = splatv(c.r.n_const);
  const Vd n_over_a_l = splatv(c.l.n_over_a), n_over_a_r = splatv(c.r.n_over_a);
  over_event_groups<6>(x, n, c.mu, lp, g, [&](const double* xs, double* lo, double* go) {
    const Vd t = (loadv(xs) - mu) * s;
    const auto left = t < neg_al;
    const auto right = (t > ar) & ~left;
    const auto tail = left | right;
    Vd col[6];
    if (!any_lane(tail)) {
      storev(lo, splatv(-0.5) * t * t + c0);
      col[0] = t * s - dmu;
      col[1] = (-(t * s) * -t - s) - dsigma;  // the general formula at gt = -t
      col[2] = zero - d2;
      col[3] = zero - d3;
      col[4] = zero - d4;
      col[5] = zero - d5;
      store_event_major<6>(go, col);
      return;
    }
    const Vd u = left ? bl - t : (right ? br + t : one);
    const Vd log_u = log_lanes_fast(u);
    const Vd la = left ? log_al : log_ar, nt = left ? nl : nr;
    storev(lo, tail ? (la - nt * log_u) + c0 : splatv(-0.5) * t * t + c0);
    const Vd gt = tail ? (left ? nt : -nt) / u : -t;
    const Vd ta = (left ? a_const_l : a_const_r) + (left ? a_coef_l : a_coef_r) / u;
    const Vd tn = ((left ? n_const_l : n_const_r) - log_u) - (left ? n_over_a_l : n_over_a_r) / u;
    col[0] = -gt * s - dmu;
    col[1] = (-(t * s) * gt - s) - dsigma;
    col[2] = (left ? ta : zero) - d2;
    col[3] = (left ? tn : zero) - d3;
    col[4] = (right ? ta : zero) - d4;
    col[5] = (right ? tn : zero) - d5;
    store_event_major<6>(go, col);
  });
}
