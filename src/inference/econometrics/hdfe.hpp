// Absorption of categorical fixed effects: a vector minus its group means in every dimension
// (alternating projections for two or more dimensions), and the degrees of freedom the
// absorbed effects use up. No dummy column is ever built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::econometrics::hdfe {

class FixedEffectsSolver {
 public:
  // One vector of n group indices (0-based) per dimension. Indices that never occur still
  // count in the number of groups of their dimension.
  static tl_core::Result<FixedEffectsSolver> create(std::vector<std::vector<std::uint64_t>> fe_ids);

  // v minus its group means in every dimension; v itself is left as it is. One dimension is
  // exact after one sweep; more dimensions iterate sweeps until the largest group mean is
  // below tol() or max_iter() sweeps have run (not an error).
  tl_core::Result<std::vector<double>> partial_out(std::span<const double> v) const;

  // k columns of n values each, stored one after the other (column-major n × k), partialled
  // out in place: every column gets exactly what partial_out would give it, while one pass over
  // the groups serves several columns. A span of another length than n·k is refused.
  tl_core::Status partial_out_columns(std::span<double> columns, std::size_t k) const;

  std::uint64_t degrees_of_freedom_absorbed() const;

  std::size_t n_obs() const noexcept { return n_obs_; }
  std::size_t n_dimensions() const noexcept { return fe_ids_.size(); }
  // Largest index + 1 of each dimension.
  const std::vector<std::uint64_t>& n_groups() const noexcept { return n_groups_; }
  const std::vector<std::vector<std::uint64_t>>& fe_ids() const noexcept { return fe_ids_; }
  static constexpr double tol() noexcept { return 1e-8; }
  static constexpr std::size_t max_iter() noexcept { return 10000; }

 private:
  FixedEffectsSolver() = default;

  // One dimension's groups in storage form: the slot of every observation and the member
  // count of every slot. Slots are the indices themselves, or (for indices far beyond n) the
  // occurring indices renumbered in ascending order, so storage never exceeds n slots plus a
  // small margin whatever the labels.
  struct Dimension {
    std::vector<std::uint32_t> slot_of_obs;
    std::vector<double> count;  // members per slot, as a float for the means
  };

  // Working vectors of one partialling-out call, reused across the columns of a call.
  struct Scratch {
    std::vector<std::vector<double>> sums;  // per dimension, per group
    std::vector<double> means;
    std::vector<double> a;
    std::vector<double> b;
  };

  Scratch scratch() const;
  double sweep(const double* src, double* dst, Scratch& w, bool dim0_ready) const;
  void partial_out_in_place(double* x, Scratch& w) const;

  std::vector<std::vector<std::uint64_t>> fe_ids_;
  std::vector<std::uint64_t> n_groups_;  // saturated at 2^64 - 1
  std::vector<std::uint64_t> largest_;
  std::vector<Dimension> dims_;
  std::size_t n_obs_ = 0;
  std::size_t max_slots_ = 0;
};

}  // namespace tl_inference::econometrics::hdfe
