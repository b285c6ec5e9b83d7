// Loss reserving from a run-off triangle of cumulative claims: the deterministic chain ladder
// (volume-weighted development factors) and Mack's distribution-free prediction errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::chain_ladder {

using tl_core::Result;

// A validated upper-left triangle: row i (origin i, oldest first) holds the cumulative claims
// of development periods 0 … n − 1 − i, every value finite and >= 0.
class ClaimsTriangle {
 public:
  static Result<ClaimsTriangle> create(std::vector<std::vector<double>> rows);

  const std::vector<std::vector<double>>& rows() const noexcept { return rows_; }
  std::size_t n_origins() const noexcept { return n_origins_; }

 private:
  ClaimsTriangle() = default;
  std::vector<std::vector<double>> rows_;
  std::size_t n_origins_ = 0;
};

struct ChainLadderOrigin {
  std::uint64_t origin = 0;
  double latest = 0.0;
  double ultimate = 0.0;
  double ibnr = 0.0;
};

struct ChainLadderResult {
  std::vector<double> development_factors;  // n − 1: f_j links period j to j + 1
  std::vector<double> cumulative_factors;   // n: period j to ultimate; the last is 1
  std::vector<ChainLadderOrigin> origins;
  std::vector<std::vector<double>> projected;  // observed values, then projected ones
  double total_ibnr = 0.0;
};

// At least 2 origins; a development period whose linked rows sum to 0 cannot be projected.
Result<ChainLadderResult> chain_ladder(const ClaimsTriangle& triangle);

struct MackOrigin {
  std::uint64_t origin = 0;
  double latest = 0.0;
  double ultimate = 0.0;
  double ibnr = 0.0;
  double se = 0.0;
  double cv = 0.0;
  double pi_lower = 0.0;
  double pi_upper = 0.0;
};

struct MackResult {
  std::vector<double> development_factors;
  std::vector<double> sigma_sq;
  std::vector<MackOrigin> origins;
  double total_ibnr = 0.0;
  double total_se = 0.0;
  double conf_level = 0.0;
};

// At least 3 origins and conf_level in (0, 1). The estimation error of f_k is weighted by the
// rows that estimate f_k (those reaching period k + 1), as in Mack (1993).
Result<MackResult> mack_chain_ladder(const ClaimsTriangle& triangle, double conf_level);

}  // namespace tl_inference::chain_ladder
