// The gamma-variance fit in the measurement basis: one nuisance component per measurement and
// systematic, constrained through the pseudo-inverse of its correlation, plus its log variance
// scale; warm-started from the analytic profile, with its own profile-interval search.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/last_point_cache.hpp"
#include "workflows/measurement_combine/numerical.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

// Parameters: mu, then per uncertain systematic its n components theta_s (the shift of
// measurement i is magnitude_i times component i) and lambda_s = ln tau_s; as in the whitened
// objective each penalty is measured from its value at aux_mean and tau = 1. Components outside
// the span of a rank-deficient correlation do not move the measurements (they stay at aux_mean)
// and carry no penalty.
class PaperMeasurementCombineObjective final : public tl_inference::optimizer::ObjectiveFunction,
                                               public GvmSearchScales {
 public:
  explicit PaperMeasurementCombineObjective(const PreparedSpec& prepared);

  std::vector<double> search_scales() const override;

  std::vector<Bound> bounds() const;
  std::size_t n_params() const { return n_params_; }
  const std::vector<std::pair<std::size_t, std::size_t>>& theta_ranges() const { return theta_ranges_; }
  const std::vector<std::size_t>& log_scale_indices() const { return log_scale_indices_; }
  const PreparedSpec& prepared() const { return prepared_; }

  // Writes the gradient into grad (length n_params) and returns the value.
  tl_core::Result<double> compute_value_and_gradient(std::span<const double> x, std::span<double> grad) const;
  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;
  tl_inference::optimizer::ValueAndGradient value_and_gradient(std::span<const double> x,
                                                               std::span<double> grad) const override;

  // The start vector of a profiled state: components clamped to the box, scales to [1e-6, 1e6].
  tl_core::Result<std::vector<double>> init_params_from_profiled_state(const ProfiledGvmState& state, double mu) const;
  // The measurement shifts per unit magnitude that components x over systematic s make:
  // aux_mean + Pi_s (theta_s - aux_mean), Pi_s the projector onto the correlation's span.
  Eigen::VectorXd effective_theta(std::size_t s, std::span<const double> x) const;

  std::size_t n_computations() const;

 private:
  tl_core::Result<double> cached(std::span<const double> x, std::span<double> grad, bool want_grad) const;

  const PreparedSpec& prepared_;
  std::vector<std::pair<std::size_t, std::size_t>> theta_ranges_;
  std::vector<std::size_t> log_scale_indices_;
  std::size_t n_params_ = 1;
  std::vector<std::optional<Eigen::MatrixXd>> projectors_;  // absent for a full-rank correlation
  ThreadScratch scratch_;
  LastPointCache cache_;
};

struct PaperWarmStartGuide {
  std::vector<double> start_params;
  // A vector profiled near each interval end and its mu.
  std::optional<std::pair<std::vector<double>, double>> lower_seed;
  std::optional<std::pair<std::vector<double>, double>> upper_seed;
};

// A guide with the state's start vector only; absent when the state does not fit the layout.
std::optional<PaperWarmStartGuide> paper_warm_start_from_profiled_state(const PreparedSpec& prepared,
                                                                        const ProfiledGvmState& state, double mu);
// The analytic minimum as start and, when it lies inside the validity radius, points profiled
// near both interval ends; absent for large problems or when the analytic minimum fails.
std::optional<PaperWarmStartGuide> default_numerical_paper_warm_start(const PaperMeasurementCombineObjective& objective,
                                                                      double ci_level);

tl_core::Result<NumericalGvmFit> numerical_paper_gvm_fit(const PreparedSpecShared& shared,
                                                         const PaperMeasurementCombineObjective& objective,
                                                         std::span<const Bound> bounds,
                                                         const PaperWarmStartGuide* guide);

struct ProfileBoundResult {
  double bound = 0.0;
};

LbfgsbOptimizer paper_bracket_optimizer();  // settings of bracketing and seed points
LbfgsbOptimizer paper_refine_optimizer();   // settings of refinement points

tl_core::Result<ProfileBoundResult> find_profile_bound_paper(
    const PaperMeasurementCombineObjective& objective, std::span<const Bound> bounds, const LbfgsbOptimizer& bracket,
    const LbfgsbOptimizer& refine, std::vector<double> x_hat, double mu_hat, double f_hat, int direction, double step,
    double target, const std::optional<std::pair<std::vector<double>, double>>& seed);

// The two interval ends, searched in parallel; `alongside`, when given, runs as a third job of
// the same fork.
tl_core::Result<std::pair<double, double>> profile_ci_mu_paper(const PaperMeasurementCombineObjective& objective,
                                                               std::span<const Bound> bounds,
                                                               const std::vector<double>& x_hat,
                                                               const PaperWarmStartGuide* guide, double f_hat, double t,
                                                               const std::function<void()>& alongside = {});

// The "numerical-paper" solver's complete result; without a guide it builds the default one.
tl_core::Result<MeasurementCombinationResult> numerical_paper_gvm_result_with_warm_start(
    PreparedSpec prepared, const PaperWarmStartGuide* guide, double ci_level);

}  // namespace tl_inference::measurement_combine
