// The observation terms of the covariate fit over lanes of observations, written once for a
// vector width and included by scm_fit.cpp once per instruction set, each copy in a namespace
// of its own. The includer defines V (kLanes doubles), M (kLanes 64-bit integers), splat, the
// vector math vexp, vexpm1, vlog and vpow, and halves (the sum of the two halves of a V as four
// lanes; the identity for four lanes). The sum of a point's terms is acc0 + acc1 + ... over the
// blocks of kLanes observations in order, then the four lanes of halves(acc) as
// (h0 + h1) + (h2 + h3), in terms() and terms_points() alike.

inline M lane_index() {
  M m{};
  for (std::size_t i = 0; i < kLanes; ++i) m[i] = static_cast<long long>(i);
  return m;
}

inline double fold(V acc) {
  const V4 h = halves(acc);
  return (h[0] + h[1]) + (h[2] + h[3]);
}

// The first m (<= kLanes) values of p in the low lanes of a V whose other lanes are fill.
inline V load_part(const double* p, std::size_t m, double fill) {
  V v = splat(fill);
  if (m == kLanes) {
    std::memcpy(&v, p, sizeof(V));
  } else {
    std::memcpy(&v, p, m * sizeof(double));
  }
  return v;
}

// The terms of one point. With kept_decay, e^(-ke t) is kept there as well (n rounded up to
// kLanes).
double terms(const LaneInputs& in, const double* t, const double* y, const double* log_y, std::size_t n,
             double* kept_decay) {
  const V floor = splat(1e-30), zero = splat(0.0), half = splat(0.5);
  const V neg_ke = splat(-in.ke), neg_d = splat(-in.d), scale = splat(in.scale), neg_inv_d = splat(-1.0 / in.d);
  const V a = splat(in.a), b = splat(in.b);
  V acc = zero;
  // Two blocks of observations at a time, each call of one stage after the other.
  for (std::size_t i = 0; i < n; i += 2 * kLanes) {
    const std::size_t nb = n - i > kLanes ? 2 : 1;
    V tt[2], yy[2], ly[2], c[2], w[2], term[2];
    std::size_t m[2];
    for (std::size_t h = 0; h < nb; ++h) {
      const std::size_t at = i + kLanes * h;
      m[h] = n - at < kLanes ? n - at : kLanes;
      tt[h] = load_part(t + at, m[h], 0.0);
      yy[h] = load_part(y + at, m[h], 1.0);
      ly[h] = load_part(log_y + at, m[h], 0.0);
    }
    V g[2];
    for (std::size_t h = 0; h < nb; ++h) g[h] = in.equal ? tt[h] : vexpm1(neg_d * tt[h]) * neg_inv_d;
    for (std::size_t h = 0; h < nb; ++h) {
      const V decay = vexp(neg_ke * tt[h]);
      if (kept_decay != nullptr) std::memcpy(kept_decay + i + kLanes * h, &decay, sizeof(V));
      c[h] = scale * decay * g[h];
      c[h] = c[h] > floor ? c[h] : floor;
    }
    if (in.kind == pk::ErrorModelKind::Exponential) {
      for (std::size_t h = 0; h < nb; ++h) w[h] = vlog(c[h]);
      for (std::size_t h = 0; h < nb; ++h) {
        const V dl = ly[h] - w[h];
        const V value = splat(in.log_sigma) + ly[h] + half * dl * dl * splat(in.inv_var_exp);
        term[h] = yy[h] > zero ? value : splat(1e12);
      }
    } else {
      V part[2];
      for (std::size_t h = 0; h < nb; ++h) {
        switch (in.kind) {
          case pk::ErrorModelKind::Additive:
            w[h] = a * a;
            break;
          case pk::ErrorModelKind::Proportional:
            w[h] = (a * c[h]) * (a * c[h]);
            break;
          case pk::ErrorModelKind::Combined:
            w[h] = a * a + (b * c[h]) * (b * c[h]);
            break;
          default: {
            const V sd = a * vpow(c[h], b);
            w[h] = sd * sd;
            break;
          }
        }
        const V r = yy[h] - c[h];
        part[h] = half * r * r / w[h];
        w[h] = vlog(w[h]);
      }
      for (std::size_t h = 0; h < nb; ++h) term[h] = part[h] + half * w[h];
    }
    const M lane = lane_index();
    for (std::size_t h = 0; h < nb; ++h) {
      term[h] = lane < static_cast<long long>(m[h]) ? term[h] : zero;
      acc += term[h];
    }
  }
  return fold(acc);
}

// terms() at k <= kBatch points over the same observations: each point's arithmetic is that of
// terms() (so each sum is the same to the bit), while the observations are loaded once,
// e^(-ke t) is shared by the points of equal ke and the absorption factor by those of equal d.
template <pk::ErrorModelKind Kind>
void terms_points(const LaneInputs& in, const Points& pt, const double* t, const double* y, const double* log_y,
                  std::size_t n, double* out) {
  const V floor = splat(1e-30), zero = splat(0.0), half = splat(0.5);
  const V a = splat(in.a), b = splat(in.b);
  const std::size_t k = pt.k;
  // Held apart from pt, which the calls might change as far as the compiler knows.
  const std::size_t n_unique = pt.n_unique;
  const std::size_t known = pt.known_decay != nullptr ? pt.known_slot : kBatch;
  // Each sum starts as 0 + the first block's terms.
  V acc[kBatch];
  for (std::size_t i = 0; i < n; i += kLanes) {
    const std::size_t m = n - i < kLanes ? n - i : kLanes;
    const V tt = load_part(t + i, m, 0.0), yy = load_part(y + i, m, 1.0), ly = load_part(log_y + i, m, 0.0);
    // Stage by stage over the points, so that the calls of one stage follow one another.
    V decay[kBatch], g[kBatch], c[kBatch], w[kBatch];
    for (std::size_t u = 0; u < n_unique; ++u) {
      if (u == known) {
        std::memcpy(&decay[u], pt.known_decay + i, sizeof(V));
      } else {
        decay[u] = vexp(splat(pt.neg_ke[u]) * tt);
      }
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (pt.same_d[j] == j) {
        g[j] = pt.equal[j] ? tt : vexpm1(splat(pt.neg_d[j]) * tt) * splat(pt.neg_inv_d[j]);
      } else {
        g[j] = g[pt.same_d[j]];
      }
      const V cj = splat(pt.scale[j]) * decay[pt.slot[j]] * g[j];
      c[j] = cj > floor ? cj : floor;
    }
    const M keep = lane_index() < static_cast<long long>(m);
    if constexpr (Kind == pk::ErrorModelKind::Exponential) {
      for (std::size_t j = 0; j < k; ++j) w[j] = vlog(c[j]);
      for (std::size_t j = 0; j < k; ++j) {
        const V dl = ly - w[j];
        const V value = splat(in.log_sigma) + ly + half * dl * dl * splat(in.inv_var_exp);
        V term = yy > zero ? value : splat(1e12);
        term = keep ? term : zero;
        acc[j] = i == 0 ? zero + term : acc[j] + term;
      }
    } else {
      for (std::size_t j = 0; j < k; ++j) {
        if constexpr (Kind == pk::ErrorModelKind::Additive) {
          w[j] = a * a;
        } else if constexpr (Kind == pk::ErrorModelKind::Proportional) {
          w[j] = (a * c[j]) * (a * c[j]);
        } else if constexpr (Kind == pk::ErrorModelKind::Combined) {
          w[j] = a * a + (b * c[j]) * (b * c[j]);
        } else {
          const V sd = a * vpow(c[j], b);
          w[j] = sd * sd;
        }
        const V r = yy - c[j];
        // The division runs while the logarithm is computed.
        const V part = half * r * r / w[j];
        V term = part + half * vlog(w[j]);
        term = keep ? term : zero;
        acc[j] = i == 0 ? zero + term : acc[j] + term;
      }
    }
  }
  // fold() of two points at a time: the pairwise sums of both, then the sum of their halves.
  std::size_t j = 0;
  for (; j + 2 <= k; j += 2) {
    const __m256d pairs = _mm256_hadd_pd((__m256d)halves(acc[j]), (__m256d)halves(acc[j + 1]));
    const __m128d sums = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    _mm_storeu_pd(out + j, sums);
  }
  if (j < k) out[j] = fold(acc[j]);
}

void terms_points(const LaneInputs& in, const Points& pt, const double* t, const double* y, const double* log_y,
                  std::size_t n, double* out) {
  switch (in.kind) {
    case pk::ErrorModelKind::Additive:
      return terms_points<pk::ErrorModelKind::Additive>(in, pt, t, y, log_y, n, out);
    case pk::ErrorModelKind::Proportional:
      return terms_points<pk::ErrorModelKind::Proportional>(in, pt, t, y, log_y, n, out);
    case pk::ErrorModelKind::Combined:
      return terms_points<pk::ErrorModelKind::Combined>(in, pt, t, y, log_y, n, out);
    case pk::ErrorModelKind::Exponential:
      return terms_points<pk::ErrorModelKind::Exponential>(in, pt, t, y, log_y, n, out);
    default:
      return terms_points<pk::ErrorModelKind::Power>(in, pt, t, y, log_y, n, out);
  }
}
