// Lane code of the Chebyshev gradient pass, included once per instruction set by
// compute/lanes_per_isa.inl. Element-wise arithmetic only (no madd) in the scalar formula's
// order, with the logarithm of log_block's lanes: the values equal the block-wise pass's.
#include "inference/unbinned/pdf/lane_util.inl"

// The inputs as vectors, made once per pass.
template <std::size_t K>
struct ChebVec {
  Vd sum, width, log_i, c[K], dk[K];
  explicit ChebVec(const ChebLane& l) : sum(splatv(l.sum)), width(splatv(l.width)), log_i(splatv(l.log_i)) {
    for (std::size_t k = 0; k < K; ++k) {
      c[k] = splatv(l.c[k]);
      dk[k] = splatv(l.dk[k]);
    }
  }
};

// One group of kLanes events at x; false when some f is not positive and finite.
template <std::size_t K>
inline bool cheb_group(const ChebVec<K>& c, const double* x, double* lo, double* go) {
  const Vd one = splatv(1.0), two = splatv(2.0);
  const Vd xp0 = (two * loadv(x) - c.sum) / c.width;
  const Vd xp = xp0 < -one ? -one : (xp0 > one ? one : xp0);
  Vd t[K];
  t[0] = xp;
  Vd f = one + c.c[0] * xp;
  Vd tp = one;
  for (std::size_t k = 1; k < K; ++k) {
    t[k] = two * xp * t[k - 1] - tp;
    tp = t[k - 1];
    f += c.c[k] * t[k];
  }
  if (!all_lanes((f > splatv(0.0)) & (f < splatv(std::numeric_limits<double>::infinity())))) return false;
  storev(lo, log_lanes_fast(f) - c.log_i);
  const Vd inv_f = one / f;
  Vd col[K];
  col[0] = xp * inv_f;
  for (std::size_t k = 1; k < K; ++k) col[k] = t[k] * inv_f - c.dk[k];
  store_event_major<K>(go, col);
  return true;
}

// Flattened, so that the groups' logarithm stays in the loop rather than behind a call per
// group.
template <std::size_t K>
[[gnu::flatten]] inline bool cheb_grad_k(const ChebLane& lane, const double* x, std::size_t n, double* lp, double* g) {
  const ChebVec<K> c(lane);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    if (!cheb_group<K>(c, x + i, lp + i, g + i * K)) return false;
  if (i == n) return true;
  double xin[kLanes], lo[kLanes], go[kLanes * K];
  // Padding with a real event: only real events decide.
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
