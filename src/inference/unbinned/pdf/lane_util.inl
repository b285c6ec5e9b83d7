// Helpers of the densities' lane passes, included at the top of each density's lane body
// (itself included once per instruction set by compute/lanes_per_isa.inl; see there for Vd,
// Vi, kLanes and the primitives).
#include "inference/unbinned/vmath_lanes.inl"

template <std::size_t, class T>
struct lane_dependent {
  using type = T;
};

// Column vectors c[0..K) of kLanes events into the event-major rows g[l * K + q]: groups of
// four columns by a 4 x 4 (or 2 x 2) transpose, the rest element by element.
template <std::size_t K>
inline void store_event_major(double* g, const Vd* c) {
  using Vi = typename lane_dependent<K, Vi>::type;  // masks of the branch not taken stay unchecked
  std::size_t q = 0;
  if constexpr (kLanes == 4 && K == 2) {
    // Two columns: the four rows are eight consecutive doubles.
    storev(g, __builtin_shuffle(c[0], c[1], Vi{0, 4, 1, 5}));
    storev(g + 4, __builtin_shuffle(c[0], c[1], Vi{2, 6, 3, 7}));
    return;
  } else if constexpr (kLanes == 4) {
    for (; q + 4 <= K; q += 4) {
      const Vd t0 = __builtin_shuffle(c[q], c[q + 1], Vi{0, 4, 2, 6});
      const Vd t1 = __builtin_shuffle(c[q], c[q + 1], Vi{1, 5, 3, 7});
      const Vd t2 = __builtin_shuffle(c[q + 2], c[q + 3], Vi{0, 4, 2, 6});
      const Vd t3 = __builtin_shuffle(c[q + 2], c[q + 3], Vi{1, 5, 3, 7});
      storev(g + q, __builtin_shuffle(t0, t2, Vi{0, 1, 4, 5}));
      storev(g + K + q, __builtin_shuffle(t1, t3, Vi{0, 1, 4, 5}));
      storev(g + 2 * K + q, __builtin_shuffle(t0, t2, Vi{2, 3, 6, 7}));
      storev(g + 3 * K + q, __builtin_shuffle(t1, t3, Vi{2, 3, 6, 7}));
    }
  } else if constexpr (kLanes == 2) {
    for (; q + 2 <= K; q += 2) {
      storev(g + q, __builtin_shuffle(c[q], c[q + 1], Vi{0, 2}));
      storev(g + K + q, __builtin_shuffle(c[q], c[q + 1], Vi{1, 3}));
    }
  }
  for (; q < K; ++q) {
    double v[kLanes];
    storev(v, c[q]);
    for (std::size_t l = 0; l < kLanes; ++l) g[l * K + q] = v[l];
  }
}

// body(x, lp, g) on every group of kLanes events [i, i + kLanes) with its rows of K gradient
// entries; a last partial group runs on copies padded with `pad`, so that every event takes
// the same lane arithmetic.
template <std::size_t K, class Body>
inline void over_event_groups(const double* x, std::size_t n, double pad, double* lp, double* g, Body&& body) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) body(x + i, lp + i, g + i * K);
  if (i == n) return;
  double xin[kLanes], lo[kLanes], go[kLanes * K + 1];
  for (std::size_t l = 0; l < kLanes; ++l) xin[l] = i + l < n ? x[i + l] : pad;
  body(xin, lo, go);
  for (std::size_t l = 0; i + l < n; ++l) {
    lp[i + l] = lo[l];
    for (std::size_t q = 0; q < K; ++q) g[(i + l) * K + q] = go[l * K + q];
  }
}
