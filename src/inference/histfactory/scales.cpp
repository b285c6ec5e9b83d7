/*
 * Gives each parameter a positive scale: 1.0 by default, replaced by the width of its constraint
 * where that is finite and above zero.
 */
#include <algorithm>
#include <cmath>

#include "inference/histfactory/internal.hpp"
#include "inference/histfactory/model.hpp"

namespace tl_translate::pyhf::model {

using detail::gamma_term;
using detail::gaussian_term;

std::vector<double> HistFactoryModel::parameter_scales() const {
  std::vector<double> out(parameters.size(), 1.0);
  std::vector<bool> seen(parameters.size(), false);
  // The first valid width replaces the default even when larger, and later ones can only shrink
  // it: 3 then 2 gives 2.
  auto narrow = [&](std::size_t i, double width) {
    if (i >= out.size() || !(std::isfinite(width) && width > 0.0)) return;
    out[i] = seen[i] ? std::min(out[i], width) : width;
    seen[i] = true;
  };
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    if (!p.constrained) continue;
    if (gamma_term(p)) {
      narrow(i, p.constraint_term.rel_uncertainty);
    } else if (gaussian_term(p)) {
      narrow(i, *p.constraint_width);
    }
  }
  for (const auto& [i, sigma] : poisson_constraint_sigmas()) narrow(i, sigma);
  return out;
}

}  // namespace tl_translate::pyhf::model
