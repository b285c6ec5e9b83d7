/*
 * Turns a parameter vector into expected yields per main bin: expected_data checks the vector and
 * allocates scratch space, expected_into walks the channels, and accumulate_sample adds one sample
 * at a time to its channel's slice. Additive shifts and multiplicative factors are gathered apart
 * and joined only at the end, so a HistoSys listed after a NormFactor is still scaled by it. The
 * scratch buffers are reused from sample to sample, so their old contents must not be read. When a
 * plan is given, precomputed tables take the place of the raw templates. Two further methods give
 * the per-bin multipliers of a single sample and the widths of Poisson-constrained gammas.
 */
#include <algorithm>
#include <cmath>

#include "compute/simd.hpp"
#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/interpolation.hpp"
#include "inference/histfactory/kernels.hpp"
#include "inference/histfactory/sample_yields.hpp"

namespace tl_translate::pyhf::model {

namespace detail {

namespace {

// Base yields of a sample, cut at the channel's bin count: the nominal yields, or the first
// template-morphing polynomial evaluated into buf.
Result<std::span<const double>> sample_base(const ModelSample& s, std::span<const double> x, std::size_t n_bins,
                                            std::span<double> buf) {
  // A morphing modifier replaces the nominal yields entirely; s.nominal is then not read.
  if (const auto* tm = first_morphing(s)) {
    if (tm->param_idx >= x.size()) {
      return tl_core::validation_error(
          cat("TemplateMorphing param index out of range: idx=", tm->param_idx, " len=", x.size()));
    }
    const double theta = x[tm->param_idx];
    // The result may be shorter than the channel. Its length becomes n in accumulate_sample, so
    // bins past it get nothing from this sample.
    const std::size_t n = std::min(tm->coefficients.size(), n_bins);
    for (std::size_t j = 0; j < n; ++j) buf[j] = horner(tm->coefficients[j], theta).first;
    return std::span<const double>(buf.data(), n);
  }
  return std::span<const double>(s.nominal.data(), std::min(s.nominal.size(), n_bins));
}

}  // namespace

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
  // The product is in one of three forms. While uniform is true it is scale alone; with pending
  // set it is scale times the gammas; otherwise it is written out in factor, and scale is no
  // longer updated. NormFactor 2 and then gammas {1.1, 0.9} leave scale = 2 and pending; a later
  // factor 1.05 first writes {2.2, 1.8} and then makes it {2.31, 1.89}.
  bool uniform = true;
  double scale = 1.0;
  const detail::ModifierPlan* plan = buf.plan;
  // A first per-bin factor of consecutive gammas is kept as (scale, gammas) and only
  // written out when another multiplicative modifier follows; the products are the same.
  std::span<const double> pending;
  auto materialize = [&] {
    // The pointer is tested and not the size, because an empty gamma list can be pending too; then
    // each bin gets plain scale.
    if (pending.data() == nullptr) return;
    const std::size_t k = pending.size();
    (void)tl_compute::simd::scaled_copy(std::span<double>(factor, k), pending, scale);
    // Bins without a gamma have the multiplier 1 there, so they still need the scale gathered so
    // far.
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
    // Gammas beyond the sample's bins are ignored, and bins beyond the gammas are left as they
    // are.
    const std::size_t k = std::min(gi.size(), n);
    const std::size_t* g = gi.data();
    const double* xv = x.data();
    const std::size_t nx = x.size();
    // One range test stands in for a test per bin. If it fails, control falls through to the loops
    // below, which report the exact index that is out of range.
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
        // This is the first per-bin factor, so the array is assigned and not multiplied: it still
        // holds values of an earlier sample.
        factor[j] = scale * xv[g[j]];
      }
      std::fill(factor + k, factor + n, scale);
      uniform = false;
    } else {
      // Pending gammas exist only as a view into x, so they must be written to factor before it
      // can be multiplied.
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
    // The plan has one entry per modifier in the same order, hence the shared index. Without a
    // plan, gstart is kNone and the gammas are checked one by one.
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
      // Cleared at the first HistoSys only, so samples without one skip the work; later ones add
      // to the same buffer.
      if (!has_delta) {
        std::fill(delta, delta + n, 0.0);
        has_delta = true;
      }
      const std::span<double> d(delta, n);
      if (mp != nullptr && mp->histo != detail::kNone) {
        // Template combinations precomputed from the same formula (products with the
        // halving and sixteenth factors are exact, so every value is unchanged).
        const double* h = buf.histo_data + mp->histo;
        // The table is a row of slices of n values each. The first two serve the up and down
        // sides, or the two terms of code 2; code 4p reads two more, at 2n and 3n, for |alpha| <=
        // 1.
        const std::span<const double> t0(h, n), t1(h + n, n);
        Status st;
        if (hs->interp_code == kHistosysCode2) {
          const double w = kernels::histosys_code2_weight(alpha).w;
          st = tl_compute::simd::two_term_accumulate(d, t0, t1, alpha, w);
        } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
          const double p = kernels::histosys_code4p_poly(alpha).w;
          st = tl_compute::simd::two_term_accumulate(d, std::span<const double>(h + 2 * n, n),
                                                     std::span<const double>(h + 3 * n, n), alpha, p);
        } else {
          // Code 4p gets here only outside [-1, 1], so alpha > 1.0 is enough to tell the sides
          // apart. For the other code alpha = 0 takes the up side, where the product with alpha is
          // zero anyway.
          const bool up_side = hs->interp_code == kHistosysCode4p ? alpha > 1.0 : alpha >= 0.0;
          st = tl_compute::simd::axpy_accumulate(d, up_side ? t0 : t1, alpha);
        }
        TL_TRY_VOID(st);
      } else if (mp != nullptr && mp->shifts != detail::kNone) {
        // The per-bin formulas below on their template differences, precomputed as they
        // compute them.
        const ShiftedHistosys sh = shifted_histosys(buf.histo_data + mp->shifts, n, alpha, hs->interp_code);
        TL_TRY_VOID(kernels::shifted_delta_accumulate(d, sh.form, sh.a, sh.b, alpha, sh.c));
      } else if (hs->hi_data.size() == n && hs->lo_data.size() == n) {
        Status st;
        if (hs->interp_code == kHistosysCode2) {
          st = kernels::histosys_code2_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        } else if (hs->interp_code == kHistosysCode4p) {
          st = kernels::histosys_code4p_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        } else {
          st = kernels::histosys_code0_delta_accumulate(d, hs->lo_data, base, hs->hi_data, alpha);
        }
        TL_TRY_VOID(st);
      } else {
        // Templates whose length differs from n are handled bin by bin, with the base standing in
        // for missing entries. With n = 3 and two entries in hi_data, bin 2 uses hi = base[2];
        // entries past n are not read.
        for (std::size_t j = 0; j < n; ++j) {
          const double hi = j < hs->hi_data.size() ? hs->hi_data[j] : base[j];
          const double lo = j < hs->lo_data.size() ? hs->lo_data[j] : base[j];
          delta[j] += histosys_delta(alpha, lo, base[j], hi, hs->interp_code);
        }
      }
    }
  }
  // Without a HistoSys the delta buffer was not cleared and may hold another sample's shifts, so
  // an empty span is passed in its place.
  const std::span<const double> dl = has_delta ? std::span<const double>(delta, n) : std::span<const double>();
  // The single pass works from scale and pending, so it cannot serve a product already written out
  // in factor; that case goes through the steps below.
  if (buf.store_bd != nullptr && (uniform || pending.data() != nullptr)) {
    // The yields, base + delta and the factors in one pass.
    return kernels::sample_yields_keep(out.first(n), base, dl, pending, scale, std::span<double>(buf.store_bd, n),
                                       std::span<double>(buf.store_factor, n));
  }
  if (pending.data() != nullptr) {
    TL_TRY_VOID(tl_compute::simd::accumulate_yields_gamma(out.first(n), base, dl, pending, scale));
  } else {
    const std::span<const double> fs = uniform ? std::span<const double>() : std::span<const double>(factor, n);
    TL_TRY_VOID(tl_compute::simd::accumulate_yields(out.first(n), base, dl, fs, scale));
  }
  // The caller gets this sample's parts separately, since out already mixes them with other
  // samples. Only store_bd is tested, so store_factor must be set whenever it is.
  if (buf.store_bd != nullptr) {
    if (has_delta) {
      for (std::size_t j = 0; j < n; ++j) buf.store_bd[j] = base[j] + delta[j];
    } else {
      std::copy(base.begin(), base.end(), buf.store_bd);
    }
    // The factor is written out in full from whichever form it ended in, so the caller need not
    // know the form.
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

}  // namespace detail

using namespace detail;

namespace {

// Expected main-bin yields of every channel into out (length n_main_bins), using the
// scratch buffers (each at least as long as the largest channel).
Status expected_into(const HistFactoryModel& m, std::span<const double> x, std::span<double> out,
                     std::span<double> delta, std::span<double> factor, std::span<double> base,
                     const ModifierPlan* plan = nullptr,
                     const std::vector<std::vector<std::size_t>>* plan_offsets = nullptr,
                     const double* histo_data = nullptr) {
  std::size_t o = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    const std::size_t n_bins = ch.bin_count();
    const std::span<double> dst = out.subspan(o, n_bins);
    // accumulate_sample only adds, so the slice has to start at zero.
    std::fill(dst.begin(), dst.end(), 0.0);
    SampleBuffers buf{delta, factor, base};
    buf.histo_data = histo_data;
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      // The offset leads to the plan entry of the sample's first modifier. plan_offsets is read
      // only when plan is given, and must then be given too.
      buf.plan = plan != nullptr ? plan + (*plan_offsets)[c][s] : nullptr;
      TL_TRY_VOID(accumulate_sample(m, ch.samples[s], x, dst, buf));
    }
    o += n_bins;
  }
  return {};
}

}  // namespace

std::size_t HistFactoryModel::n_main_bins() const {
  std::size_t n = 0;
  for (const auto& ch : channels) n += ch.bin_count();
  return n;
}

Result<std::vector<double>> HistFactoryModel::expected_data(std::span<const double> x) const {
  // Length and finiteness are settled once here; below this point only the parameter indices are
  // checked.
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const std::size_t b = max_bins(*this);
  std::vector<double> out(n_main_bins());
  // One allocation is cut into the delta, factor and base buffers. If the largest channel has 5
  // bins, they start at 0, 5 and 10 of 15 values.
  std::vector<double> work(3 * b);
  const std::span<double> w(work);
  TL_TRY_VOID(expected_into(*this, x, out, w.subspan(0, b), w.subspan(b, b), w.subspan(2 * b, b)));
  return out;
}

// Gives the multipliers by which the sample's nominal yields are scaled at x, one per bin.
// NormFactor 2 with ShapeFactor gammas {1.5, 0.5} gives {3, 1}.
Status HistFactoryModel::fill_sample_multiplicative_factors_main(std::span<const double> x, std::size_t channel_idx,
                                                                 std::size_t sample_idx, std::span<double> out) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  // This must precede the indexing below, as it is what rejects bad indices. It also rules out
  // HistoSys, ShapeSys and StatError, which is why the loop has no branch for them.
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
      // Bins without a gamma keep the product they have so far.
      const std::size_t k = std::min(sf->gamma_indices.size(), n_bins);
      for (std::size_t j = 0; j < k; ++j) {
        if (sf->gamma_indices[j] >= x.size()) return gamma_error("ShapeFactor", sf->gamma_indices[j], x.size());
        out[j] *= x[sf->gamma_indices[j]];
      }
    } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
      if (ns->param_idx >= x.size()) return param_error("NormSys", ns->param_idx, x.size());
      const double f = normsys_factor(normsys_alpha(x[ns->param_idx], term_of(*this, ns->param_idx)), ns->hi, ns->lo,
                                      ns->interp_code);
      for (double& v : out) v *= f;
    }
  }
  return {};
}

// Maps a gamma's parameter index to 1 / sqrt(tau), the relative width of a Poisson count with mean
// tau: tau = 100 gives 0.1.
std::map<std::size_t, double> HistFactoryModel::poisson_constraint_sigmas() const {
  std::map<std::size_t, double> out;
  for (const auto& ch : channels) {
    for (const auto& aux : ch.aux_constraints) {
      const ShapeSys* ss = aux_shapesys(ch, aux);
      // Entries that cannot be matched bin by bin are passed over, since the return type has no
      // way to report an error.
      if (ss == nullptr || ss->gamma_indices.size() != aux.tau.size() || aux.tau.empty()) continue;
      for (std::size_t k = 0; k < aux.tau.size(); ++k) {
        const double tau = aux.tau[k];
        // The negated comparison also drops NaN, and the finite test drops an infinite tau, which
        // would give a width of zero.
        if (!(tau > 0.0) || !std::isfinite(tau) || !ss->constrains(k)) continue;
        const double sigma = 1.0 / std::sqrt(tau);
        auto [it, inserted] = out.emplace(ss->gamma_indices[k], sigma);
        // A gamma met more than once keeps its smallest width, whatever the order: tau = 25 and
        // tau = 100 give 0.1, not 0.2.
        if (!inserted) it->second = std::min(it->second, sigma);
      }
    }
  }
  return out;
}

}  // namespace tl_translate::pyhf::model
