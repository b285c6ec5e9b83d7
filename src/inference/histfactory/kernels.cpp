/*
 * Checks span lengths, turns run-time choices such as the number of terms or the presence of gamma
 * into template arguments, and then runs one loop over the bins. The three histosys accumulators
 * write their formulas out here, while the fused kernels ask wide() whether to run the avx2 or the
 * portable code. Forward kernels add yields to out, and sample_yields_reverse carries the bin
 * adjoints back to the term coefficients, the scale and gamma, reading the base + delta that a
 * forward pass kept in bd.
 */
#include "inference/histfactory/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "compute/lanes.hpp"

namespace tl_translate::pyhf::model::kernels {

using namespace tl_compute::simd::lanes;

tl_core::Status histosys_code0_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code0_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  double* d = delta.data();
  const double* n = nominal.data();
  // One coordinate serves all bins, so the template and the sign of the difference are chosen
  // once, outside the loop. Zero counts as the hi side. With alpha = -0.5, nominal 10 and lo 8,
  // the delta gains -0.5 * (10 - 8) = -1.
  const double* t = alpha >= 0.0 ? hi.data() : lo.data();
  const V2 a = splat(alpha);
  if (alpha >= 0.0) {
    for_pairs(
        delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + a * (load(t + i) - load(n + i))); },
        [&](std::size_t i) { d[i] += alpha * (t[i] - n[i]); });
  } else {
    for_pairs(
        delta.size(), [&](std::size_t i) { store(d + i, load(d + i) + a * (load(n + i) - load(t + i))); },
        [&](std::size_t i) { d[i] += alpha * (n[i] - t[i]); });
  }
  return {};
}

tl_core::Status histosys_code2_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code2_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  // The weight depends on alpha alone and is computed once. For alpha = 0.5, lo 8, nominal 10 and
  // hi 14, w is 0.25 and the bin gains 0.5 * 6 * 0.5 + 0.25 * (11 - 10) = 1.75.
  const double w = histosys_code2_weight(alpha).w;
  double* d = delta.data();
  const double *n = nominal.data(), *h = hi.data(), *l = lo.data();
  const V2 a = splat(alpha), wv = splat(w), half = splat(0.5);
  for_pairs(
      delta.size(),
      [&](std::size_t i) {
        const V2 hv = load(h + i), lv = load(l + i);
        store(d + i, load(d + i) + (a * (hv - lv) * half + wv * ((hv + lv) * half - load(n + i))));
      },
      [&](std::size_t i) { d[i] += alpha * (h[i] - l[i]) * 0.5 + w * ((h[i] + l[i]) * 0.5 - n[i]); });
  return {};
}

tl_core::Status histosys_code4p_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                 double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code4p_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  // Beyond one unit the formula is linear, which is code0. Exactly 1 and -1 stay with the
  // polynomial and agree with it: at alpha = 1, p is 3 - 10 + 15 = 8, so up = 4 and down = 2 give
  // 3 + 8 * 2 / 16 = 4, the plain up shift. A NaN alpha fails both comparisons and reaches the
  // bins through the polynomial.
  if (alpha > 1.0 || alpha < -1.0) return histosys_code0_delta_accumulate(delta, lo, nominal, hi, alpha);
  const double p = histosys_code4p_poly(alpha).w;
  double* d = delta.data();
  const double *n = nominal.data(), *h = hi.data(), *l = lo.data();
  const V2 a = splat(alpha), pv = splat(p), half = splat(0.5), sixteenth = splat(0.0625);
  for_pairs(
      delta.size(),
      [&](std::size_t i) {
        const V2 nv = load(n + i);
        const V2 up = load(h + i) - nv;
        const V2 down = nv - load(l + i);
        store(d + i, load(d + i) + (a * (up + down) * half + pv * (up - down) * sixteenth));
      },
      [&](std::size_t i) {
        const double up = h[i] - n[i];
        const double down = n[i] - l[i];
        d[i] += alpha * (up + down) * 0.5 + p * (up - down) * 0.0625;
      });
  return {};
}

// ---- fused per-sample kernels ---------------------------------------------------------------
// Each pass keeps the terms of up to kMaxFusedTerms histosys in registers; the per-element
// operations are those of the separate kernels of compute/simd.hpp (axpy_accumulate,
// two_term_accumulate, accumulate_yields[_gamma], product, dot, dot3, accumulate_product), so
// the values match them bit for bit.

namespace {

// What a sample pass computes: yields with a uniform factor, yields with a per-bin gamma, or the
// delta alone. These are template arguments, so the choice costs nothing per bin.
constexpr int kYieldFlat = 0;
constexpr int kYieldGamma = 1;
constexpr int kDeltaOnly = 2;

// The first H terms of a list, copied into fixed arrays so that loops over them have a
// compile-time length. The list must hold at least H terms. Only pointers are kept, so the slices'
// data must outlive the set, and b[h] may be read only when the terms have a second slice.
template <int H>
struct TermSet {
  // An array of length zero is not valid C++, so H = 0 still gets one unused entry.
  static constexpr int N = H > 0 ? H : 1;
  const double* a[N] = {};
  const double* b[N] = {};
  double ca[N] = {};
  double cb[N] = {};

  explicit TermSet(std::span<const DeltaTerm> t) {
    for (int h = 0; h < H; ++h) {
      a[h] = t[h].a.data();
      b[h] = t[h].b.data();
      ca[h] = t[h].ca;
      cb[h] = t[h].cb;
    }
  }
};

// What a yield pass does besides adding to out: nothing, keep base + delta in bd, or floor
// the finished means.
constexpr int kOutPlain = 0;
constexpr int kOutBd = 1;
constexpr int kOutFloor = 2;

// The floor of the last pass of a channel and what it found.
struct FloorPass {
  double floor;
  bool keep;
  // An infinite or NaN mean makes x - x NaN, and a NaN stays in the sum whatever is added later.
  // One comparison with 0 after the loop therefore replaces a test in every bin. It has to start
  // at 0.
  double bad;  // x - x summed over the means: 0 while all are finite
};

// Length of the first pass of a term list: at most kMaxFusedTerms terms, all of one form.
inline std::size_t first_group(std::span<const DeltaTerm> t) {
  // The loop below compares with t[0], which an empty list does not have.
  if (t.empty()) return 0;
  const std::size_t max = std::min(t.size(), kMaxFusedTerms);
  std::size_t k = 1;
  while (k < max && t[k].b.empty() == t[0].b.empty()) ++k;
  // Lists with b, b, no b give 2, and five terms of one form give 4, the limit of a pass.
  return k;
}

// Compile-time counterparts of ShiftForm. The switches in shifted_delta_accumulate and
// shifted_slope_row map one to the other.
constexpr int kShiftCode2 = 0;
constexpr int kShiftPoly = 1;
constexpr int kShiftLinear = 2;

// ---- lane code for several instruction sets ------------------------------------------------
// The passes of kernels_lanes.inl, compiled once per instruction set.

#define TL_LANE_BODY "inference/histfactory/kernels_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

// The sample passes of the lane code in use.
template <int Mode, int Out>
void sample_passes(bool two, bool read_delta, std::span<const DeltaTerm> terms, std::size_t n, double* delta,
                   double* out, const double* base, const double* gamma, double scale, double* bd,
                   FloorPass* fp = nullptr) {
  // Exactly one of the two copies may run: both add to out, so a second run would count the sample
  // twice.
  if (wide()) {
    return avx2::sample_pass_dispatch<Mode, Out>(two, read_delta, terms, n, delta, out, base, gamma, scale, bd, fp);
  }
  portable::sample_pass_dispatch<Mode, Out>(two, read_delta, terms, n, delta, out, base, gamma, scale, bd, fp);
}
// Checks a term list against a length: at most kMaxFusedTerms, every a (and b) as long as
// n, all with b or all without. Sets two.
[[gnu::cold, gnu::noinline]] tl_core::Status terms_error(const char* kernel, std::span<const DeltaTerm> terms,
                                                         std::size_t n) {
  // Entered only after check_terms has failed, so its tests repeat that function's conditions one
  // at a time to find the message. An empty list passes check_terms, which is why terms[0] can be
  // read below without a test. Keeping the string building here, out of line, leaves the
  // successful path small.
  if (terms.size() > kMaxFusedTerms) {
    return tl_core::validation_error(std::string(kernel) + ": at most " + std::to_string(kMaxFusedTerms) +
                                     " terms per pass, got " + std::to_string(terms.size()));
  }
  const bool two = !terms[0].b.empty();
  for (const DeltaTerm& t : terms) {
    if (t.a.size() != n) return length_error(kernel, n, t.a.size());
    if (t.b.empty() == two) {
      return tl_core::validation_error(std::string(kernel) + ": terms with and without a second slice in one pass");
    }
    if (two && t.b.size() != n) return length_error(kernel, n, t.b.size());
  }
  return {};
}

inline tl_core::Status check_terms(const char* kernel, std::span<const DeltaTerm> terms, std::size_t n, bool& two) {
  // The first term decides the form for the whole list, and an empty list counts as the form
  // without b.
  two = !terms.empty() && !terms[0].b.empty();
  bool ok = terms.size() <= kMaxFusedTerms;
  for (const DeltaTerm& t : terms) {
    // Folding the comparisons into one flag leaves a single branch after the loop. In the form
    // without b the expected length of b is 0, so this also catches a list that mixes the forms.
    ok &= t.a.size() == n && t.b.size() == (two ? n : 0);
  }
  if (!ok) [[unlikely]]
    return terms_error(kernel, terms, n);
  return {};
}

// Sums of one reverse pass: two lanes over the pairs, the odd last bin apart.
struct LaneSum {
  V2 v = {0.0, 0.0};
  double tail = 0.0;
  // The order of this sum is part of the result. Five bins x0 to x4 give ((x0 + x2) + (x1 + x3)) +
  // x4, and another grouping could round differently.
  double result() const { return (v[0] + v[1]) + tail; }
};

// Derivatives of out = bd * (scale * gamma), weighted by dy, for H terms. With dy = 2, bd = 5,
// gamma = 3, scale = 0.5 and a = 4, the bin adds e * a = 2 * 1.5 * 4 = 12 to the term's dot, 2 * 5
// * 3 = 30 to w and 2 * 5 * 0.5 = 5 to grad_gamma. The flags also guard the pointers: bd is read
// only under WithW, gamma only under Gamma, and grad_gamma is touched only under both.
template <int H, bool Two, bool WithW, bool Gamma>
double reverse_pass(std::size_t n, const double* dy, const double* bd, const double* gamma, double scale,
                    double* grad_gamma, const TermSet<H>& terms, double* dots) {
  const TermSet<H> t = terms;  // local, as in sample_pass
  const V2 sv = splat(scale);
  LaneSum w;
  LaneSum da[TermSet<H>::N], db[TermSet<H>::N];
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 y = load(dy + i);
    if constexpr (H > 0) {
      const V2 e = y * (Gamma ? sv * load(gamma + i) : sv);
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) {
        da[h].v += e * load(t.a[h] + i);
        if constexpr (Two) db[h].v += e * load(t.b[h] + i);
      }
    }
    if constexpr (WithW) {
      const V2 p = y * load(bd + i);
      if constexpr (Gamma) {
        w.v += p * load(gamma + i);
        store(grad_gamma + i, load(grad_gamma + i) + p * sv);
      } else {
        w.v += p;
      }
    }
  }
  // At most one bin is left. It goes to the separate tails, with the same operations as in the
  // pair loop.
  for (; i < n; ++i) {
    const double y = dy[i];
    if constexpr (H > 0) {
      const double e = y * (Gamma ? scale * gamma[i] : scale);
#pragma GCC unroll 4
      for (int h = 0; h < H; ++h) {
        da[h].tail += e * t.a[h][i];
        if constexpr (Two) db[h].tail += e * t.b[h][i];
      }
    }
    if constexpr (WithW) {
      const double p = y * bd[i];
      if constexpr (Gamma) {
        w.tail += p * gamma[i];
        grad_gamma[i] += p * scale;
      } else {
        w.tail += p;
      }
    }
  }
  // The dots are overwritten, whereas grad_gamma is added to, so a caller can collect several
  // samples in one grad_gamma but must use the dots after each call. The slot for b is set to 0
  // when there is no b, so it never holds an old value.
  for (int h = 0; h < H; ++h) {
    dots[2 * h] = da[h].result();
    dots[2 * h + 1] = Two ? db[h].result() : 0.0;
  }
  return WithW ? w.result() : 0.0;
}

template <bool Two, bool WithW, bool Gamma>
double reverse_pass_h(std::span<const DeltaTerm> terms, std::size_t n, const double* dy, const double* bd,
                      const double* gamma, double scale, double* grad_gamma, double* dots) {
  // Turns the run-time term count into the template argument H. Each case must match its H, since
  // TermSet reads that many entries. The default stands for four terms and relies on check_terms
  // having refused longer lists; raising kMaxFusedTerms needs more cases here, or further terms
  // would be dropped silently.
  switch (terms.size()) {
    case 0:
      return reverse_pass<0, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<0>(terms), dots);
    case 1:
      return reverse_pass<1, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<1>(terms), dots);
    case 2:
      return reverse_pass<2, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<2>(terms), dots);
    case 3:
      return reverse_pass<3, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<3>(terms), dots);
    default:
      return reverse_pass<4, Two, WithW, Gamma>(n, dy, bd, gamma, scale, grad_gamma, TermSet<4>(terms), dots);
  }
}

template <bool WithW, bool Gamma>
double reverse_pass_dispatch(bool two, std::span<const DeltaTerm> terms, std::size_t n, const double* dy,
                             const double* bd, const double* gamma, double scale, double* grad_gamma, double* dots) {
  return two ? reverse_pass_h<true, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots)
             : reverse_pass_h<false, WithW, Gamma>(terms, n, dy, bd, gamma, scale, grad_gamma, dots);
}

template <int Kind>
void shifted_delta_isa(double* d, const double* a, const double* b, double alpha, double c, std::size_t n) {
  if (wide()) return avx2::shifted_delta_pass<Kind>(d, a, b, alpha, c, n);
  portable::shifted_delta_pass<Kind>(d, a, b, alpha, c, n);
}

template <int Kind>
void shifted_slope_isa(double* row, const double* dy, const double* fac, const double* a, const double* b, double dw,
                       std::size_t n) {
  if (wide()) return avx2::shifted_slope_pass<Kind>(row, dy, fac, a, b, dw, n);
  portable::shifted_slope_pass<Kind>(row, dy, fac, a, b, dw, n);
}

}  // namespace

tl_core::Status sample_yields_keep(std::span<double> out, Slice base, Slice delta, Slice gamma, double scale,
                                   std::span<double> bd, std::span<double> fac) {
  constexpr const char* kName = "sample_yields_keep";
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same(kName, n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same(kName, n, delta.size()));
  // A gamma shorter than out is allowed, so the check is made only when gamma is too long. With
  // five bins and a gamma of three, the last two bins get the plain scale as their factor.
  if (gamma.size() > n) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  TL_TRY_VOID(check_same(kName, n, bd.size()));
  TL_TRY_VOID(check_same(kName, n, fac.size()));
  const std::size_t k = gamma.size();
  double *const o = out.data(), *const b = bd.data(), *const f = fac.data();
  const double *const bs = base.data(), *const d = delta.data(), *const g = gamma.data();
  const bool w = wide();
  // An empty delta may have a null data pointer, so its absence is a template argument and the
  // pass adds nothing to base, instead of testing in each bin.
  if (delta.empty()) {
    (w ? avx2::yields_keep_pass<false> : portable::yields_keep_pass<false>)(o, bs, d, g, k, n, scale, b, f);
  } else {
    (w ? avx2::yields_keep_pass<true> : portable::yields_keep_pass<true>)(o, bs, d, g, k, n, scale, b, f);
  }
  return {};
}

tl_core::Status shifted_delta_accumulate(std::span<double> delta, ShiftForm form, Slice a, Slice b, double alpha,
                                         double c) {
  const std::size_t n = delta.size();
  TL_TRY_VOID(check_same("shifted_delta_accumulate", n, a.size()));
  // The linear form has no second slice, so b may be empty there, and the call below passes a null
  // pointer and a zero weight in its place.
  if (form != ShiftForm::Linear) TL_TRY_VOID(check_same("shifted_delta_accumulate", n, b.size()));
  double* const d = delta.data();
  // A new ShiftForm needs a case here and in shifted_slope_row, because a form without one would
  // return success with delta unchanged. With a = 6, b = 1, alpha = 0.5 and c = 0.25, Code2 adds 3
  // * 0.5 + 0.25 = 1.75, as histosys_code2_delta_accumulate does for lo 8, nominal 10 and hi 14.
  switch (form) {
    case ShiftForm::Code2:
      shifted_delta_isa<kShiftCode2>(d, a.data(), b.data(), alpha, c, n);
      break;
    case ShiftForm::Poly:
      shifted_delta_isa<kShiftPoly>(d, a.data(), b.data(), alpha, c, n);
      break;
    case ShiftForm::Linear:
      shifted_delta_isa<kShiftLinear>(d, a.data(), nullptr, alpha, 0.0, n);
      break;
  }
  return {};
}

tl_core::Status shifted_slope_row(std::span<double> row, ShiftForm form, Slice dy, Slice fac, Slice a, Slice b,
                                  double dw) {
  const std::size_t n = row.size();
  TL_TRY_VOID(check_same("shifted_slope_row", n, dy.size()));
  TL_TRY_VOID(check_same("shifted_slope_row", n, fac.size()));
  TL_TRY_VOID(check_same("shifted_slope_row", n, a.size()));
  if (form != ShiftForm::Linear) TL_TRY_VOID(check_same("shifted_slope_row", n, b.size()));
  double* const r = row.data();
  // The coordinate enters only through dw, the slope of the weight that shifted_delta_accumulate
  // took as c, so both must come from the same alpha. For Code2 at alpha = 0.5, dw is 1; a = 6 and
  // b = 1 give the slope 3 + 1 = 4, and dy = 2 with fac = 1.5 makes the row entry 3 * 4 = 12.
  switch (form) {
    case ShiftForm::Code2:
      shifted_slope_isa<kShiftCode2>(r, dy.data(), fac.data(), a.data(), b.data(), dw, n);
      break;
    case ShiftForm::Poly:
      shifted_slope_isa<kShiftPoly>(r, dy.data(), fac.data(), a.data(), b.data(), dw, n);
      break;
    case ShiftForm::Linear:
      shifted_slope_isa<kShiftLinear>(r, dy.data(), fac.data(), a.data(), nullptr, 0.0, n);
      break;
  }
  return {};
}

tl_core::Status accumulate_delta_terms(std::span<double> delta, std::span<const DeltaTerm> terms, bool overwrite) {
  constexpr const char* kName = "accumulate_delta_terms";
  const std::size_t n = delta.size();
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  if (terms.empty()) {
    // The sum of no terms is 0, so overwriting must still clear what delta held before. Without
    // overwrite there is nothing to do.
    if (overwrite) std::fill(delta.begin(), delta.end(), 0.0);
    return {};
  }
  // Only the delta is wanted, so the yield arguments are null and the scale is a placeholder. When
  // overwriting, the old delta is not an input and the sum starts from the terms.
  sample_passes<kDeltaOnly, kOutPlain>(two, !overwrite, terms, n, delta.data(), nullptr, nullptr, nullptr, 0.0,
                                       nullptr);
  return {};
}

tl_core::Status accumulate_sample_yields(std::span<double> out, Slice base, Slice delta,
                                         std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                         std::span<double> bd) {
  constexpr const char* kName = "accumulate_sample_yields";
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same(kName, n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same(kName, n, delta.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  if (!bd.empty()) TL_TRY_VOID(check_same(kName, n, bd.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  // The delta is only read; the pass never writes through this pointer.
  double* const d = const_cast<double*>(delta.data());
  // Tells the pass whether there is a delta to read, since the pointer of an empty slice may be
  // null.
  const bool read = !delta.empty();
  // The four calls differ only in their template arguments, which fix whether gamma is read and bd
  // is written, so a null pointer is passed just where the chosen pass has no use for it.
  if (bd.empty()) {
    if (gamma.empty()) {
      sample_passes<kYieldFlat, kOutPlain>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale, nullptr);
    } else {
      sample_passes<kYieldGamma, kOutPlain>(two, read, terms, n, d, out.data(), base.data(), gamma.data(), scale,
                                            nullptr);
    }
  } else if (gamma.empty()) {
    sample_passes<kYieldFlat, kOutBd>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale, bd.data());
  } else {
    sample_passes<kYieldGamma, kOutBd>(two, read, terms, n, d, out.data(), base.data(), gamma.data(), scale, bd.data());
  }
  return {};
}

tl_core::Result<bool> accumulate_sample_yields_floor(std::span<double> out, Slice base, Slice delta,
                                                     std::span<const DeltaTerm> terms, Slice gamma, double scale,
                                                     double floor, bool keep) {
  constexpr const char* kName = "accumulate_sample_yields_floor";
  const std::size_t n = out.size();
  TL_TRY_VOID(check_same(kName, n, base.size()));
  if (!delta.empty()) TL_TRY_VOID(check_same(kName, n, delta.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  double* const d = const_cast<double*>(delta.data());
  const bool read = !delta.empty();
  // Filled in by the pass: floor and keep go in, bad comes back. It starts at 0, so a call with no
  // bins reports success.
  FloorPass fp{floor, keep, 0.0};
  if (gamma.empty()) {
    sample_passes<kYieldFlat, kOutFloor>(two, read, terms, n, d, out.data(), base.data(), nullptr, scale, nullptr, &fp);
  } else {
    sample_passes<kYieldGamma, kOutFloor>(two, read, terms, n, d, out.data(), base.data(), gamma.data(), scale, nullptr,
                                          &fp);
  }
  // NaN compares unequal to 0, so a single infinite or NaN mean makes this false.
  return fp.bad == 0.0;
}

tl_core::Status normsys_polys(Slice alpha, Slice coeffs, std::span<double> out) {
  const std::size_t n = alpha.size();
  const std::size_t blocks = n / 4;
  TL_TRY_VOID(check_same("normsys_polys", n, out.size()));
  // Counts blocks rounded up, as the last one is padded. Six factors need two blocks, 48
  // coefficients, though only the first block is full. A longer array is accepted.
  if (coeffs.size() < 24 * ((n + 3) / 4)) TL_TRY_VOID(length_error("normsys_polys", 24 * ((n + 3) / 4), coeffs.size()));
  if (wide()) {
    avx2::normsys_poly_blocks(alpha.data(), coeffs.data(), out.data(), blocks);
  } else {
    portable::normsys_poly_blocks(alpha.data(), coeffs.data(), out.data(), blocks);
  }
  // Factors after the last full block, one at a time with the block's interleaved layout: a
  // factor's coefficients lie four apart. For n = 6 and i = 5, c points at entry 25 and the loop
  // reads 25, 29, up to 45, leaving the padding unread.
  for (std::size_t i = 4 * blocks; i < n; ++i) {
    const double* c = coeffs.data() + 24 * blocks + (i - 4 * blocks);
    // Copied before out[i] is written, because out may be the same array as alpha. With a = 0.5,
    // first coefficients 0.2 and 0.1 and the rest 0, the result is 1 + 0.1 + 0.025 = 1.125.
    const double a = alpha[i];
    double p = a, v = 1.0;
    for (std::size_t k = 0; k < 6; ++k) {
      v += c[4 * k] * p;
      p *= a;
    }
    out[i] = v;
  }
  return {};
}

tl_core::Result<bool> channel_yields(std::span<double> out, std::span<const SampleTerms> samples,
                                     std::span<double> delta, bool finish, double floor, bool keep) {
  constexpr const char* kName = "channel_yields";
  const std::size_t n = out.size();
  // One pass of comparisons; the message comes from the slow path.
  bool ok = delta.size() >= n;
  for (const SampleTerms& s : samples) {
    ok &= s.base.size() == n && (s.gamma.empty() || s.gamma.size() == n) &&
          (s.bd.empty() || (s.bd.size() == n && !finish));
    // Unlike check_terms, this accepts any number of terms and a mix of forms, because the channel
    // pass splits the list into groups itself.
    for (const DeltaTerm& t : s.terms) ok &= t.a.size() == n && (t.b.empty() || t.b.size() == n);
  }
  if (!ok) [[unlikely]] {
    // Repeats the tests one by one to name the first length that is wrong. If every length is
    // right, the only condition left that can have failed is a bd given together with finish,
    // hence the message at the end.
    if (delta.size() < n) TL_TRY_VOID(length_error(kName, n, delta.size()));
    for (const SampleTerms& s : samples) {
      TL_TRY_VOID(check_same(kName, n, s.base.size()));
      if (!s.gamma.empty()) TL_TRY_VOID(check_same(kName, n, s.gamma.size()));
      if (!s.bd.empty()) TL_TRY_VOID(check_same(kName, n, s.bd.size()));
      for (const DeltaTerm& t : s.terms) {
        TL_TRY_VOID(check_same(kName, n, t.a.size()));
        if (!t.b.empty()) TL_TRY_VOID(check_same(kName, n, t.b.size()));
      }
    }
    return tl_core::validation_error("channel_yields: base + delta cannot be kept by a finishing pass");
  }
  FloorPass fp{floor, keep, 0.0};
  // The floor belongs to the last sample's pass, so without samples there is none to carry it.
  // With a null f, fp.bad stays 0 and the call returns true; a true result without finish
  // therefore says nothing about whether the means are finite.
  FloorPass* const f = finish && !samples.empty() ? &fp : nullptr;
  if (wide()) {
    avx2::channel_pass(out, samples, delta.data(), f);
    return fp.bad == 0.0;
  }
  portable::channel_pass(out, samples, delta.data(), f);
  return fp.bad == 0.0;
}

tl_core::Result<double> sample_yields_reverse(Slice dy, Slice bd, Slice gamma, double scale,
                                              std::span<double> grad_gamma, std::span<const DeltaTerm> terms,
                                              std::span<double> dots) {
  constexpr const char* kName = "sample_yields_reverse";
  const std::size_t n = dy.size();
  if (!bd.empty()) TL_TRY_VOID(check_same(kName, n, bd.size()));
  if (!gamma.empty()) TL_TRY_VOID(check_same(kName, n, gamma.size()));
  // A non-empty bd is the request for w and the gamma gradient. Without it only the dots are
  // computed and the returned value is 0.
  const bool with_w = !bd.empty();
  // grad_gamma is written only when both bd and gamma are present, so only then must its length
  // match.
  if (with_w && !gamma.empty()) TL_TRY_VOID(check_same(kName, n, grad_gamma.size()));
  bool two = false;
  TL_TRY_VOID(check_terms(kName, terms, n, two));
  // Two slots per term are needed even for terms without b, because the zero for the missing slice
  // is stored too. A longer dots is accepted, and its extra entries are left alone.
  if (dots.size() < 2 * terms.size()) {
    return tl_core::validation_error(std::string(kName) + ": dots length " + std::to_string(dots.size()) + " < 2 x " +
                                     std::to_string(terms.size()) + " terms");
  }
  const double *y = dy.data(), *b = bd.data(), *g = gamma.data();
  double* const gg = grad_gamma.data();
  double* const dp = dots.data();
  if (wide()) {
    if (with_w) {
      return gamma.empty() ? avx2::reverse_paired_dispatch<true, false>(two, terms, n, y, b, g, scale, gg, dp)
                           : avx2::reverse_paired_dispatch<true, true>(two, terms, n, y, b, g, scale, gg, dp);
    }
    return gamma.empty() ? avx2::reverse_paired_dispatch<false, false>(two, terms, n, y, b, g, scale, gg, dp)
                         : avx2::reverse_paired_dispatch<false, true>(two, terms, n, y, b, g, scale, gg, dp);
  }
  // The portable route, with the same four choices as above: bd and gamma become template
  // arguments here, the form of the terms in reverse_pass_dispatch and their number in
  // reverse_pass_h.
  if (with_w) {
    return gamma.empty() ? reverse_pass_dispatch<true, false>(two, terms, n, y, b, g, scale, gg, dp)
                         : reverse_pass_dispatch<true, true>(two, terms, n, y, b, g, scale, gg, dp);
  }
  return gamma.empty() ? reverse_pass_dispatch<false, false>(two, terms, n, y, b, g, scale, gg, dp)
                       : reverse_pass_dispatch<false, true>(two, terms, n, y, b, g, scale, gg, dp);
}

}  // namespace tl_translate::pyhf::model::kernels
