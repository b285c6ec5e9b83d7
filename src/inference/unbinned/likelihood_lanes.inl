// Lane code of the generic fold of two processes, included once per instruction set by
// compute/lanes_per_isa.inl. Element-wise arithmetic only (no madd), with the exponential and
// logarithm of vmath's lanes, so every per-event value equals the block-wise fold's. Events go
// in groups of four, event 4k + l to lane l (two two-lane halves on the portable set), so the
// lane sums, and so the results, are the same on every instruction set.
#include "inference/unbinned/vmath_lanes.inl"

template <std::size_t, class T>
struct fold_dependent {
  using type = T;
};

// S (with its compensation) and the D lane sums of events [0, n) into out, w r_p and the
// liveness (1 for a nonzero weight, else 0) of every event into out.wr / out.live (padded with
// zeros to whole groups). Returns false, with out unspecified, when the maximum of some
// event's two terms is not finite: such pieces take the block-wise fold.
[[gnu::flatten]] inline bool fold2_lanes(const Fold2In& in, std::size_t n, Fold2Out& out) {
  constexpr std::size_t kHalves = 4 / kLanes;
  const Vd zero = splatv(0.0), one = splatv(1.0), ninf = splatv(-std::numeric_limits<double>::infinity());
  const Vd c0 = splatv(in.c[0]), c1 = splatv(in.c[1]);
  Vd s[kHalves], sc[kHalves], d0[kHalves], d1[kHalves];
  for (std::size_t h = 0; h < kHalves; ++h) s[h] = sc[h] = d0[h] = d1[h] = zero;
  // Locals, so that the stores below need not be assumed to change them.
  const bool live0 = in.live_proc[0], live1 = in.live_proc[1], want_grad = in.want_grad;
  const double *src0 = in.src[0], *src1 = in.src[1], *w = in.w;
  double *wr0 = out.wr[0], *wr1 = out.wr[1], *live_out = out.live;
  bool regular = true;
  for (std::size_t j = 0; j < n; j += 4) {
    // A last partial group runs on zero-padded copies: zero weights, finite terms.
    double p0[4] = {}, p1[4] = {}, pw[4] = {};
    const double *a0 = src0 + j, *a1 = src1 + j, *aw = w ? w + j : nullptr;
    if (j + 4 > n) {
      for (std::size_t l = 0; j + l < n; ++l) {
        p0[l] = a0[l];
        p1[l] = a1[l];
        pw[l] = aw ? aw[l] : 1.0;
      }
      a0 = p0;
      a1 = p1;
      aw = pw;
    }
    for (std::size_t h = 0; h < kHalves; ++h) {
      const std::size_t k = h * kLanes;
      const Vd l0 = live0 ? c0 + loadv(a0 + k) : ninf;
      const Vd l1 = live1 ? c1 + loadv(a1 + k) : ninf;
      // The maximum ignoring NaN operands, as the block-wise fold takes it.
      const Vd m0 = l0 > ninf ? l0 : ninf;
      const Vd m = l1 > m0 ? l1 : m0;
      const auto fin = (m - m) == zero;
      regular = regular && all_lanes(fin);
      // One of exp(l_0 - M), exp(l_1 - M) is exp(0) = 1: only the other is computed.
      const auto first_max = l0 == m;
      const Vd other = exp_lanes(fin ? (first_max ? l1 : l0) - m : zero);
      const Vd e0 = first_max ? one : other, e1 = first_max ? other : one;
      const Vd sum = e0 + e1;
      // sum lies in [1, 2] wherever M is finite (NaN aside): the unchecked logarithm serves.
      const Vd lse = sum == sum ? m + log_lanes<false>(sum) : sum;
      const Vd wv = aw ? loadv(aw + k) : one;
      const auto live = wv != zero;
      compensated_add(s[h], sc[h], live ? wv * lse : zero);
      if (!want_grad) continue;
      const Vd wq = live ? wv / sum : zero;
      const Vd r0 = live ? e0 * wq : zero, r1 = live ? e1 * wq : zero;
      d0[h] += r0;
      d1[h] += r1;
      storev(wr0 + j + k, r0);
      storev(wr1 + j + k, r1);
      storev(live_out + j + k, live ? one : zero);
    }
  }
  if (!regular) return false;
  for (std::size_t h = 0; h < kHalves; ++h) {
    storev(out.s + h * kLanes, s[h]);
    storev(out.sc + h * kLanes, sc[h]);
    storev(out.d[0] + h * kLanes, d0[h]);
    storev(out.d[1] + h * kLanes, d1[h]);
  }
  return true;
}

// The lanes of vector v of a group's 4 K contiguous entries (event-major, K per event) hold
// the flat positions f = v kLanes + l, of event f / K: the shuffle pattern that spreads the
// group's per-event values over them.
template <std::size_t K, std::size_t V>
inline auto spread_pattern() {
  using M = typename fold_dependent<K, Vi>::type;
  if constexpr (kLanes == 4)
    return M{static_cast<std::int64_t>((V * 4) / K), static_cast<std::int64_t>((V * 4 + 1) / K),
             static_cast<std::int64_t>((V * 4 + 2) / K), static_cast<std::int64_t>((V * 4 + 3) / K)};
  else
    return M{static_cast<std::int64_t>((V * 2) / K), static_cast<std::int64_t>((V * 2 + 1) / K)};
}

// acc[f] += wr(event of f) * g[f] over every group of four events, dead events masked out (a
// NaN or infinite score of a zero-weight event adds nothing); one running sum per flat
// position, so the order of the additions does not depend on the lane width.
template <std::size_t K, std::size_t... V>
inline void shape_group(const double* wr, const double* live, const double* g, Vd* acc, std::index_sequence<V...>) {
  Vd w4[4 / kLanes], l4[4 / kLanes];
  for (std::size_t h = 0; h < 4 / kLanes; ++h) {
    w4[h] = loadv(wr + h * kLanes);
    l4[h] = loadv(live + h * kLanes);
  }
  const Vd wa = w4[0], wb = w4[4 / kLanes - 1], la = l4[0], lb = l4[4 / kLanes - 1];
  const Vd zero = splatv(0.0);
  ((acc[V] += __builtin_shuffle(la, lb, spread_pattern<K, V>()) != zero
                  ? __builtin_shuffle(wa, wb, spread_pattern<K, V>()) * loadv(g + V * kLanes)
                  : zero),
   ...);
}

// h[q] = sum over the events of wr * g[event K + q] for events [0, n); wr and live padded
// to whole groups. The flat-position sums are added in position order.
template <std::size_t K>
[[gnu::flatten]] inline void shape_sums_lanes(const double* wr, const double* live, const double* g, std::size_t n,
                                              double* h) {
  constexpr std::size_t kVec = 4 * K / kLanes;
  Vd acc[kVec];
  for (std::size_t v = 0; v < kVec; ++v) acc[v] = splatv(0.0);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) shape_group<K>(wr + j, live + j, g + j * K, acc, std::make_index_sequence<kVec>{});
  if (j < n) {
    double pg[4 * K] = {};
    for (std::size_t f = 0; f < (n - j) * K; ++f) pg[f] = g[j * K + f];
    shape_group<K>(wr + j, live + j, pg, acc, std::make_index_sequence<kVec>{});
  }
  double flat[4 * K];
  for (std::size_t v = 0; v < kVec; ++v) storev(flat + v * kLanes, acc[v]);
  for (std::size_t q = 0; q < K; ++q) h[q] = 0.0;
  for (std::size_t f = 0; f < 4 * K; ++f) h[f % K] += flat[f];
}

inline void shape_sums_dispatch(std::size_t k, const double* wr, const double* live, const double* g, std::size_t n,
                                double* h) {
  switch (k) {
    case 1:
      return shape_sums_lanes<1>(wr, live, g, n, h);
    case 2:
      return shape_sums_lanes<2>(wr, live, g, n, h);
    case 3:
      return shape_sums_lanes<3>(wr, live, g, n, h);
    case 4:
      return shape_sums_lanes<4>(wr, live, g, n, h);
    case 5:
      return shape_sums_lanes<5>(wr, live, g, n, h);
    case 6:
      return shape_sums_lanes<6>(wr, live, g, n, h);
    case 7:
      return shape_sums_lanes<7>(wr, live, g, n, h);
    case 8:
      return shape_sums_lanes<8>(wr, live, g, n, h);
    default:
      return;
  }
}
