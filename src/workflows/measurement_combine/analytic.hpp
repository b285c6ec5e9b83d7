// The order-eps^2 profile of the gamma-variance combination at a fixed mu, without an
// optimizer: the nuisance normal equations solved at unit variance scales, the scales
// estimated in closed form, one corrected solve, and the profiled penalty in closed form.
// On top of it: the minimising mu, the interval ends, and the "analytic-perturbative" result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/paper.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

struct AnalyticProfilePoint {
  ProfiledGvmState state;
  double mu = 0.0;
  double value = 0.0;  // L(mu)
};

// Stacked nuisance dimension n*K at or below which the nuisance system is solved densely;
// above it the solve works in measurement space (n x n matrices only).
inline constexpr std::size_t kAnalyticDenseMax = 128;

// A small value: the prepared data it reads, the number of correction passes, and the
// matrices that do not depend on mu (built once, shared by copies). Evaluations only read it
// and may run concurrently.
class AnalyticPerturbativeSolver {
 public:
  explicit AnalyticPerturbativeSolver(const PreparedSpec& prepared, unsigned correction_passes = 1,
                                      std::size_t dense_max = kAnalyticDenseMax);

  tl_core::Result<AnalyticProfilePoint> profile_at_mu_raw(double mu) const;
  // The same point, refused with the validity-radius error when it lies outside it.
  tl_core::Result<AnalyticProfilePoint> profile_at_mu(double mu) const;

  // tau_s = (1 + 2 eps^2 q_s) / (1 + 2 r_s eps^2), q_s = (theta_s - u_s)' C_s^+ (theta_s - u_s),
  // floored at 1e-12; r_s is the rank of the systematic's correlation.
  static std::vector<double> compute_sigma2(const PreparedSpecShared& shared,
                                            const std::vector<Eigen::VectorXd>& thetas);

  // The correction Delta from the current thetas (or a zero shift from aux_mean when absent)
  // to the minimiser of the nuisance quadratic at the given scales (unit scales when absent),
  // for the residual r = y - mu 1 - shifts.
  tl_core::Result<std::vector<Eigen::VectorXd>> solve_linear_system_with_threshold(
      const Eigen::VectorXd& r, const std::vector<Eigen::VectorXd>* thetas, const std::vector<double>* scales) const;

  bool measurement_space() const;
  const PreparedSpec& prepared() const { return *prepared_; }

  struct Workspace;
  struct Precomputed;

 private:
  tl_core::Result<AnalyticProfilePoint> profile(double mu, Workspace& ws) const;
  // The same into `out`, reusing its storage; on an error `out` is left partly written.
  tl_core::Status profile_into(double mu, Workspace& ws, AnalyticProfilePoint& out) const;
  tl_core::Status solve(const Eigen::VectorXd& r, const std::vector<Eigen::VectorXd>& thetas,
                        const std::vector<double>* scales, Workspace& ws, std::vector<Eigen::VectorXd>& delta) const;

  friend tl_core::Result<AnalyticProfilePoint> minimize_analytic_profile(const AnalyticPerturbativeSolver&, double,
                                                                         double);
  friend tl_core::Result<double> find_analytic_profile_bound(const AnalyticPerturbativeSolver&, double, double, double,
                                                             double, std::optional<double>, AnalyticProfilePoint*);

  const PreparedSpec* prepared_;
  unsigned correction_passes_;
  std::shared_ptr<const Precomputed> pre_;
};

// Grid of 25 points around the closed-form estimate, then golden-section search in the best
// cell. Every caller passes the mu box.
tl_core::Result<AnalyticProfilePoint> minimize_analytic_profile(const AnalyticPerturbativeSolver& solver, double lo,
                                                                double hi);
tl_core::Result<AnalyticProfilePoint> minimize_analytic_profile(const PreparedSpec& prepared, double lo, double hi);

// The mu where L reaches target walking from mu_hat in direction (-1 or +1): doubling steps,
// then a safeguarded secant on the square-root scale. `f_hat`, when known, is L(mu_hat) from
// the same solver (it is not evaluated again); `last`, when given, receives the last point
// evaluated, usually the returned end.
tl_core::Result<double> find_analytic_profile_bound(const AnalyticPerturbativeSolver& solver, double mu_hat,
                                                    double direction, double step, double target,
                                                    std::optional<double> f_hat = std::nullopt,
                                                    AnalyticProfilePoint* last = nullptr);
tl_core::Result<double> find_analytic_profile_bound(const PreparedSpec& prepared, unsigned correction_passes,
                                                    double mu_hat, double direction, double step, double target);

// True for the one error that sends the analytic attempt to its fallback.
bool is_outside_validity_radius(const tl_core::Error& e);

// Outcome of the analytic attempt: a complete result, or the fallback when the path left the
// validity radius (with a warm start for the measurement-basis fit when the minimum was found).
struct AnalyticFallback {
  std::optional<PaperWarmStartGuide> warm_start;
};
using AnalyticPerturbativeAttempt = std::variant<AnalyticFallback, std::unique_ptr<MeasurementCombinationResult>>;

tl_core::Result<AnalyticPerturbativeAttempt> analytic_perturbative_attempt(PreparedSpec prepared, double ci_level);
// The explicit mode: a fallback becomes the validity-radius error.
tl_core::Result<MeasurementCombinationResult> analytic_perturbative_gvm_result(PreparedSpec prepared, double ci_level);

}  // namespace tl_inference::measurement_combine
