// Order-eps^2 (Lawley) corrections of the profile and goodness-of-fit statistics of a
// gamma-variance combination, and bias-corrected variance scales.
#pragma once

#include <cstddef>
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
