// The prepared likelihood's value and gradient in one forward and one reverse pass.
#include <algorithm>
#include <cmath>

#include "compute/pair_lanes.hpp"
#include "compute/simd.hpp"
#include "inference/histfactory/fused.hpp"
#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/interpolation.hpp"
#include "inference/histfactory/kernels.hpp"
#include "inference/histfactory/plan.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

namespace {

// Reverse pass of a fused sample: dy are the adjoints of its channel's bin means and bd its
// base + delta from the forward pass. Gradient contributions in the order of the general
// path: per-bin gammas, uniform factors (last to first), histosys in modifier order.
Status fused_sample_reverse(const detail::SamplePlan& sp, std::span<const double> x, const FusedTables& tab, CSpan dy,
                            CSpan bd, std::span<double> grad, double* vals, double* slopes, double* prefix) {
  namespace simd = tl_compute::simd;
  // The caller owns vals, slopes and prefix, and each must hold at least n_scalar entries.
  // Everything is added to grad, because another sample may already have contributed to the same
  // parameter.
  const std::size_t n = sp.n;
  const std::size_t n_scalar = sp.scalars_end - sp.scalars_begin;
  for (std::size_t k = 0; k < n_scalar; ++k) {
    const detail::ScalarFactor& f = tab.scalars[sp.scalars_begin + k];
    if (f.normsys) {
      // Chain rule in two steps: a.d is the slope of the interpolation coordinate in the raw
      // parameter, v.d the slope of the factor in that coordinate, so their product is the
      // factor's slope in x.
      const ValSlope a = alpha_value_slope(x[f.param], f.term);
      const ValSlope v = normsys_value_slope(a.v, f.hi, f.lo, f.code, &f.coeffs);
      vals[k] = v.v;
      slopes[k] = v.d * a.d;
    } else {
      vals[k] = x[f.param];
      slopes[k] = 1.0;
    }
  }
  // prefix[k] is the product of the values before k. Together with the backward suffix below it
  // gives the product of all the other factors without dividing by vals[k], so a factor of zero
  // still gets a finite gradient. Values 2, 0, 5 give prefixes 1, 2, 0 and suffixes 0, 5, 1, hence
  // products 0, 10, 0.
  double total_scale = 1.0;
  for (std::size_t k = 0; k < n_scalar; ++k) {
    prefix[k] = total_scale;
    total_scale *= vals[k];
  }
  // With gammas, bin j belongs to parameter gamma_start + j, so one subspan of length n covers
  // both the values and their gradient slots. Without them the kernel gets empty spans.
  const bool has_gamma = sp.gamma_start != detail::kNone;
  const CSpan gamma = has_gamma ? x.subspan(sp.gamma_start, n) : CSpan();
  const std::span<double> grad_gamma = has_gamma ? grad.subspan(sp.gamma_start, n) : std::span<double>();
  TermGroup group;
  // fill loads the first batch of histosys terms and returns the index of the first one it did not
  // take. dots has room for two sums per term.
  std::size_t h = group.fill(tab, sp.histos_begin, sp.histos_end, x);
  double dots[2 * kernels::kMaxFusedTerms];
  // This first call does the work that is needed once per sample: it returns w, the sum that all
  // uniform factors share, and adds the gamma gradients. It also computes the dots of the first
  // batch.
  double w = TL_TRY(kernels::sample_yields_reverse(dy, bd, gamma, total_scale, grad_gamma, group.span(), dots));
  // Adding 0.0 changes a number only when w is -0.0, which becomes +0.0, so the result agrees with
  // the general path down to the sign of zero.
  if (has_gamma) w += 0.0;  // the general path adds the (empty) remainder beyond the gammas
  double suffix = 1.0;
  for (std::size_t k = n_scalar; k-- > 0;) {
    grad[tab.scalars[sp.scalars_begin + k].param] += prefix[k] * suffix * w * slopes[k];
    suffix *= vals[k];
  }
  // The batch in hand is added to the gradient before the next one overwrites dots. A sample
  // without histosys has an empty first batch, and h already equals histos_end, so the loop ends
  // after one turn.
  while (true) {
    for (std::size_t t = 0; t < group.size; ++t) {
      const double* dt = dots + 2 * t;
      // A term with an empty second template has a slope that is just its first sum. Otherwise the
      // second sum is weighted with slope_b, the part of the slope that depends on the parameter's
      // value.
      grad[group.params[t]] += group.terms[t].b.empty() ? dt[0] : dt[0] + group.slope_b[t] * dt[1];
    }
    if (h >= sp.histos_end) break;
    h = group.fill(tab, h, sp.histos_end, x);
    // Later batches need only their dots, so bd and the gamma gradient go in empty and the
    // returned sum is dropped. Passing grad_gamma again would count the gamma gradients twice.
    TL_TRY(kernels::sample_yields_reverse(dy, CSpan(), gamma, total_scale, std::span<double>(), group.span(), dots));
  }
  return {};
}

// simd::dot3(dy, bd, gamma) over n bins, summed as it sums, with
// simd::accumulate_product(grad_gamma, dy, bd, scale) in the same pass.
double gamma_sample_reverse(const double* dy, const double* bd, const double* gamma, std::size_t n, double scale,
                            double* grad_gamma) {
  using tl_compute::simd::lanes::load;
  using tl_compute::simd::lanes::splat;
  using tl_compute::simd::lanes::store;
  using tl_compute::simd::lanes::V2;
  const V2 sv = splat(scale);
  // The order of additions is part of the contract. With n = 5, bins 0 and 2 add up in lane 0,
  // bins 1 and 3 in lane 1 and bin 4 in tail, and the result is (lane 0 + lane 1) + tail.
  // Regrouping would change the rounding against dot3.
  V2 acc = splat(0.0);
  double tail = 0.0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const V2 p = load(dy + i) * load(bd + i);
    acc += p * load(gamma + i);
    // The gradient of gamma j is dy * bd * scale and leaves out gamma j itself, while the returned
    // sum includes it.
    store(grad_gamma + i, load(grad_gamma + i) + p * sv);
  }
  for (; i < n; ++i) {
    const double p = dy[i] * bd[i];
    tail += p * gamma[i];
    grad_gamma[i] += p * scale;
  }
  return (acc[0] + acc[1]) + tail;
}

// out[r] = rows[r] summed over j < n in order, for r < count <= 8: the sums advance together,
// one bin at a time.
void sum_rows(const double* const* rows, std::size_t count, std::size_t n, double* out) {
  const double* r[8];
  // Slots past count point at row 0, so the fixed eight-way loop reads valid memory. Their sums
  // are computed and then dropped. This needs count >= 1, because rows[0] is read in any case.
  for (std::size_t k = 0; k < 8; ++k) r[k] = rows[k < count ? k : 0];
  double g0 = 0.0, g1 = 0.0, g2 = 0.0, g3 = 0.0, g4 = 0.0, g5 = 0.0, g6 = 0.0, g7 = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    g0 += r[0][j];
    g1 += r[1][j];
    g2 += r[2][j];
    g3 += r[3][j];
    g4 += r[4][j];
    g5 += r[5][j];
    g6 += r[6][j];
    g7 += r[7][j];
  }
  const double g[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  for (std::size_t k = 0; k < count; ++k) out[k] = g[k];
}

}  // namespace

// Prepares the model and allocates scratch on each call, so repeated evaluations are better served
// by one PreparedModel. The likelihood value is dropped; if it is not finite, the call still
// succeeds and returns a gradient full of NaN.
Result<std::vector<double>> HistFactoryModel::gradient_reverse(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const PreparedModel p(*this, false);
  GradScratch scratch = GradScratch::for_model(*this);
  std::vector<double> g(parameters.size());
  TL_TRY(p.nll_grad_reuse(x, g, scratch));
  return g;
}

Result<double> PreparedModel::nll_grad(std::span<const double> x, std::span<double> grad) {
  const HistFactoryModel& m = *model_;
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  // The scratch is created on the first call and kept for later ones. Calls on the same object
  // share it and so must not overlap; nll_grad_reuse is const and takes the caller's scratch
  // instead.
  if (!own_scratch_) own_scratch_ = GradScratch::for_model(m);
  return nll_grad_reuse(x, grad, *own_scratch_);
}

// The forward pass leaves the means in gs.nll.expected and each sample's intermediates in gs; the
// adjoints of the means are then pushed back through the samples, and constraint slopes are added
// last. grad is overwritten, not added to, and may hold partial sums if an error is returned
// midway.
Result<double> PreparedModel::nll_grad_reuse(std::span<const double> x, std::span<double> grad, GradScratch& gs) const {
  const HistFactoryModel& m = *model_;
  const std::size_t n_par = m.parameters.size();
  if (x.size() != n_par) return length_mismatch(n_par, x.size());
  if (grad.size() != n_par) {
    return tl_core::validation_error(cat("Gradient length mismatch: expected ", n_par, ", got ", grad.size()));
  }
  const std::size_t b = max_bins(m);
  TL_TRY_VOID(check_scratch(gs.nll, n_main_, b));
  const std::size_t n_mod = max_modifiers(m);
  // The buffers below are used through raw pointers without further size checks, so they are
  // measured here first. histo_rows is the exception: shifted_slopes checks it row by row.
  if (gs.sample_bd.size() < n_sample_bins_ || gs.sample_factor.size() < n_sample_bins_ ||
      gs.d_expected.size() < n_main_ || gs.scalars.size() < 4 * n_mod + 4 || gs.scalar_idx.size() < n_mod + 1 ||
      gs.histo_slopes.size() < n_mod) {
    return tl_core::validation_error("GradScratch too small for this model");
  }
  const std::span<double> delta = std::span<double>(gs.nll.delta).first(b);
  const std::span<double> base_buf = std::span<double>(gs.nll.base).first(b);

  // Forward: yields, keeping each sample's additive part (and on the general path its factor).
  const std::span<double> expected(gs.nll.expected.data(), n_main_);
  TL_TRY(forward(x, expected, gs.nll, &gs));

  // d NLL / d mean of every main bin; a mean under the floor passes nothing on.
  double* const dmu = gs.d_expected.data();
  TL_TRY_VOID(tl_compute::simd::mean_adjoints(std::span<double>(dmu, n_main_), expected, observed_pos_, kMeanFloor,
                                              channel_mask_ ? CSpan(*channel_mask_) : CSpan()));

  bool exact = false;
  const double value = TL_TRY(finish(x, gs.nll, Means::Raw, &exact));
  // A non-finite likelihood is returned as a value, not as an error. Callers have to test the
  // value itself; the gradient is then NaN in every entry.
  if (!std::isfinite(value)) {
    std::fill(grad.begin(), grad.end(), kNaN);
    return value;
  }
  if (exact) {
    // Some additive part overflowed; its bins are floored and pass nothing on, so their
    // base + delta is cleared to keep 0 * inf out of the sums below.
    for (std::size_t c = 0; c < m.channels.size(); ++c) {
      const std::size_t n_bins = m.channels[c].bin_count();
      for (std::size_t s = 0; s < sample_offsets_[c].size(); ++s) {
        double* const bd = gs.sample_bd.data() + sample_offsets_[c][s];
        for (std::size_t j = 0; j < n_bins; ++j) {
          // One 0 * inf would be NaN and, through the bin sum w, would reach every uniform factor
          // of the sample. Clearing a finite entry changes nothing, since its product with a zero
          // adjoint is zero anyway.
          if (dmu[channel_offsets_[c] + j] == 0.0) bd[j] = 0.0;
        }
      }
    }
  }
  // From here on each contribution is added with +=, because samples and channels can share
  // parameters.
  std::fill(grad.begin(), grad.end(), 0.0);

  // scalars is cut into blocks of n_mod + 1 entries. With n_mod = 3, vals starts at 0, slopes at 4
  // and prefix at 8, which fits in the 16 entries checked above.
  double* const vals = gs.scalars.data();
  double* const slopes = vals + (n_mod + 1);
  double* const prefix = slopes + (n_mod + 1);
  std::size_t* const idxs = gs.scalar_idx.data();

  const FusedTables tab{scalar_factors_, histo_plans_, fused_data_.data(), histo_data_.data()};
  std::size_t first_sample = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    // sample_plans_ is one flat list over all channels, so the offset has to advance before an
    // excluded channel is skipped. Channels with 2 and 3 samples put the third channel's first
    // plan at index 5.
    first_sample += c > 0 ? m.channels[c - 1].samples.size() : 0;
    if (!ch.included) continue;
    const std::size_t n_bins = ch.bin_count();
    const double* const dy = dmu + channel_offsets_[c];
    // The slope sums of the channel's histosys with template differences first (they depend
    // on the bin adjoints alone), eight at a time, each over its bins in order; they are added
    // to the gradient below in modifier order. One per modifier of the channel.
    const std::size_t plan0 = ch.samples.empty() ? 0 : plan_offsets_[c][0];
    double* const histo_slope = gs.histo_slopes.data();
    // Has to run before the sample loop, which reads these sums. The buffer is reused from channel
    // to channel, so its contents hold for the current channel only.
    TL_TRY_VOID(shifted_slopes(c, first_sample, x, dy, gs));
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      const detail::SamplePlan& sp = sample_plans_[first_sample + s];
      if (sp.fused) {
        if (sp.n > 0) {
          TL_TRY_VOID(fused_sample_reverse(sp, x, tab, CSpan(dy, sp.n),
                                           CSpan(gs.sample_bd.data() + sample_offsets_[c][s], sp.n), grad, vals, slopes,
                                           prefix));
        }
        continue;
      }
      const TemplateMorphing* tm = first_morphing(smp);
      // The template may be shorter or longer than the channel; only the bins both have are
      // handled.
      const std::size_t n = std::min(tm != nullptr ? tm->coefficients.size() : smp.nominal.size(), n_bins);
      if (n == 0) continue;
      const double* const bd = gs.sample_bd.data() + sample_offsets_[c][s];
      const double* const fac = gs.sample_factor.data() + sample_offsets_[c][s];

      // Uniform multiplicative modifiers: value and slope in their parameter.
      std::size_t n_scalar = 0;
      std::size_t n_perbin = 0;
      // Remembers the last per-bin modifier seen, which is the right one only if there is exactly
      // one. It is therefore read only when n_perbin is 1.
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
      // The sample's mean in a bin is total_scale * (product of its gammas) * bd. The derivative
      // in a uniform factor is thus w times the product of the other uniform factors, and one w
      // serves them all.
      double w = 0.0;
      if (n_perbin == 0) {
        w = TL_TRY(simd::dot(CSpan(dy, n), CSpan(bd, n)));
      } else if (n_perbin == 1 && single_start != detail::kNone) {
        // Consecutive gammas (all in range: the forward pass checked them).
        const std::size_t kg = std::min(single->size(), n);
        // Bins past the last gamma have a per-bin factor of 1: with 3 gammas and 5 bins, bins 3
        // and 4 enter through the plain dot below. With no gammas the start is set to 0, so the
        // pointers stay inside x and grad.
        const std::size_t g0 = kg == 0 ? 0 : single_start;
        w = gamma_sample_reverse(dy, bd, x.data() + g0, kg, total_scale, grad.data() + g0);
        w += TL_TRY(simd::dot(CSpan(dy + kg, n - kg), CSpan(bd + kg, n - kg)));
      } else if (n_perbin == 1) {
        const auto& gi = *single;
        const std::size_t kg = std::min(gi.size(), n);
        // Here the gammas are not consecutive, so each is looked up by index. If an index repeats,
        // += collects the contributions of all its bins.
        for (std::size_t j = 0; j < kg; ++j) {
          const double df = dy[j] * bd[j];
          w += df * x[gi[j]];
          grad[gi[j]] += df * total_scale;
        }
        for (std::size_t j = kg; j < n; ++j) w += dy[j] * bd[j];
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const double df = dy[j] * bd[j];
          // With several gammas on a bin, each one's gradient uses the product of the others,
          // multiplied out afresh instead of divided out of g_all. For gammas 0 and 3 the products
          // are 3 and 0, where a division would give 0 / 0.
          double g_all = 1.0;
          for (const auto& mod : smp.modifiers) {
            const std::vector<std::size_t>* gi = nullptr;
            if (const auto* ss = std::get_if<ShapeSys>(&mod))
              gi = &ss->gamma_indices;
            else if (const auto* sf = std::get_if<ShapeFactor>(&mod))
              gi = &sf->gamma_indices;
            else if (const auto* se = std::get_if<StatError>(&mod))
              gi = &se->gamma_indices;
            if (gi == nullptr || j >= gi->size()) continue;
            // Product of every other per-bin factor of this bin.
            double others = 1.0;
            for (const auto& mod2 : smp.modifiers) {
              // Modifiers are told apart by address, so two that use the same parameters still
              // count as separate factors.
              if (&mod2 == &mod) continue;
              const std::vector<std::size_t>* gj = nullptr;
              if (const auto* ss2 = std::get_if<ShapeSys>(&mod2))
                gj = &ss2->gamma_indices;
              else if (const auto* sf2 = std::get_if<ShapeFactor>(&mod2))
                gj = &sf2->gamma_indices;
              else if (const auto* se2 = std::get_if<StatError>(&mod2))
                gj = &se2->gamma_indices;
              if (gj != nullptr && j < gj->size()) others *= x[(*gj)[j]];
            }
            grad[(*gi)[j]] += df * total_scale * others;
            g_all *= x[(*gi)[j]];
          }
          w += df * g_all;
        }
      }
      double suffix = 1.0;
      // Same last-to-first order as in the fused path.
      for (std::size_t k = n_scalar; k-- > 0;) {
        grad[idxs[k]] += prefix[k] * suffix * w * slopes[k];
        suffix *= vals[k];
      }

      if (!has_additive) continue;
      // Additive part: histosys coordinates and, for a morphing base, its parameter.
      std::span<const double> base(smp.nominal.data(), n);
      // Borrows the delta buffer, which the forward pass no longer needs. dbase[j] is the
      // derivative of the additive part in the base yield: it starts at 1 for the base itself and
      // grows by d_base for each histosys.
      double* const dbase = delta.data();
      if (tm != nullptr) {
        const double theta = x[tm->param_idx];
        for (std::size_t j = 0; j < n; ++j) base_buf[j] = horner(tm->coefficients[j], theta).first;
        base = std::span<const double>(base_buf.data(), n);
        std::fill(dbase, dbase + n, 1.0);
      }
      // The per-bin adjoints of the additive part, unless every histosys has its slope sum.
      bool need_dbd = tm != nullptr;
      // If neither a morphing base nor a histosys without shifts is present, dbd stays unfilled,
      // and no branch below reads it.
      for (std::size_t mi = 0; mi < smp.modifiers.size() && !need_dbd; ++mi) {
        need_dbd = std::holds_alternative<HistoSys>(smp.modifiers[mi]) && plan[mi].shifts == detail::kNone;
      }
      double* const dbd = gs.nll.channel_sum.data();
      if (need_dbd) TL_TRY_VOID(simd::product(std::span<double>(dbd, n), CSpan(dy, n), CSpan(fac, n)));
      const std::size_t plan_s = plan_offsets_[c][s] - plan0;
      for (std::size_t mi = 0; mi < smp.modifiers.size(); ++mi) {
        const auto* hs = std::get_if<HistoSys>(&smp.modifiers[mi]);
        if (hs == nullptr) continue;
        if (plan[mi].shifts != detail::kNone) {
          grad[hs->param_idx] += histo_slope[plan_s + mi];
          continue;
        }
        const double alpha = x[hs->param_idx];
        if (plan[mi].histo != detail::kNone) {
          // d delta / d alpha from the precomputed template combinations.
          const double* h = histo_data_.data() + plan[mi].histo;
          // h holds consecutive templates of n values each. t0 and t1 are the first two; the
          // polynomial branch of code 4p reads the third and fourth.
          const CSpan db(dbd, n), t0(h, n), t1(h + n, n);
          double ga;
          if (hs->interp_code == kHistosysCode2) {
            const double dw = kernels::histosys_code2_weight(alpha).dw;
            ga = TL_TRY(simd::dot(db, t0)) + dw * TL_TRY(simd::dot(db, t1));
          } else if (hs->interp_code == kHistosysCode4p && std::fabs(alpha) <= 1.0) {
            const double dp = kernels::histosys_code4p_poly(alpha).dw;
            ga = TL_TRY(simd::dot(db, CSpan(h + 2 * n, n))) + dp * TL_TRY(simd::dot(db, CSpan(h + 3 * n, n)));
          } else {
            // Picks the side of a piecewise linear shift. Code 4p gets here only beyond |alpha| =
            // 1, so 1.5 takes t0, -1.5 takes t1, and exactly 1 used the polynomial above. For the
            // other codes alpha = 0 counts as the up side.
            const bool up_side = hs->interp_code == kHistosysCode4p ? alpha > 1.0 : alpha >= 0.0;
            ga = TL_TRY(simd::dot(db, up_side ? t0 : t1));
          }
          grad[hs->param_idx] += ga;
          continue;
        }
        double ga = 0.0;
        const HistoWeights hw = histosys_weights(alpha, hs->interp_code);
        for (std::size_t j = 0; j < n; ++j) {
          // A bin that passes nothing on adds nothing (its slope may be infinite).
          if (dbd[j] == 0.0) continue;
          // Bins beyond the end of a template fall back to the base yield: with two entries in
          // hi_data and n = 3, bin 2 uses base[2].
          const double hi = j < hs->hi_data.size() ? hs->hi_data[j] : base[j];
          const double lo = j < hs->lo_data.size() ? hs->lo_data[j] : base[j];
          const HistoTerms t = histosys_terms(hw, lo, base[j], hi);
          ga += dbd[j] * t.d_alpha;
          if (tm != nullptr) dbase[j] += t.d_base;
        }
        grad[hs->param_idx] += ga;
      }
      // Has to follow the modifier loop, since dbase is complete only after each histosys has
      // added its part. The second member of horner's result is the derivative in theta.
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
      // The three lists may differ in length; only entries present in all of them contribute. This
      // loop sits inside the channel loop, so excluded channels add no auxiliary terms.
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        grad[g] += aux_poisson(aux.tau[k], x[g], aux.observed[k], 0.0).slope;
      }
    }
  }

  // Constraint terms (one per parameter, so their order does not matter).
  for (const auto& t : gamma_constraints_) grad[t.index] += gamma_constraint(t.scale, t.constant, x[t.index]).slope;
  for (std::size_t k = 0; k < gauss_index_.size(); ++k) {
    const std::size_t i = gauss_index_[k];
    const double inv = gauss_inv_width_[k];
    // Slope of half the squared pull. With x = 1.5, center 1 and inverse width 10 it is 0.5 * 10 *
    // 10 = 50.
    grad[i] += (x[i] - gauss_center_[k]) * inv * inv;
  }
  return value;
}

Status PreparedModel::shifted_slopes(std::size_t c, std::size_t first_sample, std::span<const double> x,
                                     const double* dy, GradScratch& gs) const {
  const HistFactoryModel& m = *model_;
  const auto& ch = m.channels[c];
  // Without samples there is no first plan offset to read below.
  if (ch.samples.empty()) return {};
  const std::size_t plan0 = plan_offsets_[c][0];
  double* const rows = gs.histo_rows.data();
  double* const slope = gs.histo_slopes.data();
  // Rows of equal length in groups of eight; a group is summed when full, when the length
  // changes and at the end.
  const double* group[8];
  std::size_t group_slot[8];
  // used counts the doubles already taken in histo_rows and is not reset by a flush, so the buffer
  // must hold all rows of the channel at once.
  std::size_t n_group = 0, group_n = 0, used = 0;
  auto flush = [&] {
    double sums[8];
    sum_rows(group, n_group, group_n, sums);
    // Each sum goes to the slot noted when its row was queued, so grouping does not affect where
    // the caller finds it.
    for (std::size_t k = 0; k < n_group; ++k) slope[group_slot[k]] = sums[k];
    n_group = 0;
  };
  for (std::size_t s = 0; s < ch.samples.size(); ++s) {
    // Template differences exist only for samples with nominal base yields.
    const detail::SamplePlan& sp = sample_plans_[first_sample + s];
    if (!sp.shifted) continue;
    const ModelSample& smp = ch.samples[s];
    const std::size_t n = sp.n;
    const detail::ModifierPlan* plan = plan_.data() + plan_offsets_[c][s];
    const double* const fac = gs.sample_factor.data() + sample_offsets_[c][s];
    for (std::size_t mi = 0; mi < smp.modifiers.size(); ++mi) {
      if (plan[mi].shifts == detail::kNone) continue;
      // sum_rows takes a single length for all its rows. Rows of 4, 4 and 6 bins flush the first
      // two before the third is queued; with nine equal rows, the ninth flushes the first eight.
      if (n_group > 0 && (n_group == 8 || group_n != n)) flush();
      // Position of the modifier counted from the channel's first one, the same index the caller
      // uses to read the sum.
      const std::size_t slot = plan_offsets_[c][s] - plan0 + mi;
      if (used + n > gs.histo_rows.size() || slot >= gs.histo_slopes.size()) {
        return tl_core::validation_error("GradScratch too small for this model");
      }
      const auto* hs = std::get_if<HistoSys>(&smp.modifiers[mi]);
      // Plans refer to modifiers by position, so a modifier of another type at this place means
      // the plan no longer fits the model.
      if (hs == nullptr) return tl_core::validation_error("the model's layout changed since it was prepared");
      const ShiftedHistosys sh =
          shifted_histosys(histo_data_.data() + plan[mi].shifts, n, x[hs->param_idx], hs->interp_code);
      double* const row = rows + used;
      // Writes one term per bin, not yet summed. The summing waits until rows can be added up side
      // by side.
      TL_TRY_VOID(kernels::shifted_slope_row(std::span<double>(row, n), sh.form, CSpan(dy, n), CSpan(fac, n), sh.a,
                                             sh.b, sh.dw));
      used += n;
      group[n_group] = row;
      group_slot[n_group++] = slot;
      group_n = n;
    }
  }
  // The last group is usually not full and would otherwise never reach slope.
  if (n_group > 0) flush();
  return {};
}

}  // namespace tl_translate::pyhf::model
