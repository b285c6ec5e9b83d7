// What every Hamiltonian sampler hands back: one Chain per chain, gathered into a
// SamplerResult per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tl_inference::chain {

struct Chain {
  // Per kept draw, in draw order; all lists have the same length.
  std::vector<std::vector<double>> draws_unconstrained;
  std::vector<std::vector<double>> draws_constrained;  // a row of NaN where the mapping failed
  std::vector<bool> divergences;
  std::vector<std::uint64_t> tree_depths;
  std::vector<double> accept_probs;
  std::vector<double> energies;
  std::vector<std::uint64_t> n_leapfrogs;
  // Tuning the chain ended with.
  std::vector<double> mass_diag;
  std::string metric_type;                            // "diagonal" or "dense"
  std::optional<std::vector<double>> inv_mass_matrix;  // dense only, n·n row by row
  std::uint64_t n_leapfrog_warmup_total = 0;
  std::uint64_t max_treedepth = 0;
  double step_size = 0.0;

  std::size_t n_draws() const noexcept { return divergences.size(); }
  // Room for n draws (capped, since n may come from a caller), so that appending during
  // sampling rarely reallocates the lists.
  void reserve(std::size_t n);
  // Appends one kept draw to every per-draw list.
  void push_draw(std::vector<double> unconstrained, std::vector<double> constrained, bool divergent,
                 std::uint64_t tree_depth, double accept_prob, double energy, std::uint64_t n_leapfrog);
};

struct SamplerResult {
  std::vector<Chain> chains;
  std::vector<std::string> param_names;
  std::uint64_t n_warmup = 0;
  std::uint64_t n_samples = 0;

  // Entry param_index of every constrained draw, one list per chain. Rows too short for the
  // index give NaN (callers pass indices below the number of names).
  std::vector<std::vector<double>> param_draws(std::size_t param_index) const;
};

}  // namespace tl_inference::chain
