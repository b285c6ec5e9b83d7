// The HistFactory sample passes over the lane primitives of compute/simd_lanes.inl, included
// by kernels.cpp once per instruction set (TL_LANE_BODY of compute/lanes_per_isa.inl). The
// passes are element-wise: their values do not depend on the width.

// d (or nothing, then the first term) plus every term in order, for the bins from i.
template <int H, bool Two, bool ReadDelta>
inline Vd delta_vec(const TermSet<H>& t, const double* delta, std::size_t i) {
  Vd d = ReadDelta ? loadv(delta + i) : Vd{};
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    const Vd term = Two ? splatv(t.ca[h]) * loadv(t.a[h] + i) + splatv(t.cb[h]) * loadv(t.b[h] + i)
                        : splatv(t.ca[h]) * loadv(t.a[h] + i);
    d = (ReadDelta || h > 0) ? d + term : term;
  }
  return d;
}

template <int H, bool Two, bool ReadDelta>
inline double delta_one(const TermSet<H>& t, const double* delta, std::size_t i) {
  double d = ReadDelta ? delta[i] : 0.0;
#pragma GCC unroll 4
  for (int h = 0; h < H; ++h) {
    const double term = Two ? t.ca[h] * t.a[h][i] + t.cb[h] * t.b[h][i] : t.ca[h] * t.a[h][i];
    d = (ReadDelta || h > 0) ? d + term : term;
  }
  return d;
}

// With H == 0 and no delta the additive part is the base alone (no addition).
template <int H, bool Two, bool ReadDelta, int Mode, int Out>
void sample_pass(std::size_t n, const TermSet<H>& terms, double* delta, double* out, const double* base,
                 const double* gamma, double scale, double* bd, FloorPass* fp) {
  // A local copy: the stores to out could alias the caller's, which would keep every pointer
  // and coefficient in memory.
  const TermSet<H> t = terms;
  constexpr bool kHasD = H > 0 || ReadDelta;
  const Vd sv = splatv(scale);
  const Vd zero = {};
  Vd fl = zero, keep = zero, bad = zero;
  if constexpr (Out == kOutFloor) {
    fl = splatv(fp->floor);
    keep = splatv(fp->keep ? 1.0 : 0.0);
  }
  auto vec = [&](std::size_t i) __attribute__((always_inline)) {
    Vd d = zero;
    if constexpr (kHasD) d = delta_vec<H, Two, ReadDelta>(t, delta, i);
    if constexpr (Mode == kDeltaOnly) {
      storev(delta + i, d);
    } else {
      const Vd b = loadv(base + i);
      const Vd v = kHasD ? b + d : b;
      if constexpr (Out == kOutBd) storev(bd + i, v);
      const Vd f = Mode == kYieldGamma ? sv * loadv(gamma + i) : sv;
      const Vd o = loadv(out + i) + v * f;
      if constexpr (Out == kOutFloor) {
        bad += o - o;
        const Vd c = o < fl ? fl : o;
        storev(out + i, keep != zero ? c : zero);
      } else {
        storev(out + i, o);
      }
    }
  };
  std::size_t i = 0;
  for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
    vec(i);
    vec(i + kLanes);
  }
  if (i + kLanes <= n) {
    vec(i);
    i += kLanes;
  }
  double bad_tail = 0.0;
  for (; i < n; ++i) {
    double d = 0.0;
    if constexpr (kHasD) d = delta_one<H, Two, ReadDelta>(t, delta, i);
    if constexpr (Mode == kDeltaOnly) {
      delta[i] = d;
    } else {
      const double v = kHasD ? base[i] + d : base[i];
      if constexpr (Out == kOutBd) bd[i] = v;
      const double f = Mode == kYieldGamma ? scale * gamma[i] : scale;
      const double o = out[i] + v * f;
      if constexpr (Out == kOutFloor) {
        bad_tail += o - o;
        const double c = o < fp->floor ? fp->floor : o;
        out[i] = fp->keep ? c : 0.0;
      } else {
        out[i] = o;
      }
    }
  }
  if constexpr (Out == kOutFloor) fp->bad += hsum(bad) + bad_tail;
}

template <bool Two, bool ReadDelta, int Mode, int Out>
void sample_pass_h(std::span<const DeltaTerm> terms, std::size_t n, double* delta, double* out, const double* base,
                   const double* gamma, double scale, double* bd, FloorPass* fp) {
  switch (terms.size()) {
    case 0:
      return sample_pass<0, Two, ReadDelta, Mode, Out>(n, TermSet<0>(terms), delta, out, base, gamma, scale, bd, fp);
    case 1:
      return sample_pass<1, Two, ReadDelta, Mode, Out>(n, TermSet<1>(terms), delta, out, base, gamma, scale, bd, fp);
    case 2:
      return sample_pass<2, Two, ReadDelta, Mode, Out>(n, TermSet<2>(terms), delta, out, base, gamma, scale, bd, fp);
    case 3:
      return sample_pass<3, Two, ReadDelta, Mode, Out>(n, TermSet<3>(terms), delta, out, base, gamma, scale, bd, fp);
    default:
      return sample_pass<4, Two, ReadDelta, Mode, Out>(n, TermSet<4>(terms), delta, out, base, gamma, scale, bd, fp);
  }
}

template <int Mode, int Out>
void sample_pass_dispatch(bool two, bool read_delta, std::span<const DeltaTerm> terms, std::size_t n, double* delta,
                          double* out, const double* base, const double* gamma, double scale, double* bd,
                          FloorPass* fp) {
  if (two) {
    if (read_delta) return sample_pass_h<true, true, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
    return sample_pass_h<true, false, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
  }
  if (read_delta) return sample_pass_h<false, true, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
  return sample_pass_h<false, false, Mode, Out>(terms, n, delta, out, base, gamma, scale, bd, fp);
}

// One sample of channel_yields: its delta groups, then its yields (Out: plain, with bd, or
// finishing the means).
template <int Out>
void sample_into(const SampleTerms& s, std::size_t n, double* delta, double* out, FloorPass* fp) {
  std::span<const DeltaTerm> terms = s.terms;
  bool have_delta = false;
  for (std::size_t g = first_group(terms); g < terms.size(); g = first_group(terms)) {
    sample_pass_dispatch<kDeltaOnly, kOutPlain>(!terms[0].b.empty(), have_delta, terms.first(g), n, delta, nullptr,
                                                nullptr, nullptr, 0.0, nullptr, nullptr);
    have_delta = true;
    terms = terms.subspan(g);
  }
  const bool two = !terms.empty() && !terms[0].b.empty();
  double* const bd = Out == kOutBd ? s.bd.data() : nullptr;
  if (s.gamma.empty()) {
    sample_pass_dispatch<kYieldFlat, Out>(two, have_delta, terms, n, delta, out, s.base.data(), nullptr, s.scale, bd,
                                          fp);
  } else {
    sample_pass_dispatch<kYieldGamma, Out>(two, have_delta, terms, n, delta, out, s.base.data(), s.gamma.data(),
                                           s.scale, bd, fp);
  }
}

inline void channel_pass(std::span<double> out, std::span<const SampleTerms> samples, double* delta, FloorPass* fp) {
  const std::size_t n = out.size();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const SampleTerms& s = samples[i];
    if (fp != nullptr && i + 1 == samples.size()) {
      sample_into<kOutFloor>(s, n, delta, out.data(), fp);
    } else if (!s.bd.empty()) {
      sample_into<kOutBd>(s, n, delta, out.data(), nullptr);
    } else {
      sample_into<kOutPlain>(s, n, delta, out.data(), nullptr);
    }
  }
}

// normsys_polys for the full blocks of four factors.
inline void normsys_poly_blocks(const double* alpha, const double* coeffs, double* out, std::size_t blocks) {
  constexpr std::size_t kPer = 4 / kLanes;  // vectors per block
  for (std::size_t b = 0; b < blocks; ++b) {
    Vd a[kPer], p[kPer], v[kPer];
    for (std::size_t q = 0; q < kPer; ++q) {
      a[q] = loadv(alpha + 4 * b + q * kLanes);
      p[q] = a[q];
      v[q] = splatv(1.0);
    }
#pragma GCC unroll 6
    for (std::size_t k = 0; k < 6; ++k) {
      for (std::size_t q = 0; q < kPer; ++q) {
        v[q] += loadv(coeffs + 24 * b + 4 * k + q * kLanes) * p[q];
        p[q] *= a[q];
      }
    }
    for (std::size_t q = 0; q < kPer; ++q) storev(out + 4 * b + q * kLanes, v[q]);
  }
}

// ---- the unfused path's histosys on template differences ---------------------------------
// Element-wise, with the scalar formulas' operations in their order (nothing fused), so every
// element has the same value at any width.

// x in every lane (a negative zero stays negative).
inline Vd broadcast(double x) {
  Vd v;
  for (std::size_t l = 0; l < kLanes; ++l) v[l] = x;
  return v;
}

// delta[i] += (alpha * a[i]) * 0.5 + c * b[i] (code2), (alpha * a[i]) * 0.5 + (c * b[i]) * 0.0625
// (code4p inside |alpha| <= 1) or alpha * a[i] (linear).
template <int Kind>
void shifted_delta_pass(double* d, const double* a, const double* b, double alpha, double c, std::size_t n) {
  const Vd al = broadcast(alpha), cv = broadcast(c), half = broadcast(0.5), sixteenth = broadcast(0.0625);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Vd av = loadv(a + i);
    Vd t;
    if constexpr (Kind == kShiftCode2) {
      t = al * av * half + cv * loadv(b + i);
    } else if constexpr (Kind == kShiftPoly) {
      t = al * av * half + cv * loadv(b + i) * sixteenth;
    } else {
      t = al * av;
    }
    storev(d + i, loadv(d + i) + t);
  }
  for (; i < n; ++i) {
    if constexpr (Kind == kShiftCode2) {
      d[i] += alpha * a[i] * 0.5 + c * b[i];
    } else if constexpr (Kind == kShiftPoly) {
      d[i] += alpha * a[i] * 0.5 + c * b[i] * 0.0625;
    } else {
      d[i] += alpha * a[i];
    }
  }
}

// row[i] = 0 where y = dy[i] * fac[i] is 0, else y * slope, with slope = a[i] * 0.5 + dw * b[i]
// (code2), a[i] * 0.5 + dw * (b[i] * 0.0625) (code4p inside) or a[i] (linear).
template <int Kind>
void shifted_slope_pass(double* row, const double* dy, const double* fac, const double* a, const double* b, double dw,
                        std::size_t n) {
  const Vd dv = broadcast(dw), half = broadcast(0.5), sixteenth = broadcast(0.0625), zero = broadcast(0.0);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Vd y = loadv(dy + i) * loadv(fac + i);
    Vd t;
    if constexpr (Kind == kShiftCode2) {
      t = loadv(a + i) * half + dv * loadv(b + i);
    } else if constexpr (Kind == kShiftPoly) {
      t = loadv(a + i) * half + dv * (loadv(b + i) * sixteenth);
    } else {
      t = loadv(a + i);
    }
    storev(row + i, y == zero ? zero : y * t);
  }
  for (; i < n; ++i) {
    double t;
    if constexpr (Kind == kShiftCode2) {
      t = a[i] * 0.5 + dw * b[i];
    } else if constexpr (Kind == kShiftPoly) {
      t = a[i] * 0.5 + dw * (b[i] * 0.0625);
    } else {
      t = a[i];
    }
    const double y = dy[i] * fac[i];
    row[i] = y == 0.0 ? 0.0 : y * t;
  }
}

// sample_yields_keep: the bins below k with their gammas, then the rest with the scale alone.
template <bool Delta>
void yields_keep_pass(double* out, const double* base, const double* delta, const double* gamma, std::size_t k,
                      std::size_t n, double scale, double* bd, double* fac) {
  const Vd sv = broadcast(scale);
  std::size_t i = 0;
  for (; i + kLanes <= k; i += kLanes) {
    const Vd v = Delta ? loadv(base + i) + loadv(delta + i) : loadv(base + i);
    const Vd f = sv * loadv(gamma + i);
    storev(out + i, loadv(out + i) + v * f);
    storev(bd + i, v);
    storev(fac + i, f);
  }
  for (; i < k; ++i) {
    const double v = Delta ? base[i] + delta[i] : base[i];
    const double f = scale * gamma[i];
    out[i] += v * f;
    bd[i] = v;
    fac[i] = f;
  }
  for (; i + kLanes <= n; i += kLanes) {
    const Vd v = Delta ? loadv(base + i) + loadv(delta + i) : loadv(base + i);
    storev(out + i, loadv(out + i) + v * sv);
    storev(bd + i, v);
    storev(fac + i, sv);
  }
  for (; i < n; ++i) {
    const double v = Delta ? base[i] + delta[i] : base[i];
    out[i] += v * scale;
    bd[i] = v;
    fac[i] = scale;
  }
}

// ---- sample_yields_reverse with two terms per vector ----------------------------------------
// The two-lane sums of the reverse pass (lane 0 over the even bins, lane 1 over the odd ones,
// per term) kept two terms to a four-lane vector: each lane adds the same products in the
// same order as the two-lane pass, so the sums are the same. Called from the four-lane sets.

template <int H, bool Two, bool WithW, bool Gamma>
double reverse_pass_paired(std::size_t n, const double* dy, const double* bd, const double* gamma, double scale,
                           double* grad_gamma, const TermSet<H>& terms, double* dots) {
  using tl_compute::simd::lanes::V2;
  const TermSet<H> t = terms;
  constexpr int kPairs = H > 0 ? (H + 1) / 2 : 1;
  const V2 sv = {scale, scale};
  Vd da[kPairs], db[kPairs];
  for (int q = 0; q < kPairs; ++q) da[q] = db[q] = Vd{};
  double da_tail[TermSet<H>::N] = {}, db_tail[TermSet<H>::N] = {};
  V2 wv = {0.0, 0.0};
  double w_tail = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    V2 y;
    std::memcpy(&y, dy + i, sizeof y);
    if constexpr (H > 0) {
      V2 g = sv;
      if constexpr (Gamma) {
        V2 gv;
        std::memcpy(&gv, gamma + i, sizeof gv);
        g = sv * gv;
      }
      const V2 e = y * g;
      const Vd e4 = repeat_pair(e);
#pragma GCC unroll 2
      for (int q = 0; q < kPairs; ++q) {
        const int h0 = 2 * q, h1 = 2 * q + 1 < H ? 2 * q + 1 : 2 * q;
        da[q] += e4 * load_pair_halves(t.a[h0] + i, t.a[h1] + i);
        if constexpr (Two) db[q] += e4 * load_pair_halves(t.b[h0] + i, t.b[h1] + i);
      }
    }
    if constexpr (WithW) {
      V2 bv;
      std::memcpy(&bv, bd + i, sizeof bv);
      const V2 p = y * bv;
      if constexpr (Gamma) {
        V2 gv, gg;
        std::memcpy(&gv, gamma + i, sizeof gv);
        std::memcpy(&gg, grad_gamma + i, sizeof gg);
        wv += p * gv;
        gg = gg + p * sv;
        std::memcpy(grad_gamma + i, &gg, sizeof gg);
      } else {
        wv += p;
      }
    }
  }
  for (; i < n; ++i) {
    const double y = dy[i];
    if constexpr (H > 0) {
      const double e = y * (Gamma ? scale * gamma[i] : scale);
      for (int h = 0; h < H; ++h) {
        da_tail[h] += e * t.a[h][i];
        if constexpr (Two) db_tail[h] += e * t.b[h][i];
      }
    }
    if constexpr (WithW) {
      const double p = y * bd[i];
      if constexpr (Gamma) {
        w_tail += p * gamma[i];
        grad_gamma[i] += p * scale;
      } else {
        w_tail += p;
      }
    }
  }
  for (int h = 0; h < H; ++h) {
    const Vd& a = da[h / 2];
    const Vd& b = db[h / 2];
    const int l = 2 * (h % 2);
    dots[2 * h] = (a[l] + a[l + 1]) + da_tail[h];
    dots[2 * h + 1] = Two ? (b[l] + b[l + 1]) + db_tail[h] : 0.0;
  }
  return WithW ? (wv[0] + wv[1]) + w_tail : 0.0;
}

template <bool Two, bool WithW, bool Gamma>
double reverse_paired_h(std::span<const DeltaTerm> terms, std::size_t n, const double* dy, const double* bd,
                        const double* gamma, double scale, double* grad_gamma, double* dots) {
  switch (terms.size()) {
    case 0:
      return reverse_pass_paired<0, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<0>(terms), dots);
    case 1:
      return reverse_pass_paired<1, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<1>(terms), dots);
    case 2:
      return reverse_pass_paired<2, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<2>(terms), dots);
    case 3:
      return reverse_pass_paired<3, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<3>(terms), dots);
    default:
      return reverse_pass_paired<4, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<4>(terms), dots);
  }
}

template <bool WithW, bool Gamma>
double reverse_paired_dispatch(bool two, std::span<const DeltaTerm> terms, std::size_t n, const double* dy,
                               const double* bd, const double* gamma, double scale, double* grad_gamma, double* dots) {
  return two ? reverse_paired_h<true, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots)
             : reverse_paired_h<false, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots);
}
