#include "inference/histfactory/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include <unordered_map>
#include <unordered_set>

#include "compute/simd.hpp"
#include "compute/switches.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"
#include "support/special.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::pyhf::model {

namespace {

// ---- small helpers -------------------------------------------------------------------

template <class T>
void append_piece(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    tl_support::append_float(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else {
    out += v;
  }
}

template <class... Ts>
std::string cat(const Ts&... parts) {
  std::string out;
  (append_piece(out, parts), ...);
  return out;
}

double ln_gamma(double x) { return tl_support::special::lgamma(x); }

// lnGamma(k + 1), from a table for small whole k (the same values the routine gives).
double ln_factorial_of(double k) {
  constexpr std::size_t kTable = 1u << 14;
  static const std::vector<double> table = [] {
    std::vector<double> t(kTable);
    for (std::size_t i = 0; i < kTable; ++i) t[i] = ln_gamma(static_cast<double>(i) + 1.0);
    return t;
  }();
  if (k >= 0.0 && k < static_cast<double>(kTable)) {
    const auto i = static_cast<std::size_t>(k);
    if (static_cast<double>(i) == k) return table[i];
  }
  return ln_gamma(k + 1.0);
}

std::unexpected<tl_core::Error> length_mismatch(std::size_t expected, std::size_t got) {
  return tl_core::validation_error(cat("Parameter length mismatch: expected ", expected, ", got ", got));
}

// The plain likelihood and the gradients refuse non-finite parameters: a NaN would
// otherwise be floored into a finite, meaningless value.
Status require_finite(std::span<const double> x) {
  for (double v : x) {
    if (!std::isfinite(v)) return tl_core::validation_error("params must contain only finite values");
  }
  return {};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- interpolation with slopes ----------------------------------------------------------

struct ValSlope {
  double v;
  double d;
};

ValSlope normsys_linear(double alpha, double hi, double lo) {
  if (alpha >= 0.0) return {1.0 + alpha * (hi - 1.0), hi - 1.0};
  return {1.0 + alpha * (1.0 - lo), 1.0 - lo};
}

// Coefficients a1..a6 of the code4 polynomial.
void code4_coefficients(double hi, double lo, double a[6]) {
  const double lhi = std::log(hi);
  const double llo = std::log(lo);
  const double b1 = hi - 1.0;
  const double b2 = lo - 1.0;
  const double b3 = hi * lhi;
  const double b4 = -lo * llo;
  const double b5 = hi * lhi * lhi;
  const double b6 = lo * llo * llo;
  a[0] = (15.0 * b1 - 15.0 * b2 - 7.0 * b3 - 7.0 * b4 + b5 - b6) / 16.0;
  a[1] = (24.0 * b1 + 24.0 * b2 - 9.0 * b3 + 9.0 * b4 + b5 + b6) / 16.0;
  a[2] = (-5.0 * b1 + 5.0 * b2 + 5.0 * b3 + 5.0 * b4 - b5 + b6) / 8.0;
  a[3] = (-12.0 * b1 - 12.0 * b2 + 7.0 * b3 - 7.0 * b4 - b5 - b6) / 8.0;
  a[4] = (3.0 * b1 - 3.0 * b2 - 3.0 * b3 - 3.0 * b4 + b5 - b6) / 16.0;
  a[5] = (8.0 * b1 + 8.0 * b2 - 5.0 * b3 + 5.0 * b4 + b5 + b6) / 16.0;
}

// The prepared path computes these once per modifier; the plain path when needed (same values).
using detail::NormsysCoeffs;

NormsysCoeffs normsys_coeffs(double hi, double lo) {
  NormsysCoeffs c{};
  if (hi > 0.0 && lo > 0.0) {
    c.ln_hi = std::log(hi);
    c.ln_lo = std::log(lo);
    code4_coefficients(hi, lo, c.a);
  }
  return c;
}

inline ValSlope normsys_value_slope(double alpha, double hi, double lo, std::uint8_t code,
                             const NormsysCoeffs* cached = nullptr) {
  if (hi <= 0.0 || lo <= 0.0) return normsys_linear(alpha, hi, lo);
  if (code != kNormsysCode4 || std::fabs(alpha) >= 1.0) {
    const double l = cached ? (alpha >= 0.0 ? cached->ln_hi : cached->ln_lo) : std::log(alpha >= 0.0 ? hi : lo);
    const double v = std::exp(std::fabs(alpha) * l);
    return {v, alpha >= 0.0 ? v * l : -v * l};
  }
  double local[6];
  const double* a = local;
  if (cached) {
    a = cached->a;
  } else {
    code4_coefficients(hi, lo, local);
  }
  double pw[7];
  pw[0] = 1.0;
  pw[1] = alpha;
#pragma GCC unroll 5
  for (int k = 2; k <= 6; ++k) pw[k] = pw[k - 1] * alpha;
  double v = 1.0;
  double d = 0.0;
#pragma GCC unroll 6
  for (int k = 1; k <= 6; ++k) {
    v += a[k - 1] * pw[k];
    d += static_cast<double>(k) * a[k - 1] * pw[k - 1];
  }
  return {v, d};
}

// The factor alone (the same operations as the value of normsys_value_slope).
inline double normsys_value(double alpha, double hi, double lo, std::uint8_t code, const NormsysCoeffs* cached) {
  if (hi <= 0.0 || lo <= 0.0) return normsys_linear(alpha, hi, lo).v;
  if (code != kNormsysCode4 || std::fabs(alpha) >= 1.0) {
    const double l = cached ? (alpha >= 0.0 ? cached->ln_hi : cached->ln_lo) : std::log(alpha >= 0.0 ? hi : lo);
    return std::exp(std::fabs(alpha) * l);
  }
  double local[6];
  const double* a = local;
  if (cached) {
    a = cached->a;
  } else {
    code4_coefficients(hi, lo, local);
  }
  double pw = alpha;
  double v = 1.0;
#pragma GCC unroll 6
  for (int k = 1; k <= 6; ++k) {
    v += a[k - 1] * pw;
    pw *= alpha;
  }
  return v;
}

inline ValSlope alpha_value_slope(double theta, const ConstraintTerm& term) {
  const double r = term.rel_uncertainty;
  if (term.kind == ConstraintTerm::Kind::Gamma && r > 0.0) return {(theta - 1.0) / r, 1.0 / r};
  if (term.kind == ConstraintTerm::Kind::LogNormal && r > 0.0) {
    const double l = std::log1p(r);
    const double e = std::exp(theta * std::log(1.0 + r));
    return {(e - 1.0) / r, e * l / r};
  }
  return {theta, 1.0};
}

// Histosys delta of one bin, its slope in alpha and its slope in the base yield (the
// templates held constant).
struct HistoTerms {
  double v;
  double d_alpha;
  double d_base;
};

HistoTerms histosys_terms(double alpha, double lo, double nominal, double hi, std::uint8_t code) {
  if (code == kHistosysCode2) {
    const auto [w, dw] = tl_compute::simd::histosys_code2_weight(alpha);
    const double s = (hi - lo) * 0.5;
    const double a = (hi + lo) * 0.5 - nominal;
    return {alpha * (hi - lo) * 0.5 + w * a, s + dw * a, -w};
  }
  if (code == kHistosysCode4p) {
    if (alpha > 1.0) return {alpha * (hi - nominal), hi - nominal, -alpha};
    if (alpha < -1.0) return {alpha * (nominal - lo), nominal - lo, alpha};
    const auto [p, dp] = tl_compute::simd::histosys_code4p_poly(alpha);
    const double up = hi - nominal;
    const double down = nominal - lo;
    const double s = (up + down) * 0.5;
    const double a = (up - down) * 0.0625;
    return {alpha * (up + down) * 0.5 + p * (up - down) * 0.0625, s + dp * a, -0.125 * p};
  }
  if (alpha >= 0.0) return {alpha * (hi - nominal), hi - nominal, -alpha};
  return {alpha * (nominal - lo), nominal - lo, alpha};
}

const ConstraintTerm& term_of(const HistFactoryModel& m, std::size_t idx) {
  static const ConstraintTerm kDefault{};
  return idx < m.parameters.size() ? m.parameters[idx].constraint_term : kDefault;
}

const TemplateMorphing* first_morphing(const ModelSample& s) {
  for (const auto& mod : s.modifiers) {
    if (const auto* tm = std::get_if<TemplateMorphing>(&mod)) return tm;
  }
  return nullptr;
}

std::pair<double, double> horner(const std::vector<double>& coeffs, double theta) {
  double v = 0.0;
  double d = 0.0;
  for (auto it = coeffs.rbegin(); it != coeffs.rend(); ++it) {
    d = d * theta + v;
    v = v * theta + *it;
  }
  return {v, d};
}

// ---- expected yields of one sample ---------------------------------------------------------

struct SampleBuffers {
  std::span<double> delta;
  std::span<double> factor;
  std::span<double> base;
  double* store_bd = nullptr;      // optional: base + delta per bin
  double* store_factor = nullptr;  // optional: factor per bin
  // Optional, prepared path: one plan entry per modifier of the sample, and the histosys
  // template combinations the entries point into.
  const detail::ModifierPlan* plan = nullptr;
  const double* histo_data = nullptr;
};

// Base yields of a sample, cut at the channel's bin count: the nominal yields, or the first
// template-morphing polynomial evaluated into buf.
Result<std::span<const double>> sample_base(const ModelSample& s, std::span<const double> x, std::size_t n_bins,
                                            std::span<double> buf) {
  if (const auto* tm = first_morphing(s)) {
    if (tm->param_idx >= x.size()) {
      return tl_core::validation_error(
          cat("TemplateMorphing param index out of range: idx=", tm->param_idx, " len=", x.size()));
    }
    const double theta = x[tm->param_idx];
    const std::size_t n = std::min(tm->coefficients.size(), n_bins);
    for (std::size_t j = 0; j < n; ++j) buf[j] = horner(tm->coefficients[j], theta).first;
    return std::span<const double>(buf.data(), n);
  }
  return std::span<const double>(s.nominal.data(), std::min(s.nominal.size(), n_bins));
}

std::unexpected<tl_core::Error> gamma_error(const char* kind, std::size_t idx, std::size_t len) {
  return tl_core::validation_error(cat(kind, " gamma index out of range: idx=", idx, " len=", len));
}
std::unexpected<tl_core::Error> param_error(const char* kind, std::size_t idx, std::size_t len) {
  return tl_core::validation_error(cat(kind, " param index out of range: idx=", idx, " len=", len));
}

// Adds the sample's yields (base + delta) * factor to out[0 .. base length). Products of
// the multiplicative modifiers are taken in modifier order; while every modifier so far is
// uniform across bins the product is kept as one number, which gives the same values.
Status accumulate_sample(const HistFactoryModel& m, const ModelSample& s, std::span<const double> x,
                         std::span<double> out, SampleBuffers& buf) {
  const std::size_t n_bins = out.size();
  const auto base = TL_TRY(sample_base(s, x, n_bins, buf.base));
  const std::size_t n = base.size();
  if (n == 0) return {};
  double* const delta = buf.delta.data();
  double* const factor = buf.factor.data();
  bool has_delta = false;
  bool uniform = true;
  double scale = 1.0;
  const detail::ModifierPlan* plan = buf.plan;
  // A first per-bin factor of consecutive gammas is kept as (scale, gammas) and only
  // written out when another multiplicative modifier follows; the products are the same.
  std::span<const double> pending;
  auto materialize = [&] {
    if (pending.data() == nullptr) return;
    const std::size_t k = pending.size();
    (void)tl_compute::simd::scaled_copy(std::span<double>(factor, k), pending, scale);
    std::fill(factor + k, factor + n, scale);
    pending = {};
  };
  auto mul_scalar = [&](double v) {
    if (uniform) {
      scale *= v;
    } else {
      materialize();
      (void)tl_compute::simd::scale_in_place(std::span<double>(factor, n), v);
    }
  };
  auto mul_gammas = [&](const std::vector<std::size_t>& gi, const char* kind, std::size_t start) -> Status {
    const std::size_t k = std::min(gi.size(), n);
    const std::size_t* g = gi.data();
    const double* xv = x.data();
    const std::size_t nx = x.size();
    if (start != detail::kNone && (k == 0 || start + k <= nx)) {
      // Consecutive indices, all in range: a plain vector product.
      const std::span<const double> gx(xv + (k == 0 ? 0 : start), k);
      if (uniform) {
        pending = gx.data() != nullptr ? gx : std::span<const double>(xv, 0);
        uniform = false;
      } else {
        materialize();
        (void)tl_compute::simd::multiply_in_place(std::span<double>(factor, k), gx);
      }
      return {};
    }
    if (uniform) {
      for (std::size_t j = 0; j < k; ++j) {
        if (g[j] >= nx) return gamma_error(kind, g[j], nx);
        factor[j] = scale * xv[g[j]];
      }
      std::fill(factor + k, factor + n, scale);
      uniform = false;
    } else {
      materialize();
      for (std::size_t j = 0; j < k; ++j) {
        if (g[j] >= nx) return gamma_error(kind, g[j], nx);
        factor[j] *= xv[g[j]];
      }
    }
    return {};
  };
  for (std::size_t mi = 0; mi < s.modifiers.size(); ++mi) {
    const auto& mod = s.modifiers[mi];
    const detail::ModifierPlan* mp = plan != nullptr ? plan + mi : nullptr;
    const std::size_t gstart = mp != nullptr ? mp->gamma_start : detail::kNone;
    if (const auto* nf = std::get_if<NormFactor>(&mod)) {
      if (nf->param_idx >= x.size()) return param_error("NormFactor", nf->param_idx, x.size());
      mul_scalar(x[nf->param_idx]);
    } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
      if (lu->param_idx >= x.size()) return param_error("Lumi", lu->param_idx, x.size());
      mul_scalar(x[lu->param_idx]);
    } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
      if (ns->param_idx >= x.size()) return param_error("NormSys", ns->param_idx, x.size());
      const double alpha = normsys_alpha(x[ns->param_idx], term_of(m, ns->param_idx));
      mul_scalar(normsys_value(alpha, ns->hi, ns->lo, ns->interp_code, mp ? &mp->normsys : nullptr));
    } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
      TL_TRY_VOID(mul_gammas(ss->gamma_indices, "ShapeSys", gstart));
    } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
      TL_TRY_VOID(mul_gammas(sf->gamma_indices, "ShapeFactor", gstart));
    } else if (const auto* se = std::get_if<StatError>(&mod)) {
      TL_TRY_VOID(mul_gammas(se->gamma_indices, "StatError", gstart));
    } else if (const auto* hs = std::get_if<HistoSys>(&mod)) {
      if (hs->param_idx >= x.size()) return param_error("HistoSys", hs->param_idx, x.size());
      const double alpha = x[hs->param_idx];
      if (!has_delta) {
        std::fill(delta, delta + n, 0.0);
        has_delta = true;
      }
      const std::span<double> d(delta, n);
      if (mp != nullptr && mp->histo != detail::kNone) {
        // Template combinations precomputed from the same formula (products with the
        // halving and sixteenth factors are exact, so every value is unchanged).
        const double* h = buf.histo_data + mp->histo;
        const std::span<const double> t0(h, n), t1(h + n, n);
        Status st;
        if (hs->interp_code == kHistosysCode2) {
          const double w = tl_compute::simd::histosys_code2_weight(alpha).w;
          st = tl_compute::simd::two_term_accumulate(d, t0, t1, alpha, w);
        } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
          const double p = tl_compute::simd::histosys_code4p_poly(alpha).w;
          st = tl_compute::simd::two_term_accumulate(d, std::span<const double>(h + 2 * n, n),
                                                     std::span<const double>(h + 3 * n, n), alpha, p);
        } else {
          const bool up_side = hs->interp_code == kHistosysCode4p ? alpha > 1.0 : alpha >= 0.0;
          st = tl_compute::simd::axpy_accumulate(d, up_side ? t0 : t1, alpha);
        }
        TL_TRY_VOID(st);
      } else if (hs->hi_data.size() == n && hs->lo_data.size() == n) {
        Status st;
        if (hs->interp_code == kHistosysCode2) {
          st = tl_compute::simd::histosys_code2_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        } else if (hs->interp_code == kHistosysCode4p) {
          st = tl_compute::simd::histosys_code4p_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        } else {
          st = tl_compute::simd::histosys_code0_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        }
        TL_TRY_VOID(st);
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const double hi = j < hs->hi_data.size() ? hs->hi_data[j] : base[j];
          const double lo = j < hs->lo_data.size() ? hs->lo_data[j] : base[j];
          delta[j] += histosys_delta(alpha, lo, base[j], hi, hs->interp_code);
        }
      }
    }
  }
  const std::span<const double> dl = has_delta ? std::span<const double>(delta, n) : std::span<const double>();
  if (pending.data() != nullptr) {
    TL_TRY_VOID(tl_compute::simd::accumulate_yields_gamma(out.first(n), base, dl, pending, scale));
  } else {
    const std::span<const double> fs = uniform ? std::span<const double>() : std::span<const double>(factor, n);
    TL_TRY_VOID(tl_compute::simd::accumulate_yields(out.first(n), base, dl, fs, scale));
  }
  if (buf.store_bd != nullptr) {
    if (has_delta) {
      for (std::size_t j = 0; j < n; ++j) buf.store_bd[j] = base[j] + delta[j];
    } else {
      std::copy(base.begin(), base.end(), buf.store_bd);
    }
    if (uniform) {
      std::fill(buf.store_factor, buf.store_factor + n, scale);
    } else if (pending.data() != nullptr) {
      const std::size_t k = pending.size();
      (void)tl_compute::simd::scaled_copy(std::span<double>(buf.store_factor, k), pending, scale);
      std::fill(buf.store_factor + k, buf.store_factor + n, scale);
    } else {
      std::copy(factor, factor + n, buf.store_factor);
    }
  }
  return {};
}

std::size_t max_bins(const HistFactoryModel& m) {
  std::size_t b = 0;
  for (const auto& ch : m.channels) b = std::max(b, ch.bin_count());
  return b;
}

// Expected main-bin yields of every channel into out (length n_main_bins), using the
// scratch buffers (each at least as long as the largest channel).
Status expected_into(const HistFactoryModel& m, std::span<const double> x, std::span<double> out,
                     std::span<double> delta, std::span<double> factor, std::span<double> base,
                     const detail::ModifierPlan* plan = nullptr,
                     const std::vector<std::vector<std::size_t>>* plan_offsets = nullptr,
                     const double* histo_data = nullptr) {
  std::size_t o = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    const std::size_t n_bins = ch.bin_count();
    const std::span<double> dst = out.subspan(o, n_bins);
    std::fill(dst.begin(), dst.end(), 0.0);
    SampleBuffers buf{delta, factor, base};
    buf.histo_data = histo_data;
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      buf.plan = plan != nullptr ? plan + (*plan_offsets)[c][s] : nullptr;
      TL_TRY_VOID(accumulate_sample(m, ch.samples[s], x, dst, buf));
    }
    o += n_bins;
  }
  return {};
}

const ShapeSys* aux_shapesys(const ModelChannel& ch, const AuxiliaryPoissonConstraint& aux) {
  if (aux.sample_idx >= ch.samples.size()) return nullptr;
  const auto& mods = ch.samples[aux.sample_idx].modifiers;
  if (aux.modifier_idx >= mods.size()) return nullptr;
  return std::get_if<ShapeSys>(&mods[aux.modifier_idx]);
}

// Poisson term of a mean floored at 1e-10 (NaN counting as the floor).
inline double poisson_term(double lambda_raw, double a, double lnf) {
  const double lam = std::fmax(lambda_raw, kMeanFloor);
  return a > 0.0 ? (lam - a * std::log(lam)) + lnf : lam;
}

// ---- fused sample path of the prepared model --------------------------------------------

using CSpan = std::span<const double>;
using tl_compute::simd::DeltaTerm;

typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline double scalar_value(const detail::ScalarFactor& f, std::span<const double> x) {
  const double v = x[f.param];
  if (!f.normsys) return v;
  return normsys_value(alpha_value_slope(v, f.term).v, f.hi, f.lo, f.code, &f.coeffs);
}

// The value of every uniform factor of the fused samples, into u (alpha: scratch of the same
// length). Code4 normsys factors inside |alpha| < 1 come from the vectorised polynomial, whose
// lanes take the operations of normsys_value; the others from scalar_value.
Status eval_uniform(std::span<const detail::ScalarFactor> f, const std::size_t* param, const std::uint8_t* poly,
                    CSpan coeffs, std::span<const double> x, std::span<double> alpha, std::span<double> u) {
  const std::size_t n = f.size();
  for (std::size_t i = 0; i < n; ++i) alpha[i] = x[param[i]];
  TL_TRY_VOID(tl_compute::simd::normsys_polys(alpha.first(n), coeffs, u.first(n)));
  for (std::size_t i = 0; i < n; ++i) {
    if (poly[i] == 0 || !(std::fabs(alpha[i]) < 1.0)) u[i] = scalar_value(f[i], x);
  }
  return {};
}

// Sum of z^2 / 2 over the Gaussian constraint terms, z = (x[index] - center) * inv_width, in
// eight lanes (term k in lane k mod 8, combined as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) +
// (l6 + l7))) and the remaining terms in order. Every index is below x.size(). The lanes sum
// z^2 and are halved once: halving is exact, so this is the sum of the halves.
double gaussian_pulls(std::span<const double> x, std::span<const std::size_t> index, CSpan center,
                      CSpan inv_width, std::span<const std::uint8_t> block_run) {
  const std::size_t n = index.size();
  const double* xv = x.data();
  const std::size_t* ix = index.data();
  const double *c = center.data(), *w = inv_width.data();
  V2 s[4] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::size_t i0 = ix[k];
    // Consecutive indices (the usual layout of per-bin gammas) are read as vectors.
    const bool run = block_run[k / 8] != 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const V2 xj = run ? load2(xv + i0 + 2 * j) : V2{xv[ix[k + 2 * j]], xv[ix[k + 2 * j + 1]]};
      const V2 z = (xj - load2(c + k + 2 * j)) * load2(w + k + 2 * j);
      s[j] += z * z;
    }
  }
  double total =
      (((s[0][0] + s[0][1]) + (s[1][0] + s[1][1])) + ((s[2][0] + s[2][1]) + (s[3][0] + s[3][1]))) * 0.5;
  for (; k < n; ++k) {
    const double z = (xv[ix[k]] - c[k]) * w[k];
    total += z * z / 2.0;
  }
  return total;
}

// The precomputed parts a fused sample refers to.
struct FusedTables {
  std::span<const detail::ScalarFactor> scalars;
  std::span<const detail::HistoPlan> histos;
  const double* fused_data;
  const double* histo_data;
};

// A histosys as a delta term for its coordinate alpha (the formulas of accumulate_sample's
// precomputed branch); slope, when given, receives the slope in alpha of the coefficient of
// the second slice.
inline DeltaTerm histo_term(const detail::HistoPlan& hp, const FusedTables& tab, double alpha, double* slope) {
  const std::size_t n = hp.n;
  const double* d = tab.fused_data + hp.inner;
  if (hp.code == kHistosysCode2) {
    const auto [w, dw] = tl_compute::simd::histosys_code2_weight(alpha);
    if (slope != nullptr) *slope = dw;
    return {CSpan(d, n), CSpan(d + n, n), alpha, w};
  }
  if (hp.code == kHistosysCode4p) {
    if (std::fabs(alpha) <= 1.0) {
      const auto [p, dp] = tl_compute::simd::histosys_code4p_poly(alpha);
      if (slope != nullptr) *slope = dp;
      return {CSpan(d, n), CSpan(d + n, n), alpha, p};
    }
    const double* o = tab.histo_data + hp.outer;
    if (slope != nullptr) *slope = 0.0;
    return {alpha > 1.0 ? CSpan(o, n) : CSpan(o + n, n), CSpan(), alpha, 0.0};
  }
  if (slope != nullptr) *slope = 0.0;
  return {alpha >= 0.0 ? CSpan(d, n) : CSpan(d + n, n), CSpan(), alpha, 0.0};
}

// Length of the first kernel pass of a term list: at most kMaxFusedTerms, all of one form.
inline std::size_t first_group(std::span<const DeltaTerm> t) {
  const std::size_t max = std::min(t.size(), tl_compute::simd::kMaxFusedTerms);
  std::size_t k = 1;
  while (k < max && t[k].b.empty() == t[0].b.empty()) ++k;
  return t.empty() ? 0 : k;
}

// Consecutive histosys of a sample as delta terms for the current coordinates, grouped into
// kernel passes of at most kMaxFusedTerms terms of one form, in modifier order, with the
// slope in alpha of each second coefficient and the parameter of each term (the reverse pass).
struct TermGroup {
  DeltaTerm terms[tl_compute::simd::kMaxFusedTerms];
  double slope_b[tl_compute::simd::kMaxFusedTerms];
  std::size_t params[tl_compute::simd::kMaxFusedTerms];
  std::size_t size = 0;

  // Takes histosys from h on while they fit; returns the first one not taken.
  std::size_t fill(const FusedTables& tab, std::size_t h, std::size_t end, std::span<const double> x) {
    size = 0;
    for (; h < end && size < tl_compute::simd::kMaxFusedTerms; ++h) {
      const detail::HistoPlan& hp = tab.histos[h];
      double slope = 0.0;
      const DeltaTerm t = histo_term(hp, tab, x[hp.param], &slope);
      if (size > 0 && t.b.empty() != terms[0].b.empty()) break;
      terms[size] = t;
      slope_b[size] = slope;
      params[size] = hp.param;
      ++size;
    }
    return h;
  }
  std::span<const DeltaTerm> span() const { return {terms, size}; }
};

// Adds a fused sample's yields to dst (and its base + delta to bd when given). The
// parameter vector has the model's length, so every index is in range.
// With `floor`, the pass also finishes the channel's means (floored, and zeroed unless keep)
// and clears finite when one was not.
Status fused_sample_yields(const detail::SamplePlan& sp, double scale, std::span<const double> x,
                           const FusedTables& tab, std::span<const DeltaTerm> all_terms, std::span<double> dst,
                           std::span<double> delta, double* bd, bool floor = false, bool keep = true,
                           bool* finite = nullptr) {
  namespace simd = tl_compute::simd;
  const std::size_t n = sp.n;
  const std::span<double> d = delta.first(n);
  std::span<const DeltaTerm> terms = all_terms.subspan(sp.histos_begin, sp.histos_end - sp.histos_begin);
  bool have_delta = false;
  for (std::size_t g = first_group(terms); g < terms.size(); g = first_group(terms)) {
    TL_TRY_VOID(simd::accumulate_delta_terms(d, terms.first(g), !have_delta));
    have_delta = true;
    terms = terms.subspan(g);
  }
  const CSpan gamma = sp.gamma_start == detail::kNone ? CSpan() : x.subspan(sp.gamma_start, n);
  if (floor) {
    const bool ok = TL_TRY(simd::accumulate_sample_yields_floor(dst.first(n), CSpan(tab.fused_data + sp.base, n),
                                                               have_delta ? CSpan(d) : CSpan(), terms, gamma, scale,
                                                               kMeanFloor, keep));
    if (!ok) *finite = false;
    return {};
  }
  return simd::accumulate_sample_yields(dst.first(n), CSpan(tab.fused_data + sp.base, n),
                                        have_delta ? CSpan(d) : CSpan(), terms, gamma, scale,
                                        bd != nullptr ? std::span<double>(bd, n) : std::span<double>());
}

// Reverse pass of a fused sample: dy are the adjoints of its channel's bin means and bd its
// base + delta from the forward pass. Gradient contributions in the order of the general
// path: per-bin gammas, uniform factors (last to first), histosys in modifier order.
Status fused_sample_reverse(const detail::SamplePlan& sp, std::span<const double> x, const FusedTables& tab,
                            CSpan dy, CSpan bd, std::span<double> grad, double* vals, double* slopes,
                            double* prefix) {
  namespace simd = tl_compute::simd;
  const std::size_t n = sp.n;
  const std::size_t n_scalar = sp.scalars_end - sp.scalars_begin;
  for (std::size_t k = 0; k < n_scalar; ++k) {
    const detail::ScalarFactor& f = tab.scalars[sp.scalars_begin + k];
    if (f.normsys) {
      const ValSlope a = alpha_value_slope(x[f.param], f.term);
      const ValSlope v = normsys_value_slope(a.v, f.hi, f.lo, f.code, &f.coeffs);
      vals[k] = v.v;
      slopes[k] = v.d * a.d;
    } else {
      vals[k] = x[f.param];
      slopes[k] = 1.0;
    }
  }
  double total_scale = 1.0;
  for (std::size_t k = 0; k < n_scalar; ++k) {
    prefix[k] = total_scale;
    total_scale *= vals[k];
  }
  const bool has_gamma = sp.gamma_start != detail::kNone;
  const CSpan gamma = has_gamma ? x.subspan(sp.gamma_start, n) : CSpan();
  const std::span<double> grad_gamma = has_gamma ? grad.subspan(sp.gamma_start, n) : std::span<double>();
  TermGroup group;
  std::size_t h = group.fill(tab, sp.histos_begin, sp.histos_end, x);
  double dots[2 * simd::kMaxFusedTerms];
  double w = TL_TRY(simd::sample_yields_reverse(dy, bd, gamma, total_scale, grad_gamma, group.span(), dots));
  if (has_gamma) w += 0.0;  // the general path adds the (empty) remainder beyond the gammas
  double suffix = 1.0;
  for (std::size_t k = n_scalar; k-- > 0;) {
    grad[tab.scalars[sp.scalars_begin + k].param] += prefix[k] * suffix * w * slopes[k];
    suffix *= vals[k];
  }
  while (true) {
    for (std::size_t t = 0; t < group.size; ++t) {
      const double* dt = dots + 2 * t;
      grad[group.params[t]] += group.terms[t].b.empty() ? dt[0] : dt[0] + group.slope_b[t] * dt[1];
    }
    if (h >= sp.histos_end) break;
    h = group.fill(tab, h, sp.histos_end, x);
    TL_TRY(simd::sample_yields_reverse(dy, CSpan(), gamma, total_scale, std::span<double>(), group.span(), dots));
  }
  return {};
}

bool gaussian_term(const Parameter& p) {
  using K = ConstraintTerm::Kind;
  const auto& t = p.constraint_term;
  if (t.kind == K::Uniform || t.kind == K::NoSys) return false;
  if (t.kind == K::Gamma && t.rel_uncertainty > 0.0) return false;
  return p.constraint_center.has_value() && p.constraint_width.has_value() && *p.constraint_width > 0.0;
}

bool gamma_term(const Parameter& p) {
  return p.constraint_term.kind == ConstraintTerm::Kind::Gamma && p.constraint_term.rel_uncertainty > 0.0;
}

double gamma_constant(double r) {
  const double kappa = 1.0 / (r * r);
  return (kappa + 1.0) * std::log(1.0 / kappa) + ln_gamma(kappa + 1.0);
}

}  // namespace

// ---- interpolation (public) ------------------------------------------------------------------

double normsys_code4(double alpha, double hi, double lo) {
  return normsys_value_slope(alpha, hi, lo, kNormsysCode4).v;
}

double normsys_factor(double alpha, double hi, double lo, std::uint8_t interp_code) {
  return normsys_value_slope(alpha, hi, lo, interp_code).v;
}

double histosys_delta(double alpha, double lo, double nominal, double hi, std::uint8_t interp_code) {
  return histosys_terms(alpha, lo, nominal, hi, interp_code).v;
}

double normsys_alpha(double theta, const ConstraintTerm& term) { return alpha_value_slope(theta, term).v; }

// ---- LogDensityModel --------------------------------------------------------------------------

std::vector<std::string> HistFactoryModel::parameter_names() const {
  std::vector<std::string> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.name);
  return out;
}

tl_core::Bounds HistFactoryModel::parameter_bounds() const {
  tl_core::Bounds out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.bounds);
  return out;
}

std::vector<double> HistFactoryModel::parameter_init() const {
  std::vector<double> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.init);
  return out;
}

std::size_t HistFactoryModel::n_main_bins() const {
  std::size_t n = 0;
  for (const auto& ch : channels) n += ch.bin_count();
  return n;
}

// ---- expected data --------------------------------------------------------------------------

Result<std::vector<double>> HistFactoryModel::expected_data(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const std::size_t b = max_bins(*this);
  std::vector<double> out(n_main_bins());
  std::vector<double> work(3 * b);
  const std::span<double> w(work);
  TL_TRY_VOID(expected_into(*this, x, out, w.subspan(0, b), w.subspan(b, b), w.subspan(2 * b, b)));
  return out;
}

Status HistFactoryModel::fill_sample_multiplicative_factors_main(std::span<const double> x, std::size_t channel_idx,
                                                                 std::size_t sample_idx,
                                                                 std::span<double> out) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(validate_sample_nominal_override_linear_safe(channel_idx, sample_idx));
  const auto& ch = channels[channel_idx];
  const std::size_t n_bins = ch.bin_count();
  if (out.size() != n_bins) {
    return tl_core::validation_error(cat("out length mismatch: expected ", n_bins, ", got ", out.size()));
  }
  std::fill(out.begin(), out.end(), 1.0);
  for (const auto& mod : ch.samples[sample_idx].modifiers) {
    if (const auto* nf = std::get_if<NormFactor>(&mod)) {
      if (nf->param_idx >= x.size()) return param_error("NormFactor", nf->param_idx, x.size());
      for (double& v : out) v *= x[nf->param_idx];
    } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
      if (lu->param_idx >= x.size()) return param_error("Lumi", lu->param_idx, x.size());
      for (double& v : out) v *= x[lu->param_idx];
    } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
      const std::size_t k = std::min(sf->gamma_indices.size(), n_bins);
      for (std::size_t j = 0; j < k; ++j) {
        if (sf->gamma_indices[j] >= x.size()) return gamma_error("ShapeFactor", sf->gamma_indices[j], x.size());
        out[j] *= x[sf->gamma_indices[j]];
      }
    } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
      if (ns->param_idx >= x.size()) return param_error("NormSys", ns->param_idx, x.size());
      const double f =
          normsys_factor(normsys_alpha(x[ns->param_idx], term_of(*this, ns->param_idx)), ns->hi, ns->lo, ns->interp_code);
      for (double& v : out) v *= f;
    }
  }
  return {};
}

std::map<std::size_t, double> HistFactoryModel::poisson_constraint_sigmas() const {
  std::map<std::size_t, double> out;
  for (const auto& ch : channels) {
    for (const auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr || ss->gamma_indices.size() != aux.tau.size() || aux.tau.empty()) continue;
      for (std::size_t k = 0; k < aux.tau.size(); ++k) {
        const double tau = aux.tau[k];
        if (!(tau > 0.0) || !std::isfinite(tau)) continue;
        const double sigma = 1.0 / std::sqrt(tau);
        auto [it, inserted] = out.emplace(ss->gamma_indices[k], sigma);
        if (!inserted) it->second = std::min(it->second, sigma);
      }
    }
  }
  return out;
}

// ---- plain NLL ----------------------------------------------------------------------------------

Result<double> HistFactoryModel::nll(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const auto expected = TL_TRY(expected_data(x));
  double sum = 0.0;
  std::size_t o = 0;
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    if (ch.included) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        const double mu = std::fmax(expected[o + b], kMeanFloor);
        const double k = b < ch.observed.size() ? ch.observed[b] : 0.0;
        if (k > 0.0) {
          sum = ((sum + mu) - k * std::log(mu)) + ln_factorial_of(k);
        } else {
          sum += mu;
        }
      }
      for (const auto& aux : ch.aux_constraints) {
        const ShapeSys* ss = aux_shapesys(ch, aux);
        if (ss == nullptr) continue;
        const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t g = ss->gamma_indices[k];
          if (g >= x.size()) {
            return tl_core::validation_error(
                cat("ShapeSys gamma index out of range in aux constraint: idx=", g, " len=", x.size()));
          }
          if (aux.tau[k] == 0.0) continue;  // a gamma fixed at compilation: no auxiliary term
          const double a = aux.observed[k];
          sum += poisson_term(aux.tau[k] * x[g], a, a > 0.0 ? ln_factorial_of(a) : 0.0);
        }
      }
    }
    o += n_bins;
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    if (!p.constrained) continue;
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      const double kappa = 1.0 / (r * r);
      const double t = std::fmax(x[i], kMeanFloor);
      sum += gamma_constant(r) + kappa * t - kappa * std::log(t);
    } else if (gaussian_term(p)) {
      const double sigma = *p.constraint_width;
      const double z = (x[i] - *p.constraint_center) / sigma;
      sum += (std::log(sigma) + kHalfLn2Pi) + z * z / 2.0;
    }
  }
  return sum;
}

// ---- scratch ---------------------------------------------------------------------------------

NllScratch NllScratch::for_model(const HistFactoryModel& m) {
  const std::size_t b = max_bins(m);
  NllScratch s;
  s.expected.assign(m.n_main_bins(), 0.0);
  s.channel_sum.assign(b, 0.0);
  s.delta.assign(b, 0.0);
  s.factor.assign(b, 0.0);
  s.base.assign(b, 0.0);
  std::size_t n_uniform = 0, n_histo = 0;
  for (const auto& ch : m.channels) {
    for (const auto& smp : ch.samples) {
      for (const auto& mod : smp.modifiers) {
        n_uniform += std::holds_alternative<NormFactor>(mod) || std::holds_alternative<Lumi>(mod) ||
                     std::holds_alternative<NormSys>(mod);
        n_histo += std::holds_alternative<HistoSys>(mod);
      }
    }
  }
  s.uniform.assign(n_uniform, 0.0);
  s.uniform_alpha.assign(n_uniform, 0.0);
  s.terms.assign(n_histo, {});
  s.sample_terms.assign(kChannelBlock, {});
  return s;
}

namespace {

std::size_t sample_bins(const HistFactoryModel& m) {
  std::size_t n = 0;
  for (const auto& ch : m.channels) n += ch.samples.size() * ch.bin_count();
  return n;
}

std::size_t max_modifiers(const HistFactoryModel& m) {
  std::size_t n = 0;
  for (const auto& ch : m.channels)
    for (const auto& s : ch.samples) n = std::max(n, s.modifiers.size());
  return n;
}

Status check_scratch(const NllScratch& s, std::size_t n_main, std::size_t b) {
  if (s.expected.size() < n_main || s.channel_sum.size() < b || s.delta.size() < b || s.factor.size() < b ||
      s.base.size() < b) {
    return tl_core::validation_error(
        cat("NllScratch too small for this model: expected ", n_main, " main bins and ", b, " bins per channel"));
  }
  return {};
}

}  // namespace

GradScratch GradScratch::for_model(const HistFactoryModel& m) {
  GradScratch s;
  s.nll = NllScratch::for_model(m);
  const std::size_t n = sample_bins(m);
  s.sample_bd.assign(n, 0.0);
  s.sample_factor.assign(n, 0.0);
  s.d_expected.assign(m.n_main_bins(), 0.0);
  s.scalars.assign(4 * max_modifiers(m) + 4, 0.0);
  s.scalar_idx.assign(max_modifiers(m) + 1, 0);
  return s;
}

// ---- prepared path -----------------------------------------------------------------------------

PreparedModel HistFactoryModel::prepared() const { return PreparedModel(*this); }

PreparedModel::PreparedModel(const HistFactoryModel& model) : model_(&model) {
  const HistFactoryModel& m = model;
  // Capacities first: the data slices of large models would otherwise be copied as they grow.
  std::size_t total_bins = 0, n_samples = 0, n_modifiers = 0, histo_cap = 0, fused_cap = 0;
  for (const auto& ch : m.channels) {
    total_bins += ch.bin_count();
    for (const ModelSample& smp : ch.samples) {
      const std::size_t n = std::min(smp.nominal.size(), ch.bin_count());
      ++n_samples;
      n_modifiers += smp.modifiers.size();
      fused_cap += n;
      for (const auto& mod : smp.modifiers) {
        if (std::holds_alternative<HistoSys>(mod)) {
          histo_cap += 4 * n;
          fused_cap += 2 * n;
        }
      }
    }
  }
  observed_.reserve(total_bins);
  ln_factorial_.reserve(total_bins);
  obs_mask_.reserve(total_bins);
  histo_data_.reserve(histo_cap);
  fused_data_.reserve(fused_cap);
  plan_.reserve(n_modifiers);
  scalar_factors_.reserve(n_modifiers);
  histo_plans_.reserve(n_modifiers);
  sample_plans_.reserve(n_samples);

  bool any_excluded = false;
  std::vector<double> mask;
  mask.reserve(total_bins);
  for (const auto& ch : m.channels) {
    if (!ch.included) any_excluded = true;
    const std::size_t n_bins = ch.bin_count();
    channel_offsets_.push_back(observed_.size());
    for (std::size_t b = 0; b < n_bins; ++b) {
      const double k = ch.included && b < ch.observed.size() ? ch.observed[b] : 0.0;
      mask.push_back(ch.included ? 1.0 : 0.0);
      observed_.push_back(k);
      // Bins without a positive count contribute their mean alone; their lnGamma is
      // never used, so it is kept at 0 (a count of -1 would otherwise give a pole).
      ln_factorial_.push_back(k > 0.0 ? ln_factorial_of(k) : 0.0);
      obs_mask_.push_back(k > 0.0 ? 1.0 : 0.0);
    }
  }
  n_main_ = observed_.size();
  n_zero_ = static_cast<std::size_t>(std::count(obs_mask_.begin(), obs_mask_.end(), 0.0));
  has_zero_ = n_zero_ > 0;
  if (any_excluded) channel_mask_ = std::move(mask);

  for (std::size_t i = 0; i < m.parameters.size(); ++i) {
    const Parameter& p = m.parameters[i];
    if (!p.constrained) continue;
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      constraint_terms_.push_back({i, true, 1.0, 1.0 / (r * r), gamma_constant(r)});
      gamma_constraints_.push_back(constraint_terms_.back());
    } else if (gaussian_term(p)) {
      constraint_terms_.push_back({i, false, *p.constraint_center, *p.constraint_width, 0.0});
      constant_ += std::log(*p.constraint_width) + kHalfLn2Pi;
      gauss_index_.push_back(i);
      gauss_center_.push_back(*p.constraint_center);
      gauss_inv_width_.push_back(1.0 / *p.constraint_width);
    } else {
      continue;
    }
    constraint_end_ = i + 1;
  }

  for (std::size_t k = 0; k + 8 <= gauss_index_.size(); k += 8) {
    bool run = true;
    for (std::size_t j = 1; j < 8; ++j) run &= gauss_index_[k + j] == gauss_index_[k] + j;
    gauss_block_run_.push_back(run ? 1 : 0);
  }

  aux_ln_factorial_.resize(m.channels.size());
  std::size_t off = 0;
  sample_offsets_.resize(m.channels.size());
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    for (const auto& aux : ch.aux_constraints) {
      std::vector<double> lf;
      lf.reserve(aux.observed.size());
      for (double a : aux.observed) lf.push_back(a > 0.0 ? ln_factorial_of(a) : 0.0);
      aux_ln_factorial_[c].push_back(std::move(lf));
    }
    plan_offsets_.emplace_back();
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      sample_offsets_[c].push_back(off);
      off += ch.bin_count();
      plan_offsets_[c].push_back(plan_.size());
      const bool morph = first_morphing(smp) != nullptr;
      const std::size_t n = std::min(smp.nominal.size(), ch.bin_count());
      for (const auto& mod : smp.modifiers) {
        detail::ModifierPlan mp;
        const std::vector<std::size_t>* gi = nullptr;
        if (const auto* ns = std::get_if<NormSys>(&mod)) {
          mp.normsys = normsys_coeffs(ns->hi, ns->lo);
        } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
          gi = &ss->gamma_indices;
        } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
          gi = &sf->gamma_indices;
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          gi = &se->gamma_indices;
        } else if (const auto* hs = std::get_if<HistoSys>(&mod)) {
          if (!morph && n > 0 && hs->hi_data.size() == n && hs->lo_data.size() == n) {
            mp.histo = histo_data_.size();
            const double* nom = smp.nominal.data();
            const double* hi = hs->hi_data.data();
            const double* lo = hs->lo_data.data();
            const std::size_t slices = hs->interp_code == kHistosysCode4p ? 4 : 2;
            histo_data_.resize(mp.histo + slices * n);
            double* out = histo_data_.data() + mp.histo;
            if (hs->interp_code == kHistosysCode2) {
              for (std::size_t j = 0; j < n; ++j) out[j] = (hi[j] - lo[j]) * 0.5;
              for (std::size_t j = 0; j < n; ++j) out[n + j] = (hi[j] + lo[j]) * 0.5 - nom[j];
            } else {
              for (std::size_t j = 0; j < n; ++j) out[j] = hi[j] - nom[j];
              for (std::size_t j = 0; j < n; ++j) out[n + j] = nom[j] - lo[j];
              if (slices == 4) {
                for (std::size_t j = 0; j < n; ++j) out[2 * n + j] = ((hi[j] - nom[j]) + (nom[j] - lo[j])) * 0.5;
                for (std::size_t j = 0; j < n; ++j) out[3 * n + j] = ((hi[j] - nom[j]) - (nom[j] - lo[j])) * 0.0625;
              }
            }
          }
        }
        if (gi != nullptr && !gi->empty()) {
          bool consecutive = true;
          for (std::size_t j = 1; j < gi->size() && consecutive; ++j) consecutive = (*gi)[j] == (*gi)[0] + j;
          if (consecutive) mp.gamma_start = gi->front();
        }
        plan_.push_back(mp);
      }
    }
  }
  n_sample_bins_ = off;

  // Sample plans for the fused kernels.
  observed_pos_.reserve(n_main_);
  for (double k : observed_) observed_pos_.push_back(k > 0.0 ? k : 0.0);
  const std::size_t n_par = m.parameters.size();
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      const detail::ModifierPlan* mp = plan_.data() + plan_offsets_[c][s];
      detail::SamplePlan sp;
      sp.n = std::min(smp.nominal.size(), ch.bin_count());
      sp.scalars_begin = sp.scalars_end = scalar_factors_.size();
      sp.histos_begin = sp.histos_end = histo_plans_.size();
      sp.base = fused_data_.size();
      bool ok = first_morphing(smp) == nullptr;
      if (ok) fused_data_.insert(fused_data_.end(), smp.nominal.begin(), smp.nominal.begin() + sp.n);
      bool per_bin_seen = false;
      auto take_gammas = [&](const std::vector<std::size_t>& gi, std::size_t start) {
        // One per-bin factor of consecutive in-range gammas covering the bins.
        if (per_bin_seen || start == detail::kNone || gi.size() < sp.n || gi.back() >= n_par) {
          ok = false;
          return;
        }
        per_bin_seen = true;
        sp.gamma_start = start;
      };
      auto take_scalar = [&](std::size_t param) -> detail::ScalarFactor* {
        // Uniform factors after a per-bin one would be applied per bin: not fused.
        if (per_bin_seen || param >= n_par) {
          ok = false;
          return nullptr;
        }
        scalar_factors_.emplace_back();
        scalar_factors_.back().param = param;
        return &scalar_factors_.back();
      };
      for (std::size_t mi = 0; mi < smp.modifiers.size() && ok; ++mi) {
        const auto& mod = smp.modifiers[mi];
        if (const auto* nf = std::get_if<NormFactor>(&mod)) {
          take_scalar(nf->param_idx);
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          take_scalar(lu->param_idx);
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          if (detail::ScalarFactor* f = take_scalar(ns->param_idx)) {
            f->normsys = true;
            f->code = ns->interp_code;
            f->hi = ns->hi;
            f->lo = ns->lo;
            f->coeffs = mp[mi].normsys;
            f->term = m.parameters[ns->param_idx].constraint_term;
            const double r = f->term.rel_uncertainty;
            const bool plain_alpha = !((f->term.kind == ConstraintTerm::Kind::Gamma ||
                                        f->term.kind == ConstraintTerm::Kind::LogNormal) &&
                                       r > 0.0);
            f->poly = f->code == kNormsysCode4 && f->hi > 0.0 && f->lo > 0.0 && plain_alpha;
          }
        } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
          take_gammas(ss->gamma_indices, mp[mi].gamma_start);
        } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
          take_gammas(sf->gamma_indices, mp[mi].gamma_start);
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          take_gammas(se->gamma_indices, mp[mi].gamma_start);
        } else if (const auto* hs = std::get_if<HistoSys>(&mod)) {
          if (hs->param_idx >= n_par || mp[mi].histo == detail::kNone) {
            ok = false;
          } else {
            // code4p: the inner slices are the combinations of |alpha| <= 1, up and down
            // stay outside; code2 and code0: both slices.
            const std::size_t n = sp.n;
            const double* h = histo_data_.data() + mp[mi].histo;
            const double* inner = hs->interp_code == kHistosysCode4p ? h + 2 * n : h;
            histo_plans_.push_back({hs->param_idx, hs->interp_code, n, fused_data_.size(), mp[mi].histo});
            fused_data_.insert(fused_data_.end(), inner, inner + 2 * n);
          }
        }
      }
      if (ok) {
        sp.fused = true;
        sp.scalars_end = scalar_factors_.size();
        sp.histos_end = histo_plans_.size();
      } else {
        scalar_factors_.resize(sp.scalars_begin);
        histo_plans_.resize(sp.histos_begin);
        fused_data_.resize(sp.base);
      }
      sample_plans_.push_back(sp);
    }
  }
  std::size_t first = 0;
  for (const auto& ch : m.channels) {
    const std::size_t ns = ch.samples.size();
    auto covers = [&](std::size_t s) {
      return sample_plans_[first + s].fused && sample_plans_[first + s].n == ch.bin_count();
    };
    bool all = ns > 0 && ch.bin_count() > 0;
    for (std::size_t s = 0; s < ns && all; ++s) all = covers(s);
    channel_floor_.push_back(all ? 2 : ns > 0 && covers(ns - 1) ? 1 : 0);
    first += ns;
  }
  const std::size_t n_uniform = scalar_factors_.size();
  uniform_coeffs_.assign(24 * ((n_uniform + 3) / 4), 0.0);
  for (std::size_t i = 0; i < n_uniform; ++i) {
    const detail::ScalarFactor& f = scalar_factors_[i];
    uniform_param_.push_back(f.param);
    uniform_poly_.push_back(f.poly ? 1 : 0);
    for (int k = 0; k < 6; ++k) uniform_coeffs_[24 * (i / 4) + 4 * k + i % 4] = f.coeffs.a[k];
  }
}

Status PreparedModel::refresh_data() {
  const HistFactoryModel& m = *model_;
  auto changed = [] { return tl_core::validation_error("refresh_data: the model's layout changed since it was prepared"); };
  if (m.channels.size() != aux_ln_factorial_.size() || m.channels.size() != channel_offsets_.size()) return changed();
  std::size_t off = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    if (channel_offsets_[c] != off || ch.aux_constraints.size() != aux_ln_factorial_[c].size()) return changed();
    for (std::size_t a = 0; a < ch.aux_constraints.size(); ++a) {
      if (ch.aux_constraints[a].observed.size() != aux_ln_factorial_[c][a].size()) return changed();
    }
    off += ch.bin_count();
  }
  if (off != n_main_) return changed();
  std::size_t n_terms = 0;
  for (const Parameter& p : m.parameters) n_terms += p.constrained && (gamma_term(p) || gaussian_term(p)) ? 1 : 0;
  if (n_terms != constraint_terms_.size()) return changed();
  for (const auto& t : constraint_terms_) {
    if (t.index >= m.parameters.size()) return changed();
    const Parameter& p = m.parameters[t.index];
    const bool same = t.gamma ? gamma_term(p) && 1.0 / (p.constraint_term.rel_uncertainty *
                                                         p.constraint_term.rel_uncertainty) == t.scale
                              : gaussian_term(p) && *p.constraint_width == t.scale;
    if (!same) return changed();
  }

  std::size_t i = 0;
  for (const auto& ch : m.channels) {
    const std::size_t n_bins = ch.bin_count();
    for (std::size_t b = 0; b < n_bins; ++b, ++i) {
      const double k = ch.included && b < ch.observed.size() ? ch.observed[b] : 0.0;
      observed_[i] = k;
      ln_factorial_[i] = k > 0.0 ? ln_factorial_of(k) : 0.0;
      obs_mask_[i] = k > 0.0 ? 1.0 : 0.0;
      observed_pos_[i] = k > 0.0 ? k : 0.0;
    }
  }
  n_zero_ = static_cast<std::size_t>(std::count(obs_mask_.begin(), obs_mask_.end(), 0.0));
  has_zero_ = n_zero_ > 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& auxes = m.channels[c].aux_constraints;
    for (std::size_t a = 0; a < auxes.size(); ++a) {
      auto& lf = aux_ln_factorial_[c][a];
      for (std::size_t k = 0; k < lf.size(); ++k) {
        const double v = auxes[a].observed[k];
        lf[k] = v > 0.0 ? ln_factorial_of(v) : 0.0;
      }
    }
  }
  std::size_t g = 0;
  for (auto& t : constraint_terms_) {
    if (t.gamma) continue;
    t.center = *m.parameters[t.index].constraint_center;
    gauss_center_[g++] = t.center;
  }
  return {};
}

Result<PreparedModel::Means> PreparedModel::forward(std::span<const double> x, std::span<double> expected,
                                                    NllScratch& scratch, GradScratch* gs) const {
  const HistFactoryModel& m = *model_;
  const std::size_t b = max_bins(m);
  const std::span<double> delta = std::span<double>(scratch.delta).first(b);
  const std::span<double> factor = std::span<double>(scratch.factor).first(b);
  const std::span<double> base = std::span<double>(scratch.base).first(b);
  // With a parameter vector of the model's length every index of a fused sample is in
  // range; any other length takes the general path, which reports the bad index.
  const bool fused_ok = x.size() == m.parameters.size();
  const FusedTables tab{scalar_factors_, histo_plans_, fused_data_.data(), histo_data_.data()};
  if (fused_ok) {
    if (scratch.uniform.size() < scalar_factors_.size() || scratch.uniform_alpha.size() < scalar_factors_.size() ||
        scratch.terms.size() < histo_plans_.size() ||
        scratch.sample_terms.size() < NllScratch::kChannelBlock) {
      return tl_core::validation_error("NllScratch too small for this model: build it with NllScratch::for_model");
    }
    // Every uniform factor and histosys term first, in flat passes whose iterations do not
    // depend on each other.
    TL_TRY_VOID(eval_uniform(scalar_factors_, uniform_param_.data(), uniform_poly_.data(), uniform_coeffs_, x,
                             scratch.uniform_alpha, scratch.uniform));
    for (std::size_t h = 0; h < histo_plans_.size(); ++h) {
      scratch.terms[h] = histo_term(histo_plans_[h], tab, x[histo_plans_[h].param], nullptr);
    }
  }
  const double* const uniform = scratch.uniform.data();
  const std::span<const DeltaTerm> terms(scratch.terms.data(), fused_ok ? histo_plans_.size() : 0);
  // The products of the uniform factors of a block of samples before their yields: the
  // product chains of different samples then overlap.
  constexpr std::size_t kBlock = NllScratch::kChannelBlock;
  double scales[kBlock];
  // The NLL path floors the means of a channel in its last sample's pass when it can.
  const bool floor_ok = fused_ok && gs == nullptr;
  bool all_floored = true;
  bool finite = true;
  std::size_t k = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    const std::span<double> dst = expected.subspan(channel_offsets_[c], ch.bin_count());
    std::fill(dst.begin(), dst.end(), 0.0);
    const bool floor_here = floor_ok && channel_floor_[c] != 0;
    if (!floor_here && !dst.empty()) all_floored = false;
    for (std::size_t s0 = 0; s0 < ch.samples.size(); s0 += kBlock) {
      const std::size_t s1 = std::min(ch.samples.size(), s0 + kBlock);
      if (fused_ok) {
        for (std::size_t s = s0; s < s1; ++s) {
          const detail::SamplePlan& sp = sample_plans_[k + s];
          double scale = 1.0;
          for (std::size_t i = sp.scalars_begin; i < sp.scalars_end; ++i) scale *= uniform[i];
          scales[s - s0] = scale;
        }
      }
      if (fused_ok && channel_floor_[c] == 2) {
        // Every sample fused: the block in one kernel call.
        const std::size_t n = ch.bin_count();
        tl_compute::simd::SampleTerms* const block = scratch.sample_terms.data();
        for (std::size_t s = s0; s < s1; ++s) {
          const detail::SamplePlan& sp = sample_plans_[k + s];
          tl_compute::simd::SampleTerms& st = block[s - s0];
          st.base = CSpan(tab.fused_data + sp.base, n);
          st.gamma = sp.gamma_start == detail::kNone ? CSpan() : x.subspan(sp.gamma_start, n);
          st.scale = scales[s - s0];
          st.terms = terms.subspan(sp.histos_begin, sp.histos_end - sp.histos_begin);
          st.bd = gs != nullptr ? std::span<double>(gs->sample_bd.data() + sample_offsets_[c][s], n)
                                : std::span<double>();
        }
        const bool finish = floor_here && s1 == ch.samples.size();
        const bool ok = TL_TRY(tl_compute::simd::channel_yields(
            dst, std::span<const tl_compute::simd::SampleTerms>(block, s1 - s0), delta, finish, kMeanFloor,
            ch.included));
        if (!ok) finite = false;
        continue;
      }
      for (std::size_t s = s0; s < s1; ++s) {
        const detail::SamplePlan& sp = sample_plans_[k + s];
        const std::size_t off = sample_offsets_[c][s];
        double* const bd = gs != nullptr ? gs->sample_bd.data() + off : nullptr;
        if (fused_ok && sp.fused) {
          const bool last = floor_here && s + 1 == ch.samples.size();
          if (sp.n > 0) {
            TL_TRY_VOID(fused_sample_yields(sp, scales[s - s0], x, tab, terms, dst, delta, bd, last, ch.included,
                                            &finite));
          }
          continue;
        }
        SampleBuffers buf{delta, factor, base, bd, gs != nullptr ? gs->sample_factor.data() + off : nullptr,
                          plan_.data() + plan_offsets_[c][s], histo_data_.data()};
        TL_TRY_VOID(accumulate_sample(m, ch.samples[s], x, dst, buf));
      }
    }
    k += ch.samples.size();
  }
  if (!finite) return Means::NonFinite;
  return all_floored && floor_ok ? Means::Floored : Means::Raw;
}

Result<double> PreparedModel::nll(std::span<const double> x) {
  const HistFactoryModel& m = *model_;
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  if (!own_scratch_) own_scratch_ = GradScratch::for_model(m);
  return nll_reuse(x, own_scratch_->nll);
}

Result<double> PreparedModel::nll_reuse(std::span<const double> x, NllScratch& scratch) const {
  const HistFactoryModel& m = *model_;
  const std::size_t b = max_bins(m);
  TL_TRY_VOID(check_scratch(scratch, n_main_, b));
  const std::span<double> expected(scratch.expected.data(), n_main_);
  const Means means = TL_TRY(forward(x, expected, scratch, nullptr));
  return finish(x, expected, means);
}

Result<double> PreparedModel::finish(std::span<const double> x, std::span<double> expected, Means means) const {
  const HistFactoryModel& m = *model_;
  namespace simd = tl_compute::simd;
  if (means == Means::NonFinite) return kInf;
  if (means == Means::Raw) {
    // Flooring is idempotent: channels already finished in forward() come out unchanged.
    const bool finite =
        TL_TRY(simd::clamp_means(expected, kMeanFloor, channel_mask_ ? CSpan(*channel_mask_) : CSpan()));
    if (!finite) return kInf;
  }
  Result<double> main_sum;
  const std::span<const double> e(expected);
  const bool parity = tl_compute::eval_mode() == tl_compute::EvalMode::Parity;
  if (parity) {
    main_sum = has_zero_ ? simd::poisson_nll_simd_sparse_kahan(e, observed_, ln_factorial_, obs_mask_)
                         : simd::poisson_nll_simd_kahan(e, observed_, ln_factorial_, obs_mask_);
  } else if (!has_zero_) {
    // Fast mode: the vectorised logarithm; the sparse sum skips all-empty blocks, so it also
    // serves mostly empty models.
    main_sum = simd::poisson_nll_fastlog(e, observed_, ln_factorial_, obs_mask_);
  } else {
    main_sum = simd::poisson_nll_fastlog_sparse(e, observed_, ln_factorial_, obs_mask_);
  }
  double total = TL_TRY(std::move(main_sum));

  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    if (!ch.included) continue;
    for (std::size_t a = 0; a < ch.aux_constraints.size(); ++a) {
      const auto& aux = ch.aux_constraints[a];
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      const auto& lf = aux_ln_factorial_[c][a];
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (g >= x.size()) {
          return tl_core::validation_error(
              cat("ShapeSys gamma index out of range in aux constraint: idx=", g, " len=", x.size()));
        }
        if (aux.tau[k] == 0.0) continue;
        total += poisson_term(aux.tau[k] * x[g], aux.observed[k], lf[k]);
      }
    }
  }
  if (!parity && constraint_end_ <= x.size()) {
    // Fast mode: the Gamma terms in order, then the Gaussian pulls summed in four lanes
    // (one long chain of dependent additions would bound the time).
    for (const auto& t : gamma_constraints_) {
      const double v = std::fmax(x[t.index], kMeanFloor);
      total += t.constant + t.scale * v - t.scale * std::log(v);
    }
    total += gaussian_pulls(x, gauss_index_, gauss_center_, gauss_inv_width_, gauss_block_run_);
    return total + constant_;
  }
  for (const auto& t : constraint_terms_) {
    if (t.index >= x.size()) {
      return tl_core::validation_error(
          cat("Constrained parameter index out of range: idx=", t.index, " len=", x.size()));
    }
    if (t.gamma) {
      const double v = std::fmax(x[t.index], kMeanFloor);
      total += t.constant + t.scale * v - t.scale * std::log(v);
    } else {
      const double z = (x[t.index] - t.center) / t.scale;
      total += z * z / 2.0;
    }
  }
  return total + constant_;
}

Result<double> PreparedModel::grad_nll_wrt_sample_nominal_main_reuse(std::span<const double> x, NllScratch& scratch,
                                                                     std::size_t channel_idx, std::size_t sample_idx,
                                                                     std::span<double> out) const {
  const HistFactoryModel& m = *model_;
  const double v = TL_TRY(nll_reuse(x, scratch));
  if (channel_idx >= m.channels.size()) return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  const std::size_t n_bins = m.channels[channel_idx].bin_count();
  if (out.size() != n_bins) {
    return tl_core::validation_error(cat("out length mismatch: expected ", n_bins, ", got ", out.size()));
  }
  if (scratch.factor.size() < n_bins) TL_TRY_VOID(check_scratch(scratch, n_main_, max_bins(m)));
  const std::span<double> factor(scratch.factor.data(), n_bins);
  TL_TRY_VOID(m.fill_sample_multiplicative_factors_main(x, channel_idx, sample_idx, factor));
  const std::size_t o = channel_offsets_[channel_idx];
  for (std::size_t j = 0; j < n_bins; ++j) {
    const std::size_t i = o + j;
    const double mu = scratch.expected[i];
    const double k = observed_[i];
    if ((channel_mask_ && (*channel_mask_)[i] == 0.0) || mu <= 0.0) {
      out[j] = 0.0;
    } else if (k > 0.0) {
      out[j] = (1.0 - k / mu) * factor[j];
    } else {
      out[j] = factor[j];
    }
  }
  return v;
}

// ---- fused value and gradient -------------------------------------------------------------------

Result<double> PreparedModel::nll_grad(std::span<const double> x, std::span<double> grad) {
  const HistFactoryModel& m = *model_;
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  if (!own_scratch_) own_scratch_ = GradScratch::for_model(m);
  return nll_grad_reuse(x, grad, *own_scratch_);
}

Result<double> PreparedModel::nll_grad_reuse(std::span<const double> x, std::span<double> grad,
                                             GradScratch& gs) const {
  const HistFactoryModel& m = *model_;
  const std::size_t n_par = m.parameters.size();
  if (x.size() != n_par) return length_mismatch(n_par, x.size());
  if (grad.size() != n_par) {
    return tl_core::validation_error(cat("Gradient length mismatch: expected ", n_par, ", got ", grad.size()));
  }
  const std::size_t b = max_bins(m);
  TL_TRY_VOID(check_scratch(gs.nll, n_main_, b));
  const std::size_t n_mod = max_modifiers(m);
  if (gs.sample_bd.size() < n_sample_bins_ || gs.sample_factor.size() < n_sample_bins_ ||
      gs.d_expected.size() < n_main_ || gs.scalars.size() < 4 * n_mod + 4 || gs.scalar_idx.size() < n_mod + 1) {
    return tl_core::validation_error("GradScratch too small for this model");
  }
  const std::span<double> delta = std::span<double>(gs.nll.delta).first(b);
  const std::span<double> factor = std::span<double>(gs.nll.factor).first(b);
  const std::span<double> base_buf = std::span<double>(gs.nll.base).first(b);

  // Forward: yields, keeping each sample's additive part (and on the general path its factor).
  const std::span<double> expected(gs.nll.expected.data(), n_main_);
  TL_TRY(forward(x, expected, gs.nll, &gs));

  // d NLL / d mean of every main bin; a mean under the floor passes nothing on.
  double* const dmu = gs.d_expected.data();
  TL_TRY_VOID(tl_compute::simd::mean_adjoints(std::span<double>(dmu, n_main_), expected, observed_pos_, kMeanFloor,
                                              channel_mask_ ? CSpan(*channel_mask_) : CSpan()));

  const double value = TL_TRY(finish(x, expected, Means::Raw));
  if (!std::isfinite(value)) {
    std::fill(grad.begin(), grad.end(), kNaN);
    return value;
  }
  std::fill(grad.begin(), grad.end(), 0.0);

  double* const vals = gs.scalars.data();
  double* const slopes = vals + (n_mod + 1);
  double* const prefix = slopes + (n_mod + 1);
  std::size_t* const idxs = gs.scalar_idx.data();

  const FusedTables tab{scalar_factors_, histo_plans_, fused_data_.data(), histo_data_.data()};
  std::size_t first_sample = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    first_sample += c > 0 ? m.channels[c - 1].samples.size() : 0;
    if (!ch.included) continue;
    const std::size_t n_bins = ch.bin_count();
    const double* const dy = dmu + channel_offsets_[c];
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      const detail::SamplePlan& sp = sample_plans_[first_sample + s];
      if (sp.fused) {
        if (sp.n > 0) {
          TL_TRY_VOID(fused_sample_reverse(sp, x, tab, CSpan(dy, sp.n), CSpan(gs.sample_bd.data() + sample_offsets_[c][s], sp.n),
                                           grad, vals, slopes, prefix));
        }
        continue;
      }
      const TemplateMorphing* tm = first_morphing(smp);
      const std::size_t n =
          std::min(tm != nullptr ? tm->coefficients.size() : smp.nominal.size(), n_bins);
      if (n == 0) continue;
      const double* const bd = gs.sample_bd.data() + sample_offsets_[c][s];
      const double* const fac = gs.sample_factor.data() + sample_offsets_[c][s];

      // Uniform multiplicative modifiers: value and slope in their parameter.
      std::size_t n_scalar = 0;
      std::size_t n_perbin = 0;
      const std::vector<std::size_t>* single = nullptr;
      std::size_t single_start = detail::kNone;
      bool has_additive = tm != nullptr;
      const detail::ModifierPlan* plan = plan_.data() + plan_offsets_[c][s];
      for (std::size_t mi = 0; mi < smp.modifiers.size(); ++mi) {
        const auto& mod = smp.modifiers[mi];
        if (const auto* nf = std::get_if<NormFactor>(&mod)) {
          vals[n_scalar] = x[nf->param_idx];
          slopes[n_scalar] = 1.0;
          idxs[n_scalar++] = nf->param_idx;
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          vals[n_scalar] = x[lu->param_idx];
          slopes[n_scalar] = 1.0;
          idxs[n_scalar++] = lu->param_idx;
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          const ValSlope a = alpha_value_slope(x[ns->param_idx], term_of(m, ns->param_idx));
          const ValSlope f = normsys_value_slope(a.v, ns->hi, ns->lo, ns->interp_code, &plan[mi].normsys);
          vals[n_scalar] = f.v;
          slopes[n_scalar] = f.d * a.d;
          idxs[n_scalar++] = ns->param_idx;
        } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
          single = &ss->gamma_indices;
          single_start = plan[mi].gamma_start;
          ++n_perbin;
        } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
          single = &sf->gamma_indices;
          single_start = plan[mi].gamma_start;
          ++n_perbin;
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          single = &se->gamma_indices;
          single_start = plan[mi].gamma_start;
          ++n_perbin;
        } else if (std::holds_alternative<HistoSys>(mod)) {
          has_additive = true;
        }
      }
      // prefix[k] = product of the uniform values before k; the suffix runs backwards.
      double total_scale = 1.0;
      for (std::size_t k = 0; k < n_scalar; ++k) {
        prefix[k] = total_scale;
        total_scale *= vals[k];
      }

      // W = sum over bins of d/d(factor) times the per-bin part of the factor.
      namespace simd = tl_compute::simd;
      using CSpan = std::span<const double>;
      double w = 0.0;
      if (n_perbin == 0) {
        w = TL_TRY(simd::dot(CSpan(dy, n), CSpan(bd, n)));
      } else if (n_perbin == 1 && single_start != detail::kNone) {
        // Consecutive gammas (all in range: the forward pass checked them).
        const std::size_t kg = std::min(single->size(), n);
        w = TL_TRY(simd::dot3(CSpan(dy, kg), CSpan(bd, kg), x.subspan(kg == 0 ? 0 : single_start, kg)));
        w += TL_TRY(simd::dot(CSpan(dy + kg, n - kg), CSpan(bd + kg, n - kg)));
        TL_TRY_VOID(simd::accumulate_product(grad.subspan(kg == 0 ? 0 : single_start, kg), CSpan(dy, kg),
                                             CSpan(bd, kg), total_scale));
      } else if (n_perbin == 1) {
        const auto& gi = *single;
        const std::size_t kg = std::min(gi.size(), n);
        for (std::size_t j = 0; j < kg; ++j) {
          const double df = dy[j] * bd[j];
          w += df * x[gi[j]];
          grad[gi[j]] += df * total_scale;
        }
        for (std::size_t j = kg; j < n; ++j) w += dy[j] * bd[j];
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const double df = dy[j] * bd[j];
          double g_all = 1.0;
          for (const auto& mod : smp.modifiers) {
            const std::vector<std::size_t>* gi = nullptr;
            if (const auto* ss = std::get_if<ShapeSys>(&mod)) gi = &ss->gamma_indices;
            else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) gi = &sf->gamma_indices;
            else if (const auto* se = std::get_if<StatError>(&mod)) gi = &se->gamma_indices;
            if (gi == nullptr || j >= gi->size()) continue;
            // Product of every other per-bin factor of this bin.
            double others = 1.0;
            for (const auto& mod2 : smp.modifiers) {
              if (&mod2 == &mod) continue;
              const std::vector<std::size_t>* gj = nullptr;
              if (const auto* ss2 = std::get_if<ShapeSys>(&mod2)) gj = &ss2->gamma_indices;
              else if (const auto* sf2 = std::get_if<ShapeFactor>(&mod2)) gj = &sf2->gamma_indices;
              else if (const auto* se2 = std::get_if<StatError>(&mod2)) gj = &se2->gamma_indices;
              if (gj != nullptr && j < gj->size()) others *= x[(*gj)[j]];
            }
            grad[(*gi)[j]] += df * total_scale * others;
            g_all *= x[(*gi)[j]];
          }
          w += df * g_all;
        }
      }
      double suffix = 1.0;
      for (std::size_t k = n_scalar; k-- > 0;) {
        grad[idxs[k]] += prefix[k] * suffix * w * slopes[k];
        suffix *= vals[k];
      }

      if (!has_additive) continue;
      // Additive part: histosys coordinates and, for a morphing base, its parameter.
      std::span<const double> base(smp.nominal.data(), n);
      double* const dbase = delta.data();
      if (tm != nullptr) {
        const double theta = x[tm->param_idx];
        for (std::size_t j = 0; j < n; ++j) base_buf[j] = horner(tm->coefficients[j], theta).first;
        base = std::span<const double>(base_buf.data(), n);
        std::fill(dbase, dbase + n, 1.0);
      }
      double* const dbd = gs.nll.channel_sum.data();
      TL_TRY_VOID(simd::product(std::span<double>(dbd, n), CSpan(dy, n), CSpan(fac, n)));
      for (std::size_t mi = 0; mi < smp.modifiers.size(); ++mi) {
        const auto* hs = std::get_if<HistoSys>(&smp.modifiers[mi]);
        if (hs == nullptr) continue;
        const double alpha = x[hs->param_idx];
        if (plan[mi].histo != detail::kNone) {
          // d delta / d alpha from the precomputed template combinations.
          const double* h = histo_data_.data() + plan[mi].histo;
          const CSpan db(dbd, n), t0(h, n), t1(h + n, n);
          double ga;
          if (hs->interp_code == kHistosysCode2) {
            const double dw = simd::histosys_code2_weight(alpha).dw;
            ga = TL_TRY(simd::dot(db, t0)) + dw * TL_TRY(simd::dot(db, t1));
          } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
            const double dp = simd::histosys_code4p_poly(alpha).dw;
            ga = TL_TRY(simd::dot(db, CSpan(h + 2 * n, n))) + dp * TL_TRY(simd::dot(db, CSpan(h + 3 * n, n)));
          } else {
            const bool up_side = hs->interp_code == kHistosysCode4p ? alpha > 1.0 : alpha >= 0.0;
            ga = TL_TRY(simd::dot(db, up_side ? t0 : t1));
          }
          grad[hs->param_idx] += ga;
          continue;
        }
        double ga = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          const double hi = j < hs->hi_data.size() ? hs->hi_data[j] : base[j];
          const double lo = j < hs->lo_data.size() ? hs->lo_data[j] : base[j];
          const HistoTerms t = histosys_terms(alpha, lo, base[j], hi, hs->interp_code);
          ga += dbd[j] * t.d_alpha;
          if (tm != nullptr) dbase[j] += t.d_base;
        }
        grad[hs->param_idx] += ga;
      }
      if (tm != nullptr) {
        const double theta = x[tm->param_idx];
        double gt = 0.0;
        for (std::size_t j = 0; j < n; ++j) gt += dbd[j] * dbase[j] * horner(tm->coefficients[j], theta).second;
        grad[tm->param_idx] += gt;
      }
    }

    for (const auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        const double lam = aux.tau[k] * x[g];
        if (aux.tau[k] == 0.0 || !(lam >= kMeanFloor)) continue;
        const double a = aux.observed[k];
        grad[g] += (a > 0.0 ? 1.0 - a / lam : 1.0) * aux.tau[k];
      }
    }
  }

  // Constraint terms (one per parameter, so their order does not matter).
  for (const auto& t : gamma_constraints_) {
    const double v = x[t.index];
    if (v >= kMeanFloor) grad[t.index] += t.scale - t.scale / v;
  }
  for (std::size_t k = 0; k < gauss_index_.size(); ++k) {
    const std::size_t i = gauss_index_[k];
    const double inv = gauss_inv_width_[k];
    grad[i] += (x[i] - gauss_center_[k]) * inv * inv;
  }
  return value;
}

Status HistFactoryModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  GradScratch scratch = GradScratch::for_model(*this);
  const PreparedModel p(*this);
  TL_TRY(p.nll_grad_reuse(x, grad, scratch));
  return {};
}

Result<double> HistFactoryModel::nll_grad_prepared(PreparedModel& p, std::span<const double> x,
                                                   std::span<double> grad) const {
  return p.nll_grad(x, grad);
}

// ---- views -----------------------------------------------------------------------------------------

Result<std::vector<double>> HistFactoryModel::expected_data_pyhf_main(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  const auto flat = TL_TRY(expected_data(x));
  struct Slice {
    const std::string* name;
    std::size_t begin;
    std::size_t len;
  };
  std::vector<Slice> slices;
  std::size_t o = 0;
  for (const auto& ch : channels) {
    const std::size_t n = ch.bin_count();
    if (o + n > flat.size()) return tl_core::validation_error("expected_data length mismatch");
    slices.push_back({&ch.name, o, n});
    o += n;
  }
  std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return *a.name < *b.name; });
  std::vector<double> out;
  out.reserve(flat.size());
  for (const auto& sl : slices) out.insert(out.end(), flat.begin() + sl.begin, flat.begin() + sl.begin + sl.len);
  return out;
}

namespace {

std::string stem_of(const std::string& name) {
  const auto p = name.find('[');
  return p == std::string::npos ? name : name.substr(0, p);
}

}  // namespace

Result<std::vector<double>> HistFactoryModel::expected_data_pyhf(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  auto out = TL_TRY(expected_data_pyhf_main(x));
  const std::size_t n_par = parameters.size();
  std::map<std::string, std::size_t> histo, lumi, normsys;
  std::map<std::string, std::pair<std::vector<std::size_t>, std::vector<double>>> shapesys;
  std::map<std::string, std::vector<std::size_t>> staterror;
  for (const auto& ch : channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        if (const auto* hs = std::get_if<HistoSys>(&mod)) {
          if (hs->param_idx < n_par) histo.emplace(parameters[hs->param_idx].name, hs->param_idx);
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          if (lu->param_idx < n_par) lumi.emplace(parameters[lu->param_idx].name, lu->param_idx);
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          if (ns->param_idx < n_par) normsys.emplace(parameters[ns->param_idx].name, ns->param_idx);
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          if (se->gamma_indices.empty() || se->gamma_indices.front() >= n_par) continue;
          const std::string key = stem_of(parameters[se->gamma_indices.front()].name);
          auto [it, inserted] = staterror.emplace(key, se->gamma_indices);
          if (!inserted && it->second != se->gamma_indices) {
            return tl_core::validation_error(cat("Inconsistent StatError param indices for '", key, "'"));
          }
        }
      }
    }
  }
  for (const auto& ch : channels) {
    for (const auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr || ss->gamma_indices.empty() || ss->gamma_indices.front() >= n_par) continue;
      const std::string key = stem_of(parameters[ss->gamma_indices.front()].name);
      auto [it, inserted] = shapesys.emplace(key, std::make_pair(ss->gamma_indices, aux.tau));
      if (!inserted && (it->second.first != ss->gamma_indices || it->second.second != aux.tau)) {
        return tl_core::validation_error(cat("Inconsistent ShapeSys definition for '", key, "'"));
      }
    }
  }
  auto scalar_group = [&](const std::map<std::string, std::size_t>& group, const char* kind) -> Status {
    for (const auto& [key, idx] : group) {
      if (idx >= x.size()) {
        return tl_core::validation_error(
            cat(kind, " param index out of range for '", key, "': idx=", idx, " len=", x.size()));
      }
      out.push_back(x[idx]);
    }
    return {};
  };
  TL_TRY_VOID(scalar_group(histo, "Histosys"));
  TL_TRY_VOID(scalar_group(lumi, "Lumi"));
  TL_TRY_VOID(scalar_group(normsys, "NormSys"));
  for (const auto& [key, def] : shapesys) {
    const auto& [gi, tau] = def;
    if (gi.size() != tau.size()) {
      return tl_core::validation_error(
          cat("ShapeSys aux length mismatch for '", key, "': params=", gi.size(), " tau=", tau.size()));
    }
    for (std::size_t k = 0; k < gi.size(); ++k) {
      if (gi[k] >= x.size()) {
        return tl_core::validation_error(
            cat("ShapeSys param index out of range for '", key, "': idx=", gi[k], " len=", x.size()));
      }
      out.push_back(std::fmax(x[gi[k]] * tau[k], kMeanFloor));
    }
  }
  for (const auto& [key, gi] : staterror) {
    for (std::size_t g : gi) {
      if (g >= x.size()) {
        return tl_core::validation_error(
            cat("StatError param index out of range for '", key, "': idx=", g, " len=", x.size()));
      }
      out.push_back(x[g]);
    }
  }
  return out;
}

Result<std::vector<ExpectedChannelSampleYields>> HistFactoryModel::expected_main_by_channel_sample(
    std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const std::size_t b = max_bins(*this);
  std::vector<double> work(3 * b);
  const std::span<double> w(work);
  std::vector<ExpectedChannelSampleYields> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    ExpectedChannelSampleYields rec{ch.name, {}, std::vector<double>(n_bins, 0.0)};
    for (const auto& s : ch.samples) {
      std::vector<double> y(n_bins, 0.0);
      SampleBuffers buf{w.subspan(0, b), w.subspan(b, b), w.subspan(2 * b, b)};
      TL_TRY_VOID(accumulate_sample(*this, s, x, y, buf));
      for (std::size_t j = 0; j < n_bins; ++j) rec.total[j] += y[j];
      rec.samples.push_back({s.name, std::move(y)});
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<ObservedChannelData> HistFactoryModel::observed_main_by_channel() const {
  std::vector<ObservedChannelData> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) out.push_back({ch.name, ch.observed});
  return out;
}

std::vector<std::string> HistFactoryModel::channel_names() const {
  std::vector<std::string> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) out.push_back(ch.name);
  return out;
}

Result<std::size_t> HistFactoryModel::channel_bin_count(std::size_t channel_idx) const {
  if (channel_idx >= channels.size()) return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  return channels[channel_idx].bin_count();
}

// ---- derived models ------------------------------------------------------------------------------

Result<HistFactoryModel> HistFactoryModel::with_observed_main(std::span<const double> observed) const {
  TL_TRY_VOID(check_observed_main(observed));
  HistFactoryModel out = *this;
  std::size_t o = 0;
  for (auto& ch : out.channels) {
    const std::size_t b = ch.bin_count();
    ch.observed.assign(observed.begin() + o, observed.begin() + o + b);
    o += b;
  }
  return out;
}

Status HistFactoryModel::check_observed_main(std::span<const double> observed) const {
  const std::size_t n = n_main_bins();
  if (observed.size() != n) {
    return tl_core::validation_error(
        cat("Observed main data length mismatch: expected ", n, ", got ", observed.size()));
  }
  // Every likelihood path reads a count <= 0 (or NaN) as 0: such values would silently
  // stand for an empty bin.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(observed[i])) return tl_core::validation_error("Observed main data must contain only finite values");
    if (observed[i] < 0.0) {
      return tl_core::validation_error(cat("Observed main data must be non-negative: index ", i, " has ", observed[i]));
    }
  }
  return {};
}

Result<HistFactoryModel> HistFactoryModel::with_constraint_centers(std::span<const double> centers) const {
  if (centers.size() != parameters.size()) {
    return tl_core::validation_error(
        cat("Constraint centers length mismatch: expected ", parameters.size(), ", got ", centers.size()));
  }
  HistFactoryModel out = *this;
  for (std::size_t i = 0; i < out.parameters.size(); ++i) {
    auto& p = out.parameters[i];
    if (p.constrained && p.constraint_center) p.constraint_center = centers[i];
  }
  return out;
}

Result<HistFactoryModel> HistFactoryModel::with_shapesys_aux_observed_from_params(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  HistFactoryModel out = *this;
  for (auto& ch : out.channels) {
    for (auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      if (aux.tau.size() != ss->gamma_indices.size()) {
        return tl_core::validation_error(cat("Aux constraint length mismatch: tau=", aux.tau.size(),
                                             " param_indices=", ss->gamma_indices.size()));
      }
      std::vector<double> obs(aux.tau.size());
      for (std::size_t k = 0; k < aux.tau.size(); ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (g >= x.size()) return gamma_error("ShapeSys", g, x.size());
        obs[k] = aux.tau[k] * x[g];
      }
      aux.observed = std::move(obs);
    }
  }
  return out;
}

Status HistFactoryModel::set_sample_nominal(std::size_t channel_idx, std::size_t sample_idx,
                                            std::span<const double> nominal) {
  if (channel_idx >= channels.size()) return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  auto& ch = channels[channel_idx];
  const std::size_t b = ch.bin_count();
  if (nominal.size() != b) {
    return tl_core::validation_error(cat("Nominal length mismatch: expected ", b, ", got ", nominal.size()));
  }
  if (sample_idx >= ch.samples.size()) {
    return tl_core::validation_error(cat("Sample index out of range: ", sample_idx, " (channel=", channel_idx, ")"));
  }
  ch.samples[sample_idx].nominal.assign(nominal.begin(), nominal.end());
  return {};
}

Result<std::pair<std::size_t, std::size_t>> HistFactoryModel::set_sample_nominal_by_name(
    std::string_view channel, std::string_view sample, std::span<const double> nominal) {
  for (std::size_t c = 0; c < channels.size(); ++c) {
    if (channels[c].name != channel) continue;
    const auto& samples = channels[c].samples;
    for (std::size_t s = 0; s < samples.size(); ++s) {
      if (samples[s].name != sample) continue;
      TL_TRY_VOID(set_sample_nominal(c, s, nominal));
      return std::make_pair(c, s);
    }
    return tl_core::validation_error(cat("Unknown sample: ", std::string(sample), " (channel=", std::string(channel), ")"));
  }
  return tl_core::validation_error(cat("Unknown channel: ", std::string(channel)));
}

Status HistFactoryModel::validate_sample_nominal_override_linear_safe(std::size_t channel_idx,
                                                                      std::size_t sample_idx) const {
  if (channel_idx >= channels.size()) return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  const auto& ch = channels[channel_idx];
  if (sample_idx >= ch.samples.size()) {
    return tl_core::validation_error(cat("Sample index out of range: ", sample_idx, " (channel=", channel_idx, ")"));
  }
  for (const auto& mod : ch.samples[sample_idx].modifiers) {
    if (std::holds_alternative<ShapeSys>(mod) || std::holds_alternative<HistoSys>(mod) ||
        std::holds_alternative<StatError>(mod)) {
      return tl_core::validation_error(
          cat("Nominal override is not supported for samples with shape/aux modifiers (channel_idx=", channel_idx,
              ", sample_idx=", sample_idx, ")"));
    }
  }
  return {};
}

// ---- compilation from a workspace -----------------------------------------------------------------

namespace {

constexpr const char* kLogTarget = "tl_translate::pyhf::model";

std::string bin_name(const std::string& name, std::size_t i) { return cat(name, "[", i, "]"); }

// Bin index when `param` is `entry` or `entry[<unsigned>]` (an optional leading '+').
std::optional<std::size_t> config_bin(const std::string& param, const std::string& entry) {
  if (param.size() < entry.size() || param.compare(0, entry.size(), entry) != 0) return std::nullopt;
  if (param.size() == entry.size()) return std::size_t{0};
  std::string_view rest(param);
  rest.remove_prefix(entry.size());
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One value: that value for every bin; more: the value of bin i when the list has it.
template <class T>
const T* pick(const std::vector<T>& list, std::size_t i) {
  if (list.size() == 1) return &list.front();
  if (list.size() > 1 && i < list.size()) return &list[i];
  return nullptr;
}

std::string ascii_lower_trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void apply_config(const schema::ParameterConfig& cfg, Parameter& p, std::size_t bin, bool exact) {
  if (const double* v = pick(cfg.inits, bin)) p.init = *v;
  if (const auto* b = pick(cfg.bounds, bin)) p.bounds = {(*b)[0], (*b)[1]};
  if (!cfg.auxdata.empty() && !cfg.sigmas.empty()) {
    const double* c = pick(cfg.auxdata, bin);
    const double* w = pick(cfg.sigmas, bin);
    p.constraint_center = c != nullptr ? *c : p.constraint_center.value_or(p.init);
    p.constraint_width = w != nullptr ? *w : p.constraint_width.value_or(1.0);
    p.constrained = true;
  }
  if (cfg.fixed) p.bounds = {p.init, p.init};
  if (!exact || !cfg.constraint) return;
  const std::string type = ascii_lower_trim(cfg.constraint->type);
  const double r = cfg.constraint->rel_uncertainty.value_or(0.0);
  if (type == "nosys" || type == "nosyst" || type == "noconstraint") {
    const double v = p.constraint_center.value_or(p.init);
    p.init = v;
    p.bounds = {v, v};
    p.constraint_center.reset();
    p.constraint_width.reset();
    p.constrained = false;
    p.constraint_term = ConstraintTerm::no_sys();
  } else if (type == "gamma" && r > 0.0) {
    p.constraint_term = ConstraintTerm::gamma(r);
    p.constraint_center = 1.0;
    p.constraint_width = r;
    p.constrained = true;
    if (p.init == 0.0) p.init = 1.0;
    if (p.bounds.first <= kMeanFloor) p.bounds.first = kMeanFloor;
    if (!(p.bounds.second > p.bounds.first)) p.bounds.second = p.bounds.first;
  } else if (type == "lognormal" && r > 0.0) {
    p.constraint_term = ConstraintTerm::log_normal(r);
  } else if (type == "uniform") {
    p.constraint_term = ConstraintTerm::uniform();
    p.constraint_center.reset();
    p.constraint_width.reset();
    p.constrained = false;
  }
}

std::string unknown_type(const schema::Unknown& u) {
  if (u.value.is_object()) {
    const auto it = u.value.find("type");
    if (it != u.value.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

struct StatAccum {
  std::vector<double> sum_nominal;
  std::vector<double> sum_sq;
};

}  // namespace

Result<HistFactoryModel> HistFactoryModel::from_workspace_impl(const schema::Workspace& ws, std::uint8_t normsys_code,
                                                               std::uint8_t histosys_code) {
  HistFactoryModel m;
  std::unordered_map<std::string, std::size_t> index;
  auto reg = [&](const std::string& name, Parameter p) -> std::size_t {
    auto [it, inserted] = index.emplace(name, m.parameters.size());
    if (inserted) {
      p.name = name;
      m.parameters.push_back(std::move(p));
    }
    return it->second;
  };
  auto make = [](double init, double lo, double hi, std::optional<double> c, std::optional<double> w, bool con) {
    Parameter p;
    p.init = init;
    p.bounds = {lo, hi};
    p.constraint_center = c;
    p.constraint_width = w;
    p.constrained = con;
    return p;
  };

  // 1. Parameter of interest.
  const schema::MeasurementConfig* config = ws.measurements.empty() ? nullptr : &ws.measurements.front().config;
  reg(config != nullptr ? config->poi : std::string("mu"), make(1, 0, 10, std::nullopt, std::nullopt, false));
  m.poi_index = 0;

  // 2. Registration in document order; staterror sums pooled by name.
  std::unordered_map<std::string, StatAccum> stat;
  std::vector<std::string> stat_order;
  std::unordered_set<std::size_t> shapesys_zero, shapesys_live;
  for (const auto& ch : ws.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        std::visit(
            [&](const auto& md) {
              using T = std::decay_t<decltype(md)>;
              if constexpr (std::is_same_v<T, schema::NormFactor> || std::is_same_v<T, schema::TemplateMorphing>) {
                reg(md.name, make(1, 0, 10, std::nullopt, std::nullopt, false));
              } else if constexpr (std::is_same_v<T, schema::NormSys> || std::is_same_v<T, schema::HistoSys>) {
                reg(md.name, make(0, -5, 5, 0.0, 1.0, true));
              } else if constexpr (std::is_same_v<T, schema::Lumi>) {
                reg(md.name, make(1, 0, 10, 1.0, 0.02, true));
              } else if constexpr (std::is_same_v<T, schema::ShapeSys>) {
                for (std::size_t i = 0; i < md.data.size(); ++i) {
                  const std::size_t g = reg(bin_name(md.name, i), make(1, 1e-10, 10, std::nullopt, std::nullopt, false));
                  const bool live = i < s.data.size() && s.data[i] > 0.0 && md.data[i] > 0.0;
                  (live ? shapesys_live : shapesys_zero).insert(g);
                }
              } else if constexpr (std::is_same_v<T, schema::ShapeFactor>) {
                for (std::size_t i = 0; i < s.data.size(); ++i) {
                  reg(bin_name(md.name, i), make(1, 0, 10, std::nullopt, std::nullopt, false));
                }
              } else if constexpr (std::is_same_v<T, schema::StatError>) {
                for (std::size_t i = 0; i < md.data.size(); ++i) {
                  reg(bin_name(md.name, i), make(1, 1e-10, 10, 1.0, 1.0, true));
                }
              } else {
                tl_support::log::warn(kLogTarget, cat("Unknown modifier type '", unknown_type(md), "' in sample '",
                                                      s.name, "' \u2014 skipped"));
              }
            },
            mod);
        if (const auto* se = std::get_if<schema::StatError>(&mod)) {
          auto [it, inserted] = stat.try_emplace(se->name);
          StatAccum& acc = it->second;
          if (inserted) {
            stat_order.push_back(se->name);
            acc.sum_nominal.assign(se->data.size(), 0.0);
            acc.sum_sq.assign(se->data.size(), 0.0);
          } else if (acc.sum_nominal.size() != se->data.size()) {
            return tl_core::validation_error(cat("StatError modifier '", se->name, "' bin length mismatch: ",
                                                 acc.sum_nominal.size(), " != ", se->data.size()));
          }
          const std::size_t n = std::min(acc.sum_nominal.size(), s.data.size());
          for (std::size_t i = 0; i < n; ++i) {
            acc.sum_nominal[i] += s.data[i];
            acc.sum_sq[i] += se->data[i] * se->data[i];
          }
        }
      }
    }
  }

  // 3. Staterror widths; a bin without yield or uncertainty keeps its gamma fixed at 1.
  for (const auto& name : stat_order) {
    const StatAccum& acc = stat.at(name);
    for (std::size_t i = 0; i < acc.sum_nominal.size(); ++i) {
      const double sigma = acc.sum_nominal[i] > 0.0 ? std::sqrt(acc.sum_sq[i]) / acc.sum_nominal[i] : 0.0;
      Parameter& p = m.parameters[index.at(bin_name(name, i))];
      if (sigma > 0.0) {
        p.constraint_center = 1.0;
        p.constraint_width = sigma;
        p.constrained = true;
      } else {
        p.init = 1.0;
        p.bounds = {1.0, 1.0};
        p.constraint_center.reset();
        p.constraint_width.reset();
        p.constrained = false;
      }
    }
  }
  // The same rule for shapesys gammas with no yield or no uncertainty in every bin that
  // uses them: fixed at 1 and without an auxiliary term.
  for (std::size_t g : shapesys_zero) {
    if (shapesys_live.count(g) != 0) continue;
    Parameter& p = m.parameters[g];
    p.init = 1.0;
    p.bounds = {1.0, 1.0};
  }

  // 4. Measurement configuration.
  if (config != nullptr) {
    for (const auto& cfg : config->parameters) {
      for (auto& p : m.parameters) {
        const auto bin = config_bin(p.name, cfg.name);
        if (!bin) continue;
        apply_config(cfg, p, *bin, p.name.size() == cfg.name.size());
      }
    }
  }
  for (const auto& p : m.parameters) {
    if (!(p.bounds.first <= p.bounds.second)) {
      return tl_core::validation_error(cat("Invalid bounds for parameter '", p.name, "': lower=", p.bounds.first,
                                           " upper=", p.bounds.second));
    }
  }

  // 5. Channels. Channels, a channel's samples and the observations of a channel are
  // identified by name: a repeated name would count one observation twice or drop one.
  std::unordered_set<std::string_view> channel_names;
  for (const auto& ch : ws.channels) {
    if (!channel_names.insert(ch.name).second) {
      return tl_core::validation_error(cat("Workspace has duplicate channel '", ch.name, "'"));
    }
    const schema::Observation* obs = nullptr;
    for (const auto& o : ws.observations) {
      if (o.name != ch.name) continue;
      if (obs != nullptr) {
        return tl_core::validation_error(cat("Workspace has duplicate observations for channel '", ch.name, "'"));
      }
      obs = &o;
    }
    if (obs == nullptr) return tl_core::validation_error(cat("Workspace missing observations for channel '", ch.name, "'"));
    if (ch.samples.empty() || ch.samples.front().data.empty()) {
      return tl_core::validation_error(cat("Channel '", ch.name, "' has no bins (empty sample data)"));
    }
    const std::size_t n = ch.samples.front().data.size();
    if (obs->data.size() != n) {
      return tl_core::validation_error(
          cat("Channel '", ch.name, "' observations length mismatch: expected ", n, ", got ", obs->data.size()));
    }
    for (std::size_t b = 0; b < n; ++b) {
      const double k = obs->data[b];
      if (!std::isfinite(k)) {
        return tl_core::validation_error(cat("Channel '", ch.name, "' observations must contain only finite values"));
      }
      if (k < 0.0) {
        return tl_core::validation_error(
            cat("Channel '", ch.name, "' observations must be non-negative: bin ", b, " has ", k));
      }
    }
    ModelChannel mc;
    mc.name = ch.name;
    mc.observed = obs->data;
    std::unordered_set<std::string_view> sample_names;
    for (std::size_t si = 0; si < ch.samples.size(); ++si) {
      const auto& s = ch.samples[si];
      if (!sample_names.insert(s.name).second) {
        return tl_core::validation_error(cat("Channel '", ch.name, "' has duplicate sample '", s.name, "'"));
      }
      if (s.data.size() != n) {
        return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name,
                                             "' bin length mismatch: expected ", n, ", got ", s.data.size()));
      }
      ModelSample ms;
      ms.name = s.name;
      ms.nominal = s.data;
      auto gammas = [&](const std::string& name, std::size_t count) {
        std::vector<std::size_t> gi(count);
        for (std::size_t i = 0; i < count; ++i) gi[i] = index.at(bin_name(name, i));
        return gi;
      };
      for (const auto& mod : s.modifiers) {
        if (const auto* nf = std::get_if<schema::NormFactor>(&mod)) {
          ms.modifiers.push_back(NormFactor{index.at(nf->name)});
        } else if (const auto* lu = std::get_if<schema::Lumi>(&mod)) {
          ms.modifiers.push_back(Lumi{index.at(lu->name)});
        } else if (const auto* tm = std::get_if<schema::TemplateMorphing>(&mod)) {
          ms.modifiers.push_back(TemplateMorphing{tm->data.coefficients, index.at(tm->name)});
        } else if (const auto* ns = std::get_if<schema::NormSys>(&mod)) {
          if (ns->data.hi <= 0.0 || ns->data.lo <= 0.0) {
            tl_support::log::warn(kLogTarget, cat("NormSys '", ns->name, "': non-positive factor (hi=", ns->data.hi,
                                                  ", lo=", ns->data.lo, "), will use linear fallback"));
          }
          ms.modifiers.push_back(NormSys{index.at(ns->name), ns->data.hi, ns->data.lo, normsys_code});
        } else if (const auto* hs = std::get_if<schema::HistoSys>(&mod)) {
          if (hs->data.hi_data.size() != n || hs->data.lo_data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' HistoSys '", hs->name,
                                                 "' template length mismatch: expected ", n, ", got hi=",
                                                 hs->data.hi_data.size(), ", lo=", hs->data.lo_data.size()));
          }
          ms.modifiers.push_back(HistoSys{hs->data.hi_data, hs->data.lo_data, index.at(hs->name), histosys_code});
        } else if (const auto* ss = std::get_if<schema::ShapeSys>(&mod)) {
          if (ss->data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' ShapeSys '", ss->name,
                                                 "' bin length mismatch: expected ", n, ", got ", ss->data.size()));
          }
          std::vector<double> tau(n);
          for (std::size_t i = 0; i < n; ++i) {
            const double nom = s.data[i], unc = ss->data[i];
            // Without yield or uncertainty the bin has no auxiliary term (tau 0).
            tau[i] = nom > 0.0 && unc > 0.0 ? (nom / unc) * (nom / unc) : 0.0;
          }
          mc.aux_constraints.push_back({tau, tau, si, ms.modifiers.size()});
          ms.modifiers.push_back(ShapeSys{gammas(ss->name, n), ss->data, s.data});
        } else if (const auto* sf = std::get_if<schema::ShapeFactor>(&mod)) {
          ms.modifiers.push_back(ShapeFactor{gammas(sf->name, s.data.size())});
        } else if (const auto* se = std::get_if<schema::StatError>(&mod)) {
          if (se->data.size() != n) {
            return tl_core::validation_error(cat("Channel '", ch.name, "' sample '", s.name, "' StatError '", se->name,
                                                 "' bin length mismatch: expected ", n, ", got ", se->data.size()));
          }
          ms.modifiers.push_back(StatError{gammas(se->name, n), se->data});
        }
      }
      mc.samples.push_back(std::move(ms));
    }
    m.channels.push_back(std::move(mc));
  }
  std::stable_sort(m.channels.begin(), m.channels.end(),
                   [](const ModelChannel& a, const ModelChannel& b) { return a.name < b.name; });

  // 6. Consistency of the finished records.
  const std::size_t n_par = m.parameters.size();
  auto check = [&](std::size_t idx) -> Status {
    if (idx >= n_par) return tl_core::validation_error(cat("Modifier param index out of range: idx=", idx, " len=", n_par));
    return {};
  };
  for (const auto& ch : m.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        Status st = std::visit(
            [&](const auto& md) -> Status {
              using T = std::decay_t<decltype(md)>;
              if constexpr (requires { md.gamma_indices; }) {
                for (std::size_t g : md.gamma_indices) TL_TRY_VOID(check(g));
                return {};
              } else {
                (void)sizeof(T);
                return check(md.param_idx);
              }
            },
            mod);
        TL_TRY_VOID(st);
      }
    }
    for (const auto& aux : ch.aux_constraints) {
      if (aux.sample_idx >= ch.samples.size()) return tl_core::validation_error("Aux constraint sample_idx out of range");
      const auto& mods = ch.samples[aux.sample_idx].modifiers;
      if (aux.modifier_idx >= mods.size()) return tl_core::validation_error("Aux constraint modifier_idx out of range");
      if (const auto* ss = std::get_if<ShapeSys>(&mods[aux.modifier_idx])) {
        if (ss->gamma_indices.size() != aux.tau.size() || aux.tau.size() != aux.observed.size()) {
          return tl_core::validation_error("Aux constraint length mismatch (tau/observed/param_indices)");
        }
      }
    }
  }
  return m;
}

// ---- reverse mode on the tape -------------------------------------------------------------------

using tl_ad::tape::Tape;

namespace {

// The normsys factor node of coordinate node a (branch chosen from the recorded value).
std::size_t normsys_on_tape(Tape& t, std::size_t a, double hi, double lo, std::uint8_t code) {
  const double alpha = t.value(a);
  if (hi <= 0.0 || lo <= 0.0) {
    const std::size_t slope = t.constant(alpha >= 0.0 ? hi - 1.0 : 1.0 - lo);
    const std::size_t prod = t.mul(slope, a);
    const std::size_t one = t.constant(1.0);
    return t.add(one, prod);
  }
  if (code != kNormsysCode4) {
    if (alpha >= 0.0) {
      const std::size_t l = t.constant(std::log(hi));
      return t.exp(t.mul(a, l));
    }
    const std::size_t l = t.constant(std::log(lo));
    const std::size_t na = t.neg(a);
    return t.exp(t.mul(na, l));
  }
  if (std::fabs(alpha) >= 1.0) {
    const std::size_t l = t.constant(std::log(alpha >= 0.0 ? hi : lo));
    const std::size_t na = t.neg(a);
    const std::size_t mx = t.max(a, na);
    return t.exp(t.mul(mx, l));
  }
  double coef[6];
  code4_coefficients(hi, lo, coef);
  std::size_t sum = t.constant(1.0);
  std::size_t pw[7];
  pw[1] = a;
  for (int k = 2; k <= 6; ++k) pw[k] = t.powi(a, k);
  for (int k = 1; k <= 6; ++k) {
    const std::size_t c = t.constant(coef[k - 1]);
    sum = t.add(sum, t.mul(c, pw[k]));
  }
  return sum;
}

// Poisson term node of mean node `mean` with count n: max(mean, 1e-10) and the full
// normalisation.
std::size_t poisson_on_tape(Tape& t, std::size_t mean, double n) {
  const std::size_t floor = t.constant(kMeanFloor);
  const std::size_t m = t.max(mean, floor);
  if (!(n > 0.0)) return m;
  const std::size_t lg = t.constant(ln_factorial_of(n));
  const std::size_t lm = t.ln(m);
  const std::size_t cn = t.constant(n);
  const std::size_t nl = t.mul(cn, lm);
  const std::size_t diff = t.sub(m, nl);
  return t.add(diff, lg);
}

}  // namespace

Result<std::vector<std::size_t>> HistFactoryModel::expected_data_on_tape(Tape& t,
                                                                         std::span<const std::size_t> h) const {
  if (h.size() != parameters.size()) return length_mismatch(parameters.size(), h.size());
  const std::size_t len = h.size();
  std::vector<std::size_t> out;
  std::vector<std::size_t> sums, base, delta, factor;
  for (const auto& ch : channels) {
    if (ch.samples.empty()) continue;
    const std::size_t n_bins = ch.bin_count();
    sums.assign(n_bins, 0);
    for (std::size_t b = 0; b < n_bins; ++b) sums[b] = t.constant(0.0);
    for (const auto& s : ch.samples) {
      base.clear();
      if (const auto* tm = first_morphing(s)) {
        if (tm->param_idx >= len) {
          return tl_core::validation_error(
              cat("TemplateMorphing param index out of range: idx=", tm->param_idx, " len=", len));
        }
        const std::size_t theta = h[tm->param_idx];
        for (const auto& coeffs : tm->coefficients) {
          std::size_t node = t.constant(0.0);
          for (auto it = coeffs.rbegin(); it != coeffs.rend(); ++it) {
            const std::size_t prod = t.mul(node, theta);
            const std::size_t c = t.constant(*it);
            node = t.add(prod, c);
          }
          base.push_back(node);
        }
      } else {
        for (double v : s.nominal) base.push_back(t.constant(v));
      }
      const std::size_t nb = base.size();
      delta.assign(nb, 0);
      factor.assign(nb, 0);
      for (std::size_t j = 0; j < nb; ++j) delta[j] = t.constant(0.0);
      for (std::size_t j = 0; j < nb; ++j) factor[j] = t.constant(1.0);
      auto scale_all = [&](std::size_t node) {
        for (std::size_t j = 0; j < nb; ++j) factor[j] = t.mul(factor[j], node);
      };
      auto scale_bins = [&](const std::vector<std::size_t>& gi, const char* kind) -> Status {
        const std::size_t k = std::min(gi.size(), nb);
        for (std::size_t j = 0; j < k; ++j) {
          if (gi[j] >= len) return gamma_error(kind, gi[j], len);
          factor[j] = t.mul(factor[j], h[gi[j]]);
        }
        return {};
      };
      for (const auto& mod : s.modifiers) {
        if (const auto* nf = std::get_if<NormFactor>(&mod)) {
          if (nf->param_idx >= len) return param_error("NormFactor", nf->param_idx, len);
          scale_all(h[nf->param_idx]);
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          if (lu->param_idx >= len) return param_error("Lumi", lu->param_idx, len);
          scale_all(h[lu->param_idx]);
        } else if (const auto* ss = std::get_if<ShapeSys>(&mod)) {
          TL_TRY_VOID(scale_bins(ss->gamma_indices, "ShapeSys"));
        } else if (const auto* sf = std::get_if<ShapeFactor>(&mod)) {
          TL_TRY_VOID(scale_bins(sf->gamma_indices, "ShapeFactor"));
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          TL_TRY_VOID(scale_bins(se->gamma_indices, "StatError"));
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          if (ns->param_idx >= len) return param_error("NormSys", ns->param_idx, len);
          std::size_t a = h[ns->param_idx];
          const ConstraintTerm& term = term_of(*this, ns->param_idx);
          const double r = term.rel_uncertainty;
          if (term.kind == ConstraintTerm::Kind::Gamma && r > 0.0) {
            const std::size_t one = t.constant(1.0);
            const std::size_t inv = t.constant(1.0 / r);
            a = t.mul(t.sub(a, one), inv);
          } else if (term.kind == ConstraintTerm::Kind::LogNormal && r > 0.0) {
            const std::size_t inv = t.constant(1.0 / r);
            const std::size_t l = t.constant(std::log(1.0 + r));
            const std::size_t one = t.constant(1.0);
            const std::size_t e = t.exp(t.mul(a, l));
            a = t.mul(inv, t.sub(e, one));
          }
          scale_all(normsys_on_tape(t, a, ns->hi, ns->lo, ns->interp_code));
        } else if (const auto* hs = std::get_if<HistoSys>(&mod)) {
          if (hs->param_idx >= len) return param_error("HistoSys", hs->param_idx, len);
          const std::size_t a = h[hs->param_idx];
          const double alpha = t.value(a);
          auto hi_at = [&](std::size_t j) { return j < hs->hi_data.size() ? hs->hi_data[j] : t.value(base[j]); };
          auto lo_at = [&](std::size_t j) { return j < hs->lo_data.size() ? hs->lo_data[j] : t.value(base[j]); };
          if (hs->interp_code == kHistosysCode2) {
            const std::size_t half = t.constant(0.5);
            std::size_t c2 = 0, c1 = 0;
            if (alpha > 1.0 || alpha < -1.0) {
              c2 = t.constant(alpha > 1.0 ? 2.0 : -2.0);
              c1 = t.constant(1.0);
            }
            for (std::size_t j = 0; j < nb; ++j) {
              const std::size_t chi = t.constant(hi_at(j));
              const std::size_t clo = t.constant(lo_at(j));
              const std::size_t sdiff = t.mul(half, t.sub(chi, clo));
              const std::size_t amean = t.sub(t.mul(half, t.add(chi, clo)), base[j]);
              const std::size_t as = t.mul(a, sdiff);
              std::size_t w;
              if (std::fabs(alpha) <= 1.0) {
                w = t.mul(a, a);
              } else {
                w = t.sub(t.mul(c2, a), c1);
              }
              delta[j] = t.add(delta[j], t.add(as, t.mul(w, amean)));
            }
          } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
            const std::size_t half = t.constant(0.5);
            const std::size_t sixteenth = t.constant(0.0625);
            const std::size_t c3 = t.constant(3.0);
            const std::size_t c10 = t.constant(10.0);
            const std::size_t c15 = t.constant(15.0);
            const std::size_t a2 = t.powi(a, 2);
            const std::size_t inner = t.sub(t.mul(c3, a2), c10);
            const std::size_t outer = t.add(t.mul(a2, inner), c15);
            const std::size_t p = t.mul(a2, outer);
            for (std::size_t j = 0; j < nb; ++j) {
              const std::size_t chi = t.constant(hi_at(j));
              const std::size_t clo = t.constant(lo_at(j));
              const std::size_t u = t.sub(chi, base[j]);
              const std::size_t d = t.sub(base[j], clo);
              const std::size_t sn = t.mul(t.add(u, d), half);
              const std::size_t an = t.mul(t.sub(u, d), sixteenth);
              delta[j] = t.add(delta[j], t.mul(a, sn));
              delta[j] = t.add(delta[j], t.mul(p, an));
            }
          } else {
            // code0, and code4p beyond +-1: linear in the up or down shift.
            for (std::size_t j = 0; j < nb; ++j) {
              std::size_t shift;
              if ((hs->interp_code == kHistosysCode4p && alpha > 1.0) ||
                  (hs->interp_code != kHistosysCode4p && alpha >= 0.0)) {
                const std::size_t chi = t.constant(hi_at(j));
                shift = t.sub(chi, base[j]);
              } else {
                const std::size_t clo = t.constant(lo_at(j));
                shift = t.sub(base[j], clo);
              }
              delta[j] = t.add(delta[j], t.mul(a, shift));
            }
          }
        }
      }
      for (std::size_t b = 0; b < n_bins; ++b) {
        std::size_t bb, dd, ff;
        if (b < nb) {
          bb = base[b];
          dd = delta[b];
          ff = factor[b];
        } else {
          bb = t.constant(0.0);
          dd = t.constant(0.0);
          ff = t.constant(1.0);
        }
        const std::size_t y = t.mul(t.add(bb, dd), ff);
        sums[b] = t.add(sums[b], y);
      }
    }
    out.insert(out.end(), sums.begin(), sums.end());
  }
  return out;
}

Result<std::size_t> HistFactoryModel::nll_on_tape(Tape& t, std::span<const std::size_t> h) const {
  if (h.size() != parameters.size()) return length_mismatch(parameters.size(), h.size());
  const std::size_t len = h.size();
  const auto lambda = TL_TRY(expected_data_on_tape(t, h));
  std::size_t sum = t.constant(0.0);
  std::size_t o = 0;
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    if (ch.included) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        const std::size_t i = o + b;
        if (i >= lambda.size()) {
          return tl_core::validation_error(
              cat("expected_data length mismatch on tape: bin_idx=", i, " len=", lambda.size()));
        }
        const double n = b < ch.observed.size() ? ch.observed[b] : 0.0;
        sum = t.add(sum, poisson_on_tape(t, lambda[i], n));
      }
      for (const auto& aux : ch.aux_constraints) {
        const ShapeSys* ss = aux_shapesys(ch, aux);
        if (ss == nullptr) continue;
        const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t g = ss->gamma_indices[k];
          if (g >= len) {
            return tl_core::validation_error(
                cat("ShapeSys gamma index out of range in aux constraint (tape): idx=", g, " len=", len));
          }
          if (aux.tau[k] == 0.0) continue;
          const std::size_t tau = t.constant(aux.tau[k]);
          const std::size_t prod = t.mul(h[g], tau);
          sum = t.add(sum, poisson_on_tape(t, prod, aux.observed[k]));
        }
      }
    }
    o += n_bins;
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    if (!p.constrained) continue;
    if (i >= len) {
      return tl_core::validation_error(cat("Constrained parameter index out of range (tape): idx=", i, " len=", len));
    }
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      const double tau = 1.0 / (r * r);
      const std::size_t floor = t.constant(kMeanFloor);
      const std::size_t m = t.max(h[i], floor);
      const std::size_t ct = t.constant(tau);
      const std::size_t mt = t.mul(m, ct);
      const std::size_t lm = t.ln(m);
      const std::size_t ct2 = t.constant(tau);
      const std::size_t tl = t.mul(ct2, lm);
      const std::size_t c = t.constant(ln_gamma(tau + 1.0) + (tau + 1.0) * std::log(1.0 / tau));
      const std::size_t diff = t.sub(mt, tl);
      sum = t.add(sum, t.add(diff, c));
    } else if (gaussian_term(p)) {
      const double sigma = *p.constraint_width;
      const std::size_t c = t.constant(*p.constraint_center);
      const std::size_t d = t.sub(h[i], c);
      const std::size_t inv = t.constant(1.0 / sigma);
      const std::size_t pull = t.mul(d, inv);
      const std::size_t sq = t.mul(pull, pull);
      const std::size_t half = t.constant(0.5);
      sum = t.add(sum, t.mul(half, sq));
      const std::size_t norm = t.constant(std::log(sigma) + kHalfLn2Pi);
      sum = t.add(sum, norm);
    }
  }
  return sum;
}

Status HistFactoryModel::gradient_reverse_reuse_into(std::span<const double> x, Tape& t, std::span<double> grad) const {
  const std::size_t n = parameters.size();
  if (x.size() != n) return length_mismatch(n, x.size());
  if (grad.size() != n) {
    return tl_core::validation_error(cat("Gradient length mismatch: expected ", n, ", got ", grad.size()));
  }
  TL_TRY_VOID(require_finite(x));
  t.clear();
  std::vector<std::size_t> handles(n);
  for (std::size_t i = 0; i < n; ++i) handles[i] = t.input(x[i]);
  const std::size_t out = TL_TRY(nll_on_tape(t, handles));
  t.backward(out);
  for (std::size_t i = 0; i < n; ++i) grad[i] = t.grad(handles[i]);
  return {};
}

Result<std::vector<double>> HistFactoryModel::gradient_reverse_reuse(std::span<const double> x, Tape& t) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  std::vector<double> g(parameters.size());
  TL_TRY_VOID(gradient_reverse_reuse_into(x, t, g));
  return g;
}

Result<std::vector<double>> HistFactoryModel::gradient_reverse(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  Tape t = Tape::with_capacity(20 * parameters.size());
  return gradient_reverse_reuse(x, t);
}

}  // namespace tl_translate::pyhf::model
