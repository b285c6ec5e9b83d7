#include "inference/histfactory/plain_nll.hpp"

#include <algorithm>
#include <cmath>

#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/plan.hpp"
#include "inference/histfactory/sample_yields.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

PlainNllEvaluator::PlainNllEvaluator(const HistFactoryModel& model)
    : prepared_(model),
      revision_(model.revision),
      scratch_(NllScratch::for_model(model)),
      k_ln_mu_(prepared_.n_main(), 0.0) {
  for (const auto& t : prepared_.constraint_terms_) {
    if (!t.gamma) gauss_constant_.push_back(std::log(t.scale) + kHalfLn2Pi);
  }
}

Result<double> PlainNllEvaluator::nll(std::span<const double> x) {
  const PreparedModel& p = prepared_;
  const HistFactoryModel& m = *p.model_;
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  // The prepared forward pass computes the yields with the general path's per-bin
  // operations; where some yield is not finite the general path itself recomputes them (the
  // plain sum floors a NaN where the prepared pass stops).
  const std::span<double> expected_span(scratch_.expected.data(), p.n_main_);
  const auto means = TL_TRY(p.forward(x, expected_span, scratch_, nullptr));
  if (means == PreparedModel::Means::NonFinite) {
    const std::size_t b = max_bins(m);
    SampleBuffers buf{std::span<double>(scratch_.delta).first(b), std::span<double>(scratch_.factor).first(b),
                      std::span<double>(scratch_.base).first(b)};
    for (std::size_t c = 0; c < m.channels.size(); ++c) {
      const auto& ch = m.channels[c];
      const std::span<double> dst = expected_span.subspan(p.channel_offsets_[c], ch.bin_count());
      std::fill(dst.begin(), dst.end(), 0.0);
      for (const ModelSample& smp : ch.samples) TL_TRY_VOID(accumulate_sample(m, smp, x, dst, buf));
    }
  }
  double* const expected = scratch_.expected.data();
  const double* const observed = p.observed_.data();
  const double* const lnf = p.ln_factorial_.data();
  // Per block of bins, the floored means and k ln(mean) first, then the running sum over the
  // block: the sum's chain of additions runs without calls that spill it, and overlaps with
  // the logarithms of the next block.
  constexpr std::size_t kBlock = 16;
  double* const k_ln_mu = k_ln_mu_.data();
  double sum = 0.0;
  for (std::size_t c = 0; c < m.channels.size(); ++c) {
    const auto& ch = m.channels[c];
    if (!ch.included) continue;
    const std::size_t o = p.channel_offsets_[c];
    const std::size_t end = o + ch.bin_count();
    for (std::size_t j0 = o; j0 < end; j0 += kBlock) {
      const std::size_t j1 = std::min(end, j0 + kBlock);
      for (std::size_t j = j0; j < j1; ++j) {
        // fmax(v, floor) without the library call: a NaN yield also becomes the floor.
        const double mu = expected[j] > kMeanFloor ? expected[j] : kMeanFloor;
        expected[j] = mu;
        const double k = observed[j];
        k_ln_mu[j] = k > 0.0 ? k * std::log(mu) : 0.0;
      }
      for (std::size_t j = j0; j < j1; ++j) {
        if (observed[j] > 0.0) {
          sum = add_main_term(sum, expected[j], observed[j], k_ln_mu[j], lnf[j]);
        } else {
          sum += expected[j];
        }
      }
    }
    for (std::size_t a = 0; a < ch.aux_constraints.size(); ++a) {
      const auto& aux = ch.aux_constraints[a];
      const ShapeSys* ss = aux_shapesys(ch, aux);
      if (ss == nullptr) continue;
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      const double* const aux_c = p.aux_constant_[c][a].data();
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (g >= x.size()) {
          return tl_core::validation_error(
              cat("ShapeSys gamma index out of range in aux constraint: idx=", g, " len=", x.size()));
        }
        sum += aux_poisson(aux.tau[k], x[g], aux.observed[k], aux_c[k]).value;
      }
    }
  }
  std::size_t g = 0;
  for (const auto& t : p.constraint_terms_) {
    if (t.gamma) {
      sum += gamma_constraint(t.scale, t.constant, x[t.index]).value;
    } else {
      const double z = (x[t.index] - t.center) / t.scale;
      sum += gauss_constant_[g++] + z * z / 2.0;
    }
  }
  return sum;
}

Status PlainNllEvaluator::gradient(std::span<const double> x, std::span<double> grad) {
  const HistFactoryModel& m = model();
  if (x.size() != m.parameters.size()) return length_mismatch(m.parameters.size(), x.size());
  if (grad.size() != m.parameters.size()) {
    return tl_core::validation_error(
        cat("Gradient length mismatch: expected ", m.parameters.size(), ", got ", grad.size()));
  }
  TL_TRY_VOID(require_finite(x));
  if (!grad_prepared_) {
    grad_prepared_.emplace(PreparedModel(m, false, true));
    grad_scratch_.emplace(GradScratch::for_model(m));
  }
  TL_TRY(grad_prepared_->nll_grad_reuse(x, grad, *grad_scratch_));
  return {};
}

}  // namespace tl_translate::pyhf::model
