// Order-eps^2 (Lawley) corrections of the profile and goodness-of-fit statistics of a
// gamma-variance combination, and bias-corrected variance scales.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

// tr(X M) and tr((X M)^2) of one covariance block X with the systematic's corr_pinv M.
struct BartlettBlockTraces {
  double trace = 0.0;
  double trace_square = 0.0;
};

struct BartlettWorkspace {
  std::vector<Eigen::VectorXd> thetas;
  std::vector<Eigen::MatrixXd> profiled_blocks;  // covariance of theta_j with mu profiled
  std::vector<Eigen::MatrixXd> fixed_blocks;     // the same with mu fixed
  std::size_t measurement_count = 0;
  // Filled by the block path, one pair per systematic (profiled, fixed): there the profiled
  // block is the fixed one plus a rank-one term, so one product gives the traces of both.
  // Empty otherwise, and the diagnostics take them from the blocks.
  std::vector<std::pair<BartlettBlockTraces, BartlettBlockTraces>> traces;
};

// Joint dimension n*K at or below which the joint (dense) path is used.
inline constexpr std::size_t kBartlettJointMax = 128;

tl_core::Result<BartlettWorkspace> build_bartlett_workspace_with_threshold(std::size_t n,
                                                                           const PreparedSpecShared& shared,
                                                                           const ProfiledGvmState& state,
                                                                           std::size_t joint_max = kBartlettJointMax);
// Whether the workspace comes from the block path (n*K above joint_max), which can be built in
// shares of the systematics: bartlett_block_share gives the blocks and traces of [first, last),
// the share's block 0 being systematic `first` (nothing when the total covariance has no
// Cholesky factor; the workspace is then the joint path's).
bool bartlett_uses_block_path(std::size_t n, std::size_t n_systematics, std::size_t joint_max = kBartlettJointMax);
tl_core::Result<std::optional<BartlettWorkspace>> bartlett_block_share(std::size_t n, const PreparedSpecShared& shared,
                                                                       const ProfiledGvmState& state, std::size_t first,
                                                                       std::size_t last);

// What systematic j adds to the diagnostics, from block `block` of a workspace holding it (j
// itself for a whole workspace): its bias-corrected scale and its shares of b_mu_theta and
// b_tilde_theta. Computed where the blocks were built, they are all the diagnostics need.
struct BartlettSystematicTerms {
  double sigma2_unbiased = 0.0;
  double b_mu_theta = 0.0;
  double b_tilde = 0.0;
};
BartlettSystematicTerms bartlett_systematic_terms(const PreparedSpecShared& shared, const ProfiledGvmState& state,
                                                  const BartlettWorkspace& ws, std::size_t j, std::size_t block);
// The diagnostics from the terms of every systematic in order (or the failure that stopped them).
BartlettDiagnostics bartlett_diagnostics_from_terms(std::size_t n, const PreparedSpecShared& shared,
                                                    const tl_core::Result<std::vector<BartlettSystematicTerms>>& terms,
                                                    std::size_t dof, double sigma, double q);

std::vector<double> compute_unbiased_sigma2_estimates(const std::vector<SystematicPrepared>& systematics,
                                                      const std::vector<double>& taus, const BartlettWorkspace& ws);
double trace_square_of_product(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);
BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const ProfiledGvmState& state, std::size_t dof, double sigma,
                                                 double q);
// The same from the workspace of `state`, built beforehand: it needs only the fit, so the
// solvers build it while the interval ends are searched.
BartlettDiagnostics compute_bartlett_diagnostics(std::size_t n, const PreparedSpecShared& shared,
                                                 const ProfiledGvmState& state,
                                                 const tl_core::Result<BartlettWorkspace>& workspace, std::size_t dof,
                                                 double sigma, double q);

}  // namespace tl_inference::measurement_combine
