// Lane code of the Chebyshev gradient pass, included once per instruction set by
// compute/lanes_per_isa.inl. Element-wise arithmetic only (no madd) in the scalar formula's
// order, with the logarithm of log_block's lanes: the values equal the block-wise pass's.
#include "inference/unbinned/pdf/lane_util.inl"

// One group of kLanes events at x; false when some f is not positive and finite. Flattened:
// the logarithm must not become a call per group.
template <std::size_t K>
[[gnu::flatten]] inline bool cheb_group(const ChebLane& c, const double* x, double* lo, double* go) {
  const Vd xp0 = (splatv(2.0) * loadv(x) - splatv(c.sum)) / splatv(c.width);
  const Vd xp = xp0 < splatv(-1.0) ? splatv(-1.0) : (xp0 > splatv(1.0) ? splatv(1.0) : xp0);
  Vd t[K];
  t[0] = xp;
  Vd f = splatv(1.0) + splatv(c.c[0]) * xp;
  Vd tp = splatv(1.0);
  for (std::size_t k = 1; k < K; ++k) {
    t[k] = splatv(2.0) * xp * t[k - 1] - tp;
    tp = t[k - 1];
    f += splatv(c.c[k]) * t[k];
  }
  if (!all_lanes((f > splatv(0.0)) & (f < splatv(std::numeric_limits<double>::infinity())))) return false;
  storev(lo, log_lanes_fast(f) - splatv(c.log_i));
  const Vd inv_f = splatv(1.0) / f;
  Vd col[K];
  col[0] = xp * inv_f;
  for (std::size_t k = 1; k < K; ++k) col[k] = t[k] * inv_f - splatv(c.dk[k]);
  store_event_major<K>(go, col);
  return true;
}

template <std::size_t K>
inline bool cheb_grad_k(const ChebLane& c, const double* x, std::size_t n, double* lp, double* g) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    if (!cheb_group<K>(c, x + i, lp + i, g + i * K)) return false;
  if (i == n) return true;
  double xin[kLanes], lo[kLanes], go[kLanes * K];
  // Padding at the middle of the range, where f need not be positive: only real events decide.
  for (std::size_t l = 0; l < kLanes; ++l) xin[l] = i + l < n ? x[i + l] : x[i];
  if (!cheb_group<K>(c, xin, lo, go)) return false;
  for (std::size_t l = 0; i + l < n; ++l) {
    lp[i + l] = lo[l];
    for (std::size_t q = 0; q < K; ++q) g[(i + l) * K + q] = go[l * K + q];
  }
  return true;
}

// The pass for orders 1 to kMaxLaneOrder; false (outputs unspecified) for any other order or
// when some event's f is not positive and finite, which the block-wise pass then reports.
inline bool cheb_grad_lanes(const ChebLane& c, std::size_t order, const double* x, std::size_t n, double* lp,
                            double* g) {
  switch (order) {
    case 1:
      return cheb_grad_k<1>(c, x, n, lp, g);
    case 2:
      return cheb_grad_k<2>(c, x, n, lp, g);
    case 3:
      return cheb_grad_k<3>(c, x, n, lp, g);
    case 4:
      return cheb_grad_k<4>(c, x, n, lp, g);
    case 5:
      return cheb_grad_k<5>(c, x, n, lp, g);
    case 6:
      return cheb_grad_k<6>(c, x, n, lp, g);
    case 7:
      return cheb_grad_k<7>(c, x, n, lp, g);
    case 8:
      return cheb_grad_k<8>(c, x, n, lp, g);
    default:
      return false;
  }
}
