/*
 * Regroups a flat list of bins into channels. After validation it obtains the shape components,
 * copied from a basis or factorised from a covariance, then collects the bin indices of each
 * channel and cuts every per-bin list down to them. The cutting does no bounds checks, so it
 * relies on all lists covering the bins of the document.
 */
#include "translate/simplified/convert.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "translate/simplified/factorize.hpp"
#include "translate/simplified/validate.hpp"

namespace tl_translate::simplified::convert {

namespace {

namespace ws = pyhf::schema;

// The result follows the order of idx: {1, 2, 3} with idx {0, 2} gives {1, 3}. Each index must be
// below v.size().
std::vector<double> restrict_to(const std::vector<double>& v, const std::vector<std::size_t>& idx) {
  std::vector<double> out;
  out.reserve(idx.size());
  for (std::size_t i : idx) out.push_back(v[i]);
  return out;
}

// The bins idx of v; v itself, moved, when idx is every bin in order (a document of one
// channel), as each component is read by one channel only then.
std::vector<double> take_bins(std::vector<double>& v, const std::vector<std::size_t>& idx) {
  // The sizes must agree too, since idx {0, 1} matches its own positions even when v has 3 bins. A
  // bin belongs to one channel, so a channel holding all of them leaves no other that could read
  // the emptied list.
  bool all = idx.size() == v.size();
  for (std::size_t i = 0; all && i < idx.size(); ++i) all = idx[i] == i;
  return all ? std::move(v) : restrict_to(v, idx);
}

}  // namespace

tl_core::Result<ws::Workspace> simplified_to_workspace(const schema::SimplifiedLikelihoodWorkspace& doc) {
  // One decomposition of the covariance serves validation and factorisation; only the
  // components are used here.
  validate::SymmetricEigen total;
  TL_TRY_VOID(validate::validate_simplified_likelihood(doc, total));
  std::vector<schema::SimplifiedBasisComponent> components;
  if (const auto* basis = std::get_if<schema::Basis>(&doc.uncertainty_model)) {
    // A copy is needed: doc is const, and take_bins may empty the lists of a component.
    components = basis->components;
  } else {
    components = TL_TRY(factorize::factorize_validated_covariance(doc, &total, false)).components;
  }

  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::size_t>> bins_of;
  for (std::size_t i = 0; i < doc.bins.size(); ++i) {
    // The bins of a channel need not be adjacent: A, B, A gives A the indices {0, 2} and B {1}.
    // The map has no usable iteration order, so order remembers the first appearances.
    auto [it, fresh] = bins_of.try_emplace(doc.bins[i].channel);
    if (fresh) order.push_back(doc.bins[i].channel);
    it->second.push_back(i);
  }

  ws::Workspace out;
  for (const std::string& name : order) {
    const std::vector<std::size_t>& idx = bins_of.at(name);
    ws::Channel channel;
    channel.name = name;
    if (doc.signal_nominal) {
      ws::Sample signal;
      signal.name = "signal";
      signal.data = restrict_to(*doc.signal_nominal, idx);
      signal.modifiers.emplace_back(ws::NormFactor{doc.poi.name, std::nullopt});
      channel.samples.push_back(std::move(signal));
    }
    ws::Sample background;
    background.name = "total_background";
    background.data = restrict_to(doc.background_nominal, idx);
    // Every channel gets a modifier of the same name for a component, which is what makes the
    // variation shared. The name is therefore copied, while the templates may be moved.
    for (auto& c : components) {
      background.modifiers.emplace_back(
          ws::HistoSys{c.name, ws::HistoSysData{take_bins(c.hi, idx), take_bins(c.lo, idx)}});
    }
    channel.samples.push_back(std::move(background));
    out.channels.push_back(std::move(channel));
    out.observations.push_back(ws::Observation{name, restrict_to(doc.observed, idx)});
  }

  ws::ParameterConfig poi;
  poi.name = doc.poi.name;
  poi.inits = {doc.poi.init};
  // A list holding a single pair, as the parameter of interest is one scalar.
  poi.bounds = {doc.poi.bounds};
  ws::Measurement measurement;
  measurement.name = "SimplifiedLikelihood";
  measurement.config.poi = doc.poi.name;
  measurement.config.parameters.push_back(std::move(poi));
  out.measurements.push_back(std::move(measurement));
  out.version = std::string(schema::kSchemaVersion);
  return out;
}

}  // namespace tl_translate::simplified::convert
