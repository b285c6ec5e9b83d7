// The prepared likelihood: precomputation from the model (observed counts with their
// lnGamma, constraint terms, the fused-sample plans), data refresh, and the NLL through the
// fused kernels, the Poisson sums and the constraint terms.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "compute/pair_lanes.hpp"
#include "compute/simd.hpp"
#include "compute/switches.hpp"
#include "inference/histfactory/fused.hpp"
#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/interpolation.hpp"
#include "inference/histfactory/kernels.hpp"
#include "inference/histfactory/plan.hpp"
#include "inference/histfactory/sample_yields.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

namespace {

using tl_compute::simd::lanes::load;
using tl_compute::simd::lanes::V2;

// A normfactor or lumi factor is the parameter itself; a normsys first turns the parameter into
// alpha through its constraint term, then interpolates between lo and hi with the prepared
// coefficients. The read of x is unchecked: take_scalar refuses an index at or beyond the
// parameter count, and forward() evaluates these factors only for a vector of the model's length.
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
  // The gather and the polynomial run over all factors, also those with no polynomial form. Their
  // entries in u mean nothing at this point and are replaced in the loop below.
  for (std::size_t i = 0; i < n; ++i) alpha[i] = x[param[i]];
  TL_TRY_VOID(kernels::normsys_polys(alpha.first(n), coeffs, u.first(n)));
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated comparison so that a NaN alpha also goes to scalar_value. For a poly
    // factor, alpha = 0.5 keeps the vectorised result, while 1.0, -1.3 and NaN are evaluated again
    // here.
    if (poly[i] == 0 || !(std::fabs(alpha[i]) < 1.0)) u[i] = scalar_value(f[i], x);
  }
  return {};
}

// Sum of z^2 / 2 over the Gaussian constraint terms, z = (x[index] - center) * inv_width, in
// eight lanes (term k in lane k mod 8, combined as ((l0 + l1) + (l2 + l3)) + ((l4 + l5) +
// (l6 + l7))) and the remaining terms in order. Every index is below x.size(). The lanes sum
// z^2 and are halved once: halving is exact, so this is the sum of the halves.
double gaussian_pulls(std::span<const double> x, std::span<const std::size_t> index, CSpan center, CSpan inv_width,
                      std::span<const std::uint8_t> block_run) {
  const std::size_t n = index.size();
  const double* xv = x.data();
  const std::size_t* ix = index.data();
  const double *c = center.data(), *w = inv_width.data();
  V2 s[4] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  std::size_t k = 0;
  // With 19 terms this loop takes k = 0 and k = 8, and the last three terms go to the scalar loop
  // below. block_run has one entry per full block, built in the constructor with the same
  // boundaries.
  for (; k + 8 <= n; k += 8) {
    const std::size_t i0 = ix[k];
    // Consecutive indices (the usual layout of per-bin gammas) are read as vectors.
    const bool run = block_run[k / 8] != 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      // Both forms put the same two parameters into the same lanes, so the run flag changes how
      // they are read and not the sum.
      const V2 xj = run ? load(xv + i0 + 2 * j) : V2{xv[ix[k + 2 * j]], xv[ix[k + 2 * j + 1]]};
      const V2 z = (xj - load(c + k + 2 * j)) * load(w + k + 2 * j);
      s[j] += z * z;
    }
  }
  // s[j] holds lanes 2j and 2j + 1. The grouping of the additions fixes the rounding, so another
  // order could change the last bits of the result.
  double total = (((s[0][0] + s[0][1]) + (s[1][0] + s[1][1])) + ((s[2][0] + s[2][1]) + (s[3][0] + s[3][1]))) * 0.5;
  for (; k < n; ++k) {
    const double z = (xv[ix[k]] - c[k]) * w[k];
    total += z * z / 2.0;
  }
  return total;
}

// Adds a fused sample's yields to dst (and its base + delta to bd when given). The
// parameter vector has the model's length, so every index is in range.
// With `floor`, the pass also finishes the channel's means (floored, and zeroed unless keep)
// and clears finite when one was not.
Status fused_sample_yields(const detail::SamplePlan& sp, double scale, std::span<const double> x,
                           const FusedTables& tab, std::span<const DeltaTerm> all_terms, std::span<double> dst,
                           std::span<double> delta, double* bd, bool floor = false, bool keep = true,
                           bool* finite = nullptr) {
  namespace simd = tl_compute::simd;
  // sp.n can be smaller than the channel's bin count when the nominal is shorter; the bins beyond
  // it are not touched here.
  const std::size_t n = sp.n;
  const std::span<double> d = delta.first(n);
  std::span<const DeltaTerm> terms = all_terms.subspan(sp.histos_begin, sp.histos_end - sp.histos_begin);
  bool have_delta = false;
  // Leading groups of histosys terms are summed into the delta buffer while first_group leaves
  // some terms over. The last group stays in `terms` and is applied by the yield kernel itself.
  // The flag !have_delta is true for the first group alone, when the buffer still holds whatever
  // the previous sample left in it.
  for (std::size_t g = first_group(terms); g < terms.size(); g = first_group(terms)) {
    TL_TRY_VOID(kernels::accumulate_delta_terms(d, terms.first(g), !have_delta));
    have_delta = true;
    terms = terms.subspan(g);
  }
  // An empty span stands for "no per-bin factor". Otherwise the slice is in range, because
  // take_gammas accepted consecutive gammas that cover the n bins: start 5 with n = 3 reads x[5]
  // to x[7].
  const CSpan gamma = sp.gamma_start == detail::kNone ? CSpan() : x.subspan(sp.gamma_start, n);
  if (floor) {
    // This branch does not write bd. forward() asks for flooring only without a gradient scratch,
    // and bd is null then.
    const bool ok = TL_TRY(kernels::accumulate_sample_yields_floor(dst.first(n), CSpan(tab.fused_data + sp.base, n),
                                                                   have_delta ? CSpan(d) : CSpan(), terms, gamma, scale,
                                                                   kMeanFloor, keep));
    // The flag is cleared and never set back, so one variable collects the outcome of all
    // channels. A caller that passes floor = true must pass a non-null finite.
    if (!ok) *finite = false;
    return {};
  }
  return kernels::accumulate_sample_yields(dst.first(n), CSpan(tab.fused_data + sp.base, n),
                                           have_delta ? CSpan(d) : CSpan(), terms, gamma, scale,
                                           bd != nullptr ? std::span<double>(bd, n) : std::span<double>());
}

}  // namespace

PreparedModel::~PreparedModel() = default;
// A copy keeps pointing at the same model as its source, so that model must outlive both.
PreparedModel::PreparedModel(const PreparedModel&) = default;
PreparedModel::PreparedModel(PreparedModel&&) noexcept = default;
PreparedModel& PreparedModel::operator=(const PreparedModel&) = default;
PreparedModel& PreparedModel::operator=(PreparedModel&&) noexcept = default;

// The usual preparation, with fused sample plans. PlainNllEvaluator::gradient asks for the other
// kind: fuse off, shifts on.
PreparedModel::PreparedModel(const HistFactoryModel& model) : PreparedModel(model, true) {}

// The tables are built in dependent steps: bin data, constraint terms, one plan per modifier, then
// the sample plans, which read the modifier plans, and last the channel flags and the
// uniform-factor tables, which read the sample plans. `shifts` has an effect only when `fuse` is
// off. The model is kept by address, not copied.
PreparedModel::PreparedModel(const HistFactoryModel& model, bool fuse, bool shifts)
    : model_(&model), scales_(model.parameter_scales()) {
  const HistFactoryModel& m = model;
  // Capacities first: the data slices of large models would otherwise be copied as they grow.
  std::size_t total_bins = 0, n_samples = 0, n_modifiers = 0, histo_cap = 0, fused_cap = 0;
  for (const auto& ch : m.channels) {
    total_bins += ch.bin_count();
    for (const ModelSample& smp : ch.samples) {
      // A nominal shorter than the channel fills only its first bins, so the tables are sized by
      // the shorter of the two.
      const std::size_t n = std::min(smp.nominal.size(), ch.bin_count());
      ++n_samples;
      n_modifiers += smp.modifiers.size();
      fused_cap += n;
      for (const auto& mod : smp.modifiers) {
        if (std::holds_alternative<HistoSys>(mod)) {
          // An upper bound: code4p stores four slices and the other codes two, while the fused
          // data takes two per histosys. For 10 bins with one code4p and one code2 histosys, 80
          // values are reserved and at most 60 used here, and the fused data needs 10 + 20 + 20 =
          // 50.
          histo_cap += 4 * n;
          fused_cap += 2 * n;
        }
      }
    }
  }
  observed_.reserve(total_bins);
  ln_factorial_.reserve(total_bins);
  obs_mask_.reserve(total_bins);
  if (fuse || shifts) histo_data_.reserve(histo_cap);
  if (fuse) fused_data_.reserve(fused_cap);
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
    // Excluded channels keep their place in the flat bin layout, so one offset serves the observed
    // counts, the masks and the expected yields alike.
    channel_offsets_.push_back(observed_.size());
    for (std::size_t b = 0; b < n_bins; ++b) {
      // A bin without an observed entry counts as 0, and so does each bin of an excluded channel.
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
  // Bins of excluded channels are counted too, since their count was set to 0 above. The result
  // decides in finish() between the dense and the sparse Poisson sum.
  n_zero_ = static_cast<std::size_t>(std::count(obs_mask_.begin(), obs_mask_.end(), 0.0));
  has_zero_ = n_zero_ > 0;
  // Left unset when all channels are included; readers take an unset mask as "keep every bin".
  if (any_excluded) channel_mask_ = std::move(mask);

  for (std::size_t i = 0; i < m.parameters.size(); ++i) {
    const Parameter& p = m.parameters[i];
    if (!p.constrained) continue;
    // The Gamma form is tested first, so it wins if a parameter met both tests. Its scale is 1 /
    // r^2: a relative uncertainty of 0.1 gives 100.
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      constraint_terms_.push_back({i, true, 1.0, 1.0 / (r * r), gamma_constant(r)});
      gamma_constraints_.push_back(constraint_terms_.back());
    } else if (gaussian_term(p)) {
      // The last field is 0 because the constant of a Gaussian term goes into constant_, which is
      // added once per evaluation. A Gamma term carries its own constant to gamma_constraint
      // instead.
      constraint_terms_.push_back({i, false, *p.constraint_center, *p.constraint_width, 0.0});
      constant_ += std::log(*p.constraint_width) + kHalfLn2Pi;
      // Flat copies for gaussian_pulls, in the same order as the Gaussian entries of
      // constraint_terms_. refresh_data relies on that order when it writes new centers.
      gauss_index_.push_back(i);
      gauss_center_.push_back(*p.constraint_center);
      gauss_inv_width_.push_back(1.0 / *p.constraint_width);
    } else {
      // A constrained parameter with neither form adds no term and does not move constraint_end_.
      continue;
    }
    // One past the highest parameter index that has a term. add_constraints compares it with the
    // vector's length once instead of checking each index.
    constraint_end_ = i + 1;
  }

  // Indices 4 to 11 give 1, while 4, 5, 7, ... gives 0. A rest of fewer than eight terms gets no
  // entry, as gaussian_pulls never reads it as a block.
  for (std::size_t k = 0; k + 8 <= gauss_index_.size(); k += 8) {
    bool run = true;
    for (std::size_t j = 1; j < 8; ++j) run &= gauss_index_[k + j] == gauss_index_[k] + j;
    gauss_block_run_.push_back(run ? 1 : 0);
  }

  // Indexed by channel, aux constraint and observation. Excluded channels are filled as well, so
  // the indices match the model's own.
  aux_constant_.resize(m.channels.size());
  std::size_t off = 0;
  sample_offsets_.resize(m.channels.size());
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    for (const auto& aux : ch.aux_constraints) {
      std::vector<double> lf;
      lf.reserve(aux.observed.size());
      for (double a : aux.observed) lf.push_back(poisson_constant(a));
      aux_constant_[c].push_back(std::move(lf));
    }
    plan_offsets_.emplace_back();
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      // Where the sample's slice starts in the per-sample gradient buffers. Each slice has the
      // channel's full bin count, even for a shorter nominal: two samples of 3 bins and then one
      // of 4 start at 0, 3 and 6, with a total of 10.
      sample_offsets_[c].push_back(off);
      off += ch.bin_count();
      plan_offsets_[c].push_back(plan_.size());
      // A sample with a morphing modifier gets no histosys slices of either kind, and the second
      // pass below does not fuse it.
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
          // Both templates must have exactly n values. If not, mp.histo stays kNone, and that
          // later keeps the whole sample off the fused path.
          if (fuse && !morph && n > 0 && hs->hi_data.size() == n && hs->lo_data.size() == n) {
            // An offset is stored, not a pointer, because histo_data_ keeps growing. For the same
            // reason `out` is taken after the resize.
            mp.histo = histo_data_.size();
            const double* nom = smp.nominal.data();
            const double* hi = hs->hi_data.data();
            const double* lo = hs->lo_data.data();
            const std::size_t slices = hs->interp_code == kHistosysCode4p ? 4 : 2;
            histo_data_.resize(mp.histo + slices * n);
            double* out = histo_data_.data() + mp.histo;
            if (hs->interp_code == kHistosysCode2) {
              // With nominal 10, hi 12 and lo 9 the two slices hold 1.5 and 0.5: their sum 2 is hi
              // - nominal, and the second minus the first, -1, is lo - nominal.
              for (std::size_t j = 0; j < n; ++j) out[j] = (hi[j] - lo[j]) * 0.5;
              for (std::size_t j = 0; j < n; ++j) out[n + j] = (hi[j] + lo[j]) * 0.5 - nom[j];
            } else {
              for (std::size_t j = 0; j < n; ++j) out[j] = hi[j] - nom[j];
              for (std::size_t j = 0; j < n; ++j) out[n + j] = nom[j] - lo[j];
              if (slices == 4) {
                // The factors 1/2 and 1/16 are folded in here, unlike in the template differences
                // of the unfused branch. Nominal 10, hi 12 and lo 9 give shifts 2 and 1, so these
                // slices hold 1.5 and 0.0625.
                for (std::size_t j = 0; j < n; ++j) out[2 * n + j] = ((hi[j] - nom[j]) + (nom[j] - lo[j])) * 0.5;
                for (std::size_t j = 0; j < n; ++j) out[3 * n + j] = ((hi[j] - nom[j]) - (nom[j] - lo[j])) * 0.0625;
              }
            }
            // A combination that overflowed is not kept: the sample then takes the per-bin
            // form of the plain path, whose slopes stay finite in the bins a floor cuts off.
            if (!std::all_of(out, out + slices * n, [](double v) { return std::isfinite(v); })) {
              // These slices were the last ones appended, so shrinking back to the old size
              // removes them and nothing else.
              histo_data_.resize(mp.histo);
              mp.histo = detail::kNone;
            }
          } else if (shifts && !fuse && !morph && n > 0 && hs->hi_data.size() == n && hs->lo_data.size() == n) {
            mp.shifts = histo_data_.size();
            const double* nom = smp.nominal.data();
            const double* hi = hs->hi_data.data();
            const double* lo = hs->lo_data.data();
            const std::size_t slices = hs->interp_code == kHistosysCode4p ? 4 : 2;
            histo_data_.resize(mp.shifts + slices * n);
            double* out = histo_data_.data() + mp.shifts;
            if (hs->interp_code == kHistosysCode2) {
              // The plain difference, without the half that the fused slice carries: hi 12 and lo
              // 9 give 3 here and 1.5 there.
              for (std::size_t j = 0; j < n; ++j) out[j] = hi[j] - lo[j];
              for (std::size_t j = 0; j < n; ++j) out[n + j] = (hi[j] + lo[j]) * 0.5 - nom[j];
            } else {
              for (std::size_t j = 0; j < n; ++j) out[j] = hi[j] - nom[j];
              for (std::size_t j = 0; j < n; ++j) out[n + j] = nom[j] - lo[j];
              if (slices == 4) {
                // Built from the two slices written just above, so those loops must run first.
                // Shifts 2 and 1 give 3 here and 1 in the next slice.
                for (std::size_t j = 0; j < n; ++j) out[2 * n + j] = out[j] + out[n + j];
                for (std::size_t j = 0; j < n; ++j) out[3 * n + j] = out[j] - out[n + j];
              }
            }
          }
        }
        if (gi != nullptr && !gi->empty()) {
          // Gammas {7, 8, 9} give a start of 7, while {7, 9, 10} leaves kNone. A single gamma
          // counts as consecutive, and an empty list never gets here.
          bool consecutive = true;
          for (std::size_t j = 1; j < gi->size() && consecutive; ++j) consecutive = (*gi)[j] == (*gi)[0] + j;
          if (consecutive) mp.gamma_start = gi->front();
        }
        // Pushed for every modifier, also those with nothing to precompute, so that the plan of
        // modifier mi is found at the sample's plan offset plus mi.
        plan_.push_back(mp);
      }
    }
  }
  n_sample_bins_ = off;

  // Sample plans for the fused kernels.
  observed_pos_.reserve(n_main_);
  // The counts with negative and NaN values replaced by 0.
  for (double k : observed_) observed_pos_.push_back(k > 0.0 ? k : 0.0);
  const std::size_t n_par = m.parameters.size();
  // The same channel and sample order as in the first pass. sample_plans_ is one flat list, and
  // forward() finds its entries by counting samples in this order.
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    for (std::size_t s = 0; s < ch.samples.size(); ++s) {
      const ModelSample& smp = ch.samples[s];
      const detail::ModifierPlan* mp = plan_.data() + plan_offsets_[c][s];
      detail::SamplePlan sp;
      sp.n = std::min(smp.nominal.size(), ch.bin_count());
      for (std::size_t mi = 0; mi < smp.modifiers.size(); ++mi) sp.shifted |= mp[mi].shifts != detail::kNone;
      // Begin and end start out equal, so a refused sample keeps empty ranges. The three sizes
      // recorded here are also the marks to which the tables are cut back in that case.
      sp.scalars_begin = sp.scalars_end = scalar_factors_.size();
      sp.histos_begin = sp.histos_end = histo_plans_.size();
      sp.base = fused_data_.size();
      bool ok = fuse && first_morphing(smp) == nullptr;
      if (ok) fused_data_.insert(fused_data_.end(), smp.nominal.begin(), smp.nominal.begin() + sp.n);
      bool per_bin_seen = false;
      // Calling gi.back() is valid in the test below because a start other than kNone implies a
      // list that is not empty. As the gammas are consecutive, the last is also the largest, so
      // one comparison covers them all.
      auto take_gammas = [&](const std::vector<std::size_t>& gi, std::size_t start) {
        // One per-bin factor of consecutive in-range gammas covering the bins.
        if (per_bin_seen || start == detail::kNone || gi.size() < sp.n || gi.back() >= n_par) {
          ok = false;
          return;
        }
        per_bin_seen = true;
        sp.gamma_start = start;
      };
      // Returns null when the factor is refused. The pointer refers into scalar_factors_, so the
      // caller must finish with it before another factor is added.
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
      // Stops at the first modifier that does not fit. A histosys may stand anywhere in the list,
      // also after the per-bin factor, since it shifts the base yields and does not multiply them.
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
            // True when the parameter is used directly as alpha. The vectorised polynomial reads x
            // without any conversion, so a factor whose Gamma or log-normal term has a positive r
            // must go through scalar_value.
            const bool plain_alpha =
                !((f->term.kind == ConstraintTerm::Kind::Gamma || f->term.kind == ConstraintTerm::Kind::LogNormal) &&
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
          // A histo of kNone covers templates of the wrong length, a sample without bins and
          // combinations that overflowed.
          if (hs->param_idx >= n_par || mp[mi].histo == detail::kNone) {
            ok = false;
          } else {
            // code4p: the inner slices are the combinations of |alpha| <= 1, up and down
            // stay outside; code2 and code0: both slices.
            const std::size_t n = sp.n;
            const double* h = histo_data_.data() + mp[mi].histo;
            const double* inner = hs->interp_code == kHistosysCode4p ? h + 2 * n : h;
            // The offset is read from fused_data_.size() before the slices are appended. For a
            // code4p histosys of 10 bins, `outer` refers to values 0 to 19 of its combinations,
            // and the copied inner slices are values 20 to 39.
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
        // Drops what earlier modifiers of the refused sample had already added, for example the
        // normfactor ahead of a histosys that did not fit. Otherwise forward() would evaluate
        // factors and terms that no sample uses.
        scalar_factors_.resize(sp.scalars_begin);
        histo_plans_.resize(sp.histos_begin);
        fused_data_.resize(sp.base);
      }
      // Refused samples get an entry too, with fused left false, so that the flat index stays
      // aligned with the model's samples.
      sample_plans_.push_back(sp);
    }
  }
  std::size_t first = 0;
  for (const auto& ch : m.channels) {
    const std::size_t ns = ch.samples.size();
    // The pass that finishes a channel's means has to touch each of its bins, so being fused is
    // not enough: the sample must span the whole channel.
    auto covers = [&](std::size_t s) {
      return sample_plans_[first + s].fused && sample_plans_[first + s].n == ch.bin_count();
    };
    bool all = ns > 0 && ch.bin_count() > 0;
    for (std::size_t s = 0; s < ns && all; ++s) all = covers(s);
    // 2: all samples are fused and span the channel, so forward() hands them over in blocks. 1:
    // only the last sample is known to qualify, and its pass can do the flooring. 0: neither, so
    // the means are left for finish() to clamp.
    channel_floor_.push_back(all ? 2 : ns > 0 && covers(ns - 1) ? 1 : 0);
    first += ns;
  }
  const std::size_t n_uniform = scalar_factors_.size();
  // Groups of four factors take 24 values: six coefficients, each with four adjacent lanes. Five
  // factors need two groups, or 48 values, with the unused lanes left at 0.
  uniform_coeffs_.assign(24 * ((n_uniform + 3) / 4), 0.0);
  for (std::size_t i = 0; i < n_uniform; ++i) {
    const detail::ScalarFactor& f = scalar_factors_[i];
    uniform_param_.push_back(f.param);
    uniform_poly_.push_back(f.poly ? 1 : 0);
    // Factor 5, coefficient 2 lands at 24 * 1 + 4 * 2 + 1 = 33, which is group 1, lane 1.
    for (int k = 0; k < 6; ++k) uniform_coeffs_[24 * (i / 4) + 4 * k + i % 4] = f.coeffs.a[k];
  }
}

// Takes over new observed counts, aux observations and Gaussian centers; the other tables stay as
// the constructor built them. All checks come before the first write, so a refused refresh leaves
// the prepared data as it was.
Status PreparedModel::refresh_data() {
  const HistFactoryModel& m = *model_;
  auto changed = [] {
    return tl_core::validation_error("refresh_data: the model's layout changed since it was prepared");
  };
  if (m.channels.size() != aux_constant_.size() || m.channels.size() != channel_offsets_.size()) return changed();
  std::size_t off = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    // Comparing running offsets catches bins that moved between channels while the total stayed
    // the same: 3 + 4 bins turned into 4 + 3 still make 7, but the second channel now starts at 4
    // instead of 3.
    if (channel_offsets_[c] != off || ch.aux_constraints.size() != aux_constant_[c].size()) return changed();
    for (std::size_t a = 0; a < ch.aux_constraints.size(); ++a) {
      if (ch.aux_constraints[a].observed.size() != aux_constant_[c][a].size()) return changed();
    }
    off += ch.bin_count();
  }
  if (off != n_main_) return changed();
  std::size_t n_terms = 0;
  for (const Parameter& p : m.parameters) n_terms += p.constrained && (gamma_term(p) || gaussian_term(p)) ? 1 : 0;
  if (n_terms != constraint_terms_.size()) return changed();
  // Equal numbers of terms do not prove equal terms, so each one is checked against its own
  // parameter.
  for (const auto& t : constraint_terms_) {
    if (t.index >= m.parameters.size()) return changed();
    const Parameter& p = m.parameters[t.index];
    // Exact equality is meant: the scale is recomputed with the constructor's own expression. A
    // changed width or relative uncertainty must be refused, because constant_, the inverse widths
    // and the Gamma constants depend on it and are not recomputed below.
    const bool same =
        t.gamma
            ? gamma_term(p) && 1.0 / (p.constraint_term.rel_uncertainty * p.constraint_term.rel_uncertainty) == t.scale
            : gaussian_term(p) && *p.constraint_width == t.scale;
    if (!same) return changed();
  }

  // i runs on across channels in the order in which the constructor filled these vectors.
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
  // A count may have moved between zero and positive, which changes the choice of sum in finish().
  n_zero_ = static_cast<std::size_t>(std::count(obs_mask_.begin(), obs_mask_.end(), 0.0));
  has_zero_ = n_zero_ > 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& auxes = m.channels[c].aux_constraints;
    for (std::size_t a = 0; a < auxes.size(); ++a) {
      auto& lf = aux_constant_[c][a];
      for (std::size_t k = 0; k < lf.size(); ++k) {
        const double v = auxes[a].observed[k];
        lf[k] = poisson_constant(v);
      }
    }
  }
  // g advances over Gaussian terms only, which matches the order of gauss_center_. Both copies of
  // the center need the new value: gaussian_pulls reads gauss_center_, and the term-by-term sums
  // read constraint_terms_.
  std::size_t g = 0;
  for (auto& t : constraint_terms_) {
    if (t.gamma) continue;
    t.center = *m.parameters[t.index].constraint_center;
    gauss_center_[g++] = t.center;
  }
  return {};
}

// Writes the yields of all channels into `expected` and reports their state. Floored means they
// are final, Raw that the caller still has to floor them and test for non-finite values, NonFinite
// that a finishing pass met a bad yield and the means have to be recomputed. With `gs`, the
// per-sample parts are stored as well and nothing is floored.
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
        scratch.terms.size() < histo_plans_.size() || scratch.sample_terms.size() < NllScratch::kChannelBlock) {
      return tl_core::validation_error("NllScratch too small for this model: build it with NllScratch::for_model");
    }
    // Every uniform factor and histosys term first, in flat passes whose iterations do not
    // depend on each other.
    TL_TRY_VOID(eval_uniform(scalar_factors_, uniform_param_.data(), uniform_poly_.data(), uniform_coeffs_, x,
                             scratch.uniform_alpha, scratch.uniform));
    // terms[h] belongs to histo_plans_[h], so a sample's histos range selects its terms directly.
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
  // Index in sample_plans_ of the current channel's first sample.
  std::size_t k = 0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    const std::span<double> dst = expected.subspan(channel_offsets_[c], ch.bin_count());
    // The samples add to dst, which still holds the previous evaluation.
    std::fill(dst.begin(), dst.end(), 0.0);
    const bool floor_here = floor_ok && channel_floor_[c] != 0;
    // A channel without bins has nothing to floor, so it does not stand in the way of a Floored
    // result.
    if (!floor_here && !dst.empty()) all_floored = false;
    for (std::size_t s0 = 0; s0 < ch.samples.size(); s0 += kBlock) {
      const std::size_t s1 = std::min(ch.samples.size(), s0 + kBlock);
      if (fused_ok) {
        for (std::size_t s = s0; s < s1; ++s) {
          const detail::SamplePlan& sp = sample_plans_[k + s];
          double scale = 1.0;
          // A sample without uniform factors has an empty range and keeps a scale of 1.
          for (std::size_t i = sp.scalars_begin; i < sp.scalars_end; ++i) scale *= uniform[i];
          scales[s - s0] = scale;
        }
      }
      // Does not depend on floor_here: gradient calls also take this route and get their base plus
      // delta through bd.
      if (fused_ok && channel_floor_[c] == 2) {
        // Every sample fused: the block in one kernel call.
        const std::size_t n = ch.bin_count();
        kernels::SampleTerms* const block = scratch.sample_terms.data();
        for (std::size_t s = s0; s < s1; ++s) {
          const detail::SamplePlan& sp = sample_plans_[k + s];
          kernels::SampleTerms& st = block[s - s0];
          st.base = CSpan(tab.fused_data + sp.base, n);
          st.gamma = sp.gamma_start == detail::kNone ? CSpan() : x.subspan(sp.gamma_start, n);
          st.scale = scales[s - s0];
          st.terms = terms.subspan(sp.histos_begin, sp.histos_end - sp.histos_begin);
          st.bd =
              gs != nullptr ? std::span<double>(gs->sample_bd.data() + sample_offsets_[c][s], n) : std::span<double>();
        }
        // Only the block with the channel's last sample may floor. A partial sum of -2 followed by
        // a sample of 5 must end at 3; flooring it early would lose the -2.
        const bool finish = floor_here && s1 == ch.samples.size();
        const bool ok = TL_TRY(kernels::channel_yields(dst, std::span<const kernels::SampleTerms>(block, s1 - s0),
                                                       delta, finish, kMeanFloor, ch.included));
        if (!ok) finite = false;
        continue;
      }
      for (std::size_t s = s0; s < s1; ++s) {
        const detail::SamplePlan& sp = sample_plans_[k + s];
        const std::size_t off = sample_offsets_[c][s];
        double* const bd = gs != nullptr ? gs->sample_bd.data() + off : nullptr;
        if (fused_ok && sp.fused) {
          // Earlier samples of the channel may have taken the general path. Their yields are
          // already in dst, so this last pass floors the complete sums.
          const bool last = floor_here && s + 1 == ch.samples.size();
          if (sp.n > 0) {
            TL_TRY_VOID(
                fused_sample_yields(sp, scales[s - s0], x, tab, terms, dst, delta, bd, last, ch.included, &finite));
          }
          continue;
        }
        // The general path gets its modifier plans and the histosys data, so it can read template
        // differences where the preparation made them. The per-sample outputs are null without a
        // gradient scratch.
        SampleBuffers buf{delta,
                          factor,
                          base,
                          bd,
                          gs != nullptr ? gs->sample_factor.data() + off : nullptr,
                          plan_.data() + plan_offsets_[c][s],
                          histo_data_.data()};
        TL_TRY_VOID(accumulate_sample(m, ch.samples[s], x, dst, buf));
      }
    }
    k += ch.samples.size();
  }
  // Tested first: one bad yield outweighs the state of all other channels.
  if (!finite) return Means::NonFinite;
  return all_floored && floor_ok ? Means::Floored : Means::Raw;
}

// Creates its scratch on the first call and writes into it on each one, so calls on one object
// must not overlap. nll_reuse leaves the object unchanged and works in the caller's scratch.
Result<double> PreparedModel::nll(std::span<const double> x) {
  const HistFactoryModel& m = *model_;
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  if (!own_scratch_) own_scratch_ = GradScratch::for_model(m);
  return nll_reuse(x, own_scratch_->nll);
}

// Runs forward() and finish() on the same scratch. After a finite result scratch.expected holds
// the final means, which grad_nll_wrt_sample_nominal_main_reuse reads.
Result<double> PreparedModel::nll_reuse(std::span<const double> x, NllScratch& scratch) const {
  const HistFactoryModel& m = *model_;
  const std::size_t b = max_bins(m);
  TL_TRY_VOID(check_scratch(scratch, n_main_, b));
  const std::span<double> expected(scratch.expected.data(), n_main_);
  const Means means = TL_TRY(forward(x, expected, scratch, nullptr));
  return finish(x, scratch, means);
}

// Turns the yields left by forward() in `scratch` into the NLL. `exact` is set to true when
// exact_nll had to take over and is otherwise left alone, so the caller must initialise it.
Result<double> PreparedModel::finish(std::span<const double> x, NllScratch& scratch, Means means, bool* exact) const {
  namespace simd = tl_compute::simd;
  const std::span<double> expected(scratch.expected.data(), n_main_);
  bool finite = means != Means::NonFinite;
  if (means == Means::Raw) {
    // Flooring is idempotent: channels already finished in forward() come out unchanged.
    finite = TL_TRY(simd::clamp_means(expected, kMeanFloor, channel_mask_ ? CSpan(*channel_mask_) : CSpan()));
  }
  if (!finite) {
    // Non-finite parameters (which the plain path refuses) give an infinite NLL. Otherwise a
    // yield overflowed somewhere and the plain path's arithmetic decides: a -inf yield is
    // floored there like any negative one.
    if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) return kInf;
    if (exact != nullptr) *exact = true;
    return exact_nll(x, scratch);
  }
  Result<double> main_sum;
  const std::span<const double> e(expected);
  // The evaluation mode is read at each call, here and again in add_constraints, so it must not
  // change during an evaluation.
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
  return add_constraints(x, TL_TRY(std::move(main_sum)));
}

// Recomputes each yield per modifier, without the prepared plans, and sums the bins in order. It
// overwrites scratch.expected, whose contents after a non-finite pass are of no use.
Result<double> PreparedModel::exact_nll(std::span<const double> x, NllScratch& scratch) const {
  const HistFactoryModel& m = *model_;
  const std::size_t b = max_bins(m);
  const std::span<double> expected(scratch.expected.data(), n_main_);
  SampleBuffers buf{std::span<double>(scratch.delta).first(b), std::span<double>(scratch.factor).first(b),
                    std::span<double>(scratch.base).first(b)};
  double total = 0.0;
  bool infinite = false;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    const std::span<double> dst = expected.subspan(channel_offsets_[c], ch.bin_count());
    std::fill(dst.begin(), dst.end(), 0.0);
    for (const ModelSample& smp : ch.samples) TL_TRY_VOID(accumulate_sample(m, smp, x, dst, buf));
    for (std::size_t j = 0; j < dst.size(); ++j) {
      if (!ch.included) {
        dst[j] = 0.0;
        continue;
      }
      // fmax returns the other operand when one is NaN, so a NaN yield becomes the floor, as does
      // a yield of -inf. A yield of +inf stays and is noted below.
      const double mu = std::fmax(dst[j], kMeanFloor);
      dst[j] = mu;
      const double k = observed_[channel_offsets_[c] + j];
      infinite |= mu == kInf;
      if (k > 0.0) {
        // For mu = 2 and k = 3 the bin adds 2 - 3 ln 2 + ln 6, about 1.712. Each operation acts on
        // the running total, and regrouping them could change the last bits.
        total = ((total + mu) - k * std::log(mu)) + ln_factorial_[channel_offsets_[c] + j];
      } else {
        total += mu;
      }
    }
  }
  // The limit of the Poisson term as its mean grows (inf - inf would give NaN).
  if (infinite) return kInf;
  return add_constraints(x, total);
}

// Adds the aux Poisson terms of the included channels, then the parameter constraints, which count
// whichever channels are included. x may have any length here, so indices are checked before they
// are used.
Result<double> PreparedModel::add_constraints(std::span<const double> x, double total) const {
  const HistFactoryModel& m = *model_;
  const bool parity = tl_compute::eval_mode() == tl_compute::EvalMode::Parity;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    if (!ch.included) continue;
    for (std::size_t a = 0; a < ch.aux_constraints.size(); ++a) {
      const auto& aux = ch.aux_constraints[a];
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      const auto& lf = aux_constant_[c][a];
      // The shortest of the three lists sets the number of terms; entries beyond it are ignored.
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (g >= x.size()) {
          return tl_core::validation_error(
              cat("ShapeSys gamma index out of range in aux constraint: idx=", g, " len=", x.size()));
        }
        total += aux_poisson(aux.tau[k], x[g], aux.observed[k], lf[k]).value;
      }
    }
  }
  // gaussian_pulls reads x unchecked, so this branch needs all term indices in range. With
  // constraint_end_ = 6 and a vector of 5, even fast mode falls through to the loop below, which
  // reports the index.
  if (!parity && constraint_end_ <= x.size()) {
    // Fast mode: the Gamma terms in order, then the Gaussian pulls summed in four lanes
    // (one long chain of dependent additions would bound the time).
    for (const auto& t : gamma_constraints_) total += gamma_constraint(t.scale, t.constant, x[t.index]).value;
    total += gaussian_pulls(x, gauss_index_, gauss_center_, gauss_inv_width_, gauss_block_run_);
    return total + constant_;
  }
  for (const auto& t : constraint_terms_) {
    if (t.index >= x.size()) {
      return tl_core::validation_error(
          cat("Constrained parameter index out of range: idx=", t.index, " len=", x.size()));
    }
    if (t.gamma) {
      total += gamma_constraint(t.scale, t.constant, x[t.index]).value;
    } else {
      // Divides by the width where gaussian_pulls multiplies by its inverse, so the two modes can
      // differ in the last bits.
      const double z = (x[t.index] - t.center) / t.scale;
      total += z * z / 2.0;
    }
  }
  return total + constant_;
}

// Returns the NLL and writes its derivative with respect to each nominal bin of one sample into
// `out`. The NLL has to run first, because it leaves the means in scratch.expected that the loop
// below divides by.
Result<double> PreparedModel::grad_nll_wrt_sample_nominal_main_reuse(std::span<const double> x, NllScratch& scratch,
                                                                     std::size_t channel_idx, std::size_t sample_idx,
                                                                     std::span<double> out) const {
  const HistFactoryModel& m = *model_;
  const double v = TL_TRY(nll_reuse(x, scratch));
  if (channel_idx >= m.channels.size())
    return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  const std::size_t n_bins = m.channels[channel_idx].bin_count();
  if (out.size() != n_bins) {
    return tl_core::validation_error(cat("out length mismatch: expected ", n_bins, ", got ", out.size()));
  }
  if (scratch.factor.size() < n_bins) TL_TRY_VOID(check_scratch(scratch, n_main_, max_bins(m)));
  const std::span<double> factor(scratch.factor.data(), n_bins);
  TL_TRY_VOID(m.fill_sample_multiplicative_factors_main(x, channel_idx, sample_idx, factor));
  // expected, observed_ and the mask are indexed over all channels, whereas factor and out start
  // at this channel's first bin.
  const std::size_t o = channel_offsets_[channel_idx];
  for (std::size_t j = 0; j < n_bins; ++j) {
    const std::size_t i = o + j;
    const double mu = scratch.expected[i];
    const double k = observed_[i];
    // Excluded bins do not enter the NLL, so their derivative is 0. The test on mu keeps the
    // division below away from zero.
    if ((channel_mask_ && (*channel_mask_)[i] == 0.0) || mu <= 0.0) {
      out[j] = 0.0;
    } else if (k > 0.0) {
      // The bin term mu - k ln(mu) has slope 1 - k / mu in its mean, and the mean moves by
      // factor[j] per unit of nominal. For k = 12, mu = 10 and a factor of 1.5 this gives -0.2 *
      // 1.5 = -0.3; without a positive count the slope is 1 and the factor alone remains.
      out[j] = (1.0 - k / mu) * factor[j];
    } else {
      out[j] = factor[j];
    }
  }
  return v;
}

}  // namespace tl_translate::pyhf::model
