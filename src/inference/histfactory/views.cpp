// Read-only views of the model: expected data in pyhf order (main bins, then the auxiliary
// data), per channel and sample, and the observed counts and channel list.
#include <algorithm>
#include <cmath>
#include <map>

#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/sample_yields.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

// expected_data returns the bins in model order; here they are regrouped by channel name. Channel
// b with yields 1, 2 followed by channel a with yield 3 comes out as 3, 1, 2.
Result<std::vector<double>> HistFactoryModel::expected_data_pyhf_main(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  const auto flat = TL_TRY(expected_data(x));
  struct Slice {
    // Points into channels, which stays unchanged for the life of the slices.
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
  // Names compare character by character, so SR10 sorts before SR2. The stable sort keeps channels
  // of equal name in model order.
  std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return *a.name < *b.name; });
  std::vector<double> out;
  out.reserve(flat.size());
  for (const auto& sl : slices) out.insert(out.end(), flat.begin() + sl.begin, flat.begin() + sl.begin + sl.len);
  return out;
}

namespace {

// Cuts a name at its first bracket, so gamma[3] becomes gamma; a name without one is returned
// whole.
std::string stem_of(const std::string& name) {
  const auto p = name.find('[');
  return p == std::string::npos ? name : name.substr(0, p);
}

}  // namespace

// Appends the expected auxiliary data to the main bins. The modifiers are first gathered into maps
// keyed by name, which merges uses shared between samples and fixes the order inside each group;
// the groups are then written out one after another.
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
          // emplace keeps the first entry for a name, so a parameter used by many samples yields
          // one value in its group.
          if (hs->param_idx < n_par) histo.emplace(parameters[hs->param_idx].name, hs->param_idx);
        } else if (const auto* lu = std::get_if<Lumi>(&mod)) {
          if (lu->param_idx < n_par) lumi.emplace(parameters[lu->param_idx].name, lu->param_idx);
        } else if (const auto* ns = std::get_if<NormSys>(&mod)) {
          if (ns->param_idx < n_par) normsys.emplace(parameters[ns->param_idx].name, ns->param_idx);
        } else if (const auto* se = std::get_if<StatError>(&mod)) {
          // The emptiness test has to come before front(). Only the first index is checked here,
          // because its name supplies the key; the others are checked when the values are written.
          if (se->gamma_indices.empty() || se->gamma_indices.front() >= n_par) continue;
          const std::string key = stem_of(parameters[se->gamma_indices.front()].name);
          auto [it, inserted] = staterror.emplace(key, se->gamma_indices);
          // One list is written per key, so samples sharing a key must agree on every gamma and
          // its order; otherwise the output would fit only one of them.
          if (!inserted && it->second != se->gamma_indices) {
            return tl_core::validation_error(cat("Inconsistent StatError param indices for '", key, "'"));
          }
        }
      }
    }
  }
  for (const auto& ch : channels) {
    for (const auto& aux : ch.aux_constraints) {
      // ShapeSys is collected through the auxiliary constraints rather than the modifier loop
      // above, because the tau factors are stored there.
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
      // For these kinds the expected auxiliary value is the parameter value itself.
      out.push_back(x[idx]);
    }
    return {};
  };
  // The order of the groups is part of the result's layout: histosys, lumi, normsys, shapesys,
  // staterror. Changing it would shift values against any data vector laid out this way.
  TL_TRY_VOID(scalar_group(histo, "Histosys"));
  TL_TRY_VOID(scalar_group(lumi, "Lumi"));
  TL_TRY_VOID(scalar_group(normsys, "NormSys"));
  for (const auto& [key, def] : shapesys) {
    const auto& [gi, tau] = def;
    // Equal lengths are required because the loop indexes tau by the position in gi.
    if (gi.size() != tau.size()) {
      return tl_core::validation_error(
          cat("ShapeSys aux length mismatch for '", key, "': params=", gi.size(), " tau=", tau.size()));
    }
    for (std::size_t k = 0; k < gi.size(); ++k) {
      if (gi[k] >= x.size()) {
        return tl_core::validation_error(
            cat("ShapeSys param index out of range for '", key, "': idx=", gi[k], " len=", x.size()));
      }
      // The expected auxiliary count is γ·tau, so γ = 1.1 with tau = 100 gives 110. The floor
      // keeps the mean positive when γ is zero or negative.
      out.push_back(std::fmax(x[gi[k]] * tau[k], kMeanFloor));
    }
  }
  for (const auto& [key, gi] : staterror) {
    for (std::size_t g : gi) {
      if (g >= x.size()) {
        return tl_core::validation_error(
            cat("StatError param index out of range for '", key, "': idx=", g, " len=", x.size()));
      }
      // Unlike shapesys, the gamma is written without a tau factor or a floor.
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
  // One allocation cut into three separate spans, each as long as the widest channel, and reused
  // for every sample: with b = 4 they start at 0, 4 and 8.
  std::vector<double> work(3 * b);
  const std::span<double> w(work);
  std::vector<ExpectedChannelSampleYields> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    ExpectedChannelSampleYields rec{ch.name, {}, std::vector<double>(n_bins, 0.0)};
    for (const auto& s : ch.samples) {
      // accumulate_sample adds to its output, so each sample needs a zeroed vector of its own to
      // keep its yields apart.
      std::vector<double> y(n_bins, 0.0);
      // The remaining members keep their null defaults, so no plan is supplied and no per-bin
      // values are stored.
      SampleBuffers buf{w.subspan(0, b), w.subspan(b, b), w.subspan(2 * b, b)};
      TL_TRY_VOID(accumulate_sample(*this, s, x, y, buf));
      // The total has to be summed before y is moved into the record on the next step.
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

// Names come in model order, not the sorted order of expected_data_pyhf_main, so the two cannot be
// matched by position.
std::vector<std::string> HistFactoryModel::channel_names() const {
  std::vector<std::string> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) out.push_back(ch.name);
  return out;
}

Result<std::size_t> HistFactoryModel::channel_bin_count(std::size_t channel_idx) const {
  if (channel_idx >= channels.size())
    return tl_core::validation_error(cat("Channel index out of range: ", channel_idx));
  return channels[channel_idx].bin_count();
}

}  // namespace tl_translate::pyhf::model
