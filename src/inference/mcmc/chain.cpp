#include "inference/mcmc/chain.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tl_inference::chain {

void Chain::reserve(std::size_t n) {
  n = std::min<std::size_t>(n, std::size_t{1} << 16);
  draws_unconstrained.reserve(n);
  draws_constrained.reserve(n);
  divergences.reserve(n);
  tree_depths.reserve(n);
  accept_probs.reserve(n);
  energies.reserve(n);
  n_leapfrogs.reserve(n);
}

void Chain::push_draw(std::vector<double> unconstrained, std::vector<double> constrained, bool divergent,
                      std::uint64_t tree_depth, double accept_prob, double energy, std::uint64_t n_leapfrog) {
  draws_unconstrained.push_back(std::move(unconstrained));
  draws_constrained.push_back(std::move(constrained));
  divergences.push_back(divergent);
  tree_depths.push_back(tree_depth);
  accept_probs.push_back(accept_prob);
  energies.push_back(energy);
  n_leapfrogs.push_back(n_leapfrog);
}

std::vector<std::vector<double>> SamplerResult::param_draws(std::size_t param_index) const {
  std::vector<std::vector<double>> out;
  out.reserve(chains.size());
  for (const Chain& c : chains) {
    std::vector<double> v;
    v.reserve(c.draws_constrained.size());
    for (const auto& row : c.draws_constrained)
      v.push_back(param_index < row.size() ? row[param_index] : std::numeric_limits<double>::quiet_NaN());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tl_inference::chain
