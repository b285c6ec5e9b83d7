// Buffers of the prepared path, sized for one model.
#include <algorithm>

#include "inference/histfactory/internal.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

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
        // Each test adds 0 or 1, so both counts run over the whole model, not over one channel.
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

// One slot per sample and bin over the whole model: 2 samples of 3 bins and 1 sample of 4 bins
// give 10.
std::size_t sample_bins(const HistFactoryModel& m) {
  std::size_t n = 0;
  for (const auto& ch : m.channels) n += ch.samples.size() * ch.bin_count();
  return n;
}

}  // namespace

GradScratch GradScratch::for_model(const HistFactoryModel& m) {
  GradScratch s;
  s.nll = NllScratch::for_model(m);
  const std::size_t n = sample_bins(m);
  s.sample_bd.assign(n, 0.0);
  s.sample_factor.assign(n, 0.0);
  s.d_expected.assign(m.n_main_bins(), 0.0);
  // The added 4 and 1 keep both arrays non-empty for a model without modifiers.
  s.scalars.assign(4 * max_modifiers(m) + 4, 0.0);
  s.scalar_idx.assign(max_modifiers(m) + 1, 0);
  std::size_t rows = 0, mods = 0;
  for (const auto& ch : m.channels) {
    std::size_t h = 0, k = 0;
    for (const auto& smp : ch.samples) {
      k += smp.modifiers.size();
      for (const auto& mod : smp.modifiers) h += std::holds_alternative<HistoSys>(mod);
    }
    // The product is taken inside each channel, because the histosys count and the bin count can
    // peak in different channels: 5 histosys on 2 bins and 1 on 30 bins need 30 entries, not 150.
    // The slopes are sized by modifiers of every kind.
    rows = std::max(rows, h * ch.bin_count());
    mods = std::max(mods, k);
  }
  s.histo_rows.assign(rows, 0.0);
  s.histo_slopes.assign(mods, 0.0);
  return s;
}

}  // namespace tl_translate::pyhf::model
