/*
 * Derives altered models for fits to generated data and reads the constrained parameters from
 * them. A toy gets its main-bin counts through tl_set_observed_main and its auxiliary data through
 * tl_fluctuate_auxiliary, both of which edit the model passed in. Fixing a parameter and building
 * the Asimov set return a new model and leave the argument alone.
 */
#include "inference/histfactory/toy_ops.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <variant>

namespace tl_translate::pyhf::model {

tl_core::Result<std::size_t> tl_poi_index(const HistFactoryModel& model) {
  return tl_inference::histfactory_fit::poi_of(model);
}

HistFactoryModel tl_with_parameter_fixed(const HistFactoryModel& model, std::size_t index, double value) {
  HistFactoryModel copy = model;
  // An index past the parameters returns an unchanged copy rather than an error.
  if (index < copy.parameters.size()) {
    copy.parameters[index].init = value;
    copy.parameters[index].bounds = {value, value};
  }
  return copy;
}

tl_core::Result<HistFactoryModel> tl_asimov(const HistFactoryModel& model, std::span<const double> theta) {
  std::vector<double> expected = TL_TRY(model.expected_data(theta));
  // fmax returns its other operand when one is NaN, so a NaN yield would also become 0.
  for (double& v : expected) v = std::fmax(v, 0.0);
  // One copy, changed in place.
  HistFactoryModel out = TL_TRY(model.with_observed_main(expected));
  // If either step fails, the partly changed copy is dropped and the caller's model stays as it
  // was.
  TL_TRY_VOID(out.set_constraint_centers(theta));
  TL_TRY_VOID(out.set_shapesys_aux_observed_from_params(theta));
  return out;
}

tl_core::Result<std::vector<double>> tl_expected_main(const HistFactoryModel& model, std::span<const double> theta) {
  return model.expected_data_pyhf_main(theta);
}

tl_core::Status tl_set_observed_main(HistFactoryModel& model, std::span<const double> observed) {
  const std::size_t n = model.n_main_bins();
  // Checked before any channel is touched, so a mismatch leaves the counts intact and the slices
  // below stay in range.
  if (observed.size() != n) {
    return tl_core::validation_error("Observed main data length mismatch: expected " + std::to_string(n) + ", got " +
                                     std::to_string(observed.size()));
  }
  std::size_t o = 0;
  for (auto& ch : model.channels) {
    const std::size_t b = ch.bin_count();
    ch.observed.assign(observed.begin() + static_cast<std::ptrdiff_t>(o),
                       observed.begin() + static_cast<std::ptrdiff_t>(o + b));
    o += b;
  }
  return {};
}

void tl_fluctuate_auxiliary(HistFactoryModel& toy, std::span<const double> gen, tl_support::ChaCha12Rng& rng) {
  for (auto& ch : toy.channels) {
    for (auto& aux : ch.aux_constraints) {
      // Entries that do not lead to a ShapeSys keep their counts and use no random numbers.
      if (aux.sample_idx >= ch.samples.size()) continue;
      const auto& mods = ch.samples[aux.sample_idx].modifiers;
      if (aux.modifier_idx >= mods.size()) continue;
      const auto* ss = std::get_if<ShapeSys>(&mods[aux.modifier_idx]);
      if (ss == nullptr) continue;
      const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t g = ss->gamma_indices[k];
        if (!ss->constrains(k) || g >= gen.size()) continue;  // a gamma held fixed: no auxiliary datum to draw
        const double lam = aux.tau[k] * gen[g];
        // A mean that is zero, negative or not finite gives a count of 0 without drawing, so the
        // draws after it move up in the stream.
        if (!(std::isfinite(lam) && lam > 0.0)) {
          aux.observed[k] = 0.0;
        } else if (lam <= tl_support::kMaxExactPoissonMean) {
          aux.observed[k] = static_cast<double>(tl_support::poisson(rng, lam));
        } else {
          // Large means use a normal approximation with standard deviation √lam, cut at zero. The
          // result is not rounded, so the count can be fractional.
          aux.observed[k] = std::fmax(lam + std::sqrt(lam) * rng.standard_normal(), 0.0);
        }
      }
    }
  }
  for (std::size_t i = 0; i < toy.parameters.size() && i < gen.size(); ++i) {
    auto& p = toy.parameters[i];
    const auto kind = p.constraint_term.kind;
    const bool gamma = kind == ConstraintTerm::Kind::Gamma && p.constraint_term.rel_uncertainty > 0.0;
    // Testing both optionals here is what allows the dereferences below. Gamma, Uniform and NoSys
    // constraints keep their centre.
    const bool gaussian = p.constrained && !gamma && kind != ConstraintTerm::Kind::Uniform &&
                          kind != ConstraintTerm::Kind::NoSys && p.constraint_center && p.constraint_width &&
                          *p.constraint_width > 0.0;
    if (gaussian) p.constraint_center = gen[i] + *p.constraint_width * rng.standard_normal();
  }
}

std::vector<ConstrainedParameter> tl_ranking_candidates(const HistFactoryModel& model) {
  const std::size_t dim = model.dim();
  const std::map<std::size_t, double> poisson_widths = model.poisson_constraint_sigmas();
  std::set<std::size_t> indices;
  for (std::size_t i = 0; i < dim; ++i) {
    if (model.parameters[i].constraint_width) indices.insert(i);
  }
  for (const auto& [i, w] : poisson_widths) {
    if (i < dim) indices.insert(i);
  }
  std::vector<ConstrainedParameter> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) {
    const auto& p = model.parameters[i];
    const double center = p.constraint_center.value_or(p.init);
    // at() cannot throw: an index without a constraint width entered the set from this map. Where
    // both widths exist, the parameter's own wins.
    const double width = p.constraint_width ? *p.constraint_width : poisson_widths.at(i);
    out.push_back({i, center, width});
  }
  return out;
}

}  // namespace tl_translate::pyhf::model
