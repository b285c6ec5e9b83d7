// The gamma-variance fit over all parameters at once and the profile-likelihood interval of mu.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/gvm_result.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

using tl_inference::optimizer::Bound;
using tl_inference::optimizer::LbfgsbOptimizer;
using tl_inference::optimizer::ObjectiveFunction;
using tl_inference::optimizer::OptimizationResult;

LbfgsbOptimizer gvm_optimizer();

struct NumericalGvmFit {
  OptimizationResult optimization;
  ProfiledGvmState state;
};

tl_core::Result<NumericalGvmFit> numerical_gvm_fit(const PreparedSpec& prepared,
                                                   const MeasurementCombineObjective& objective,
                                                   std::span<const Bound> bounds);

// Chi-square of the fit against the saturated model: twice the minimum above the sum of the
// systematics' smallest penalties, clamped at 0.
double gvm_fit_chi2(const PreparedSpecShared& shared, double f_min);

tl_core::Result<OptimizationResult> profile_at_mu_with_optimizer(const ObjectiveFunction& f,
                                                                 std::span<const Bound> bounds,
                                                                 std::span<const double> seed,
                                                                 const LbfgsbOptimizer& opt, double mu);

std::vector<double> interpolate_profile_seed(const std::vector<double>& seed_in, const std::vector<double>& seed_out,
                                             double c, double mu_in, double mu_out, double step, double eps_max);

tl_core::Result<double> find_profile_bound(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                           const LbfgsbOptimizer& opt, std::vector<double> x_hat, double f_min,
                                           int direction, double step, double target, double eps_max);

// Narrows a bracket of the level `target` of the profiled objective, mu_in inside (f_in below
// the target) and mu_out outside: up to 80 steps, each at the point interpolated in
// z = sqrt(f - f_min) and refitted from the interpolated seed, until the bracket is narrower
// than 1e-6 or the value within 1e-7 of the target.
tl_core::Result<double> refine_profile_bound(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                             const LbfgsbOptimizer& opt, double f_min, double target, double step,
                                             double eps_max, double mu_in, double f_in, std::vector<double> seed_in,
                                             double mu_out, double f_out, std::vector<double> seed_out);

// The "numerical" solver's complete result.
tl_core::Result<MeasurementCombinationResult> numerical_gvm_result(PreparedSpec prepared, double ci_level);

// numerical_gvm_result in its steps: fit() on the calling thread; then, when it succeeded,
// job(i) for i < jobs(), on any threads at once (the lower end of the interval, the upper end,
// then the validity and Bartlett records in one or two parts; a job without a fit or of a
// larger i does nothing); then finish(), which runs the jobs that did not run. The objective
// refers to the run's prepared input, so a run stays where it was built.
class NumericalGvmRun {
 public:
  NumericalGvmRun(PreparedSpec prepared, double ci_level);
  NumericalGvmRun(const NumericalGvmRun&) = delete;
  NumericalGvmRun& operator=(const NumericalGvmRun&) = delete;

  std::size_t jobs() const { return 2 + records_.count(); }
  // Whether the jobs are long enough to pay for waking the pool's threads.
  bool worth_forking() const;
  // False when the fit failed: then no job is to run, and finish() returns the failure.
  bool fit();
  bool fitted() const { return fitted_ && fitted_->has_value(); }
  void job(std::size_t i);
  tl_core::Result<MeasurementCombinationResult> finish();

 private:
  PreparedSpec prepared_;
  double ci_level_;
  MeasurementCombineObjective objective_;
  std::vector<Bound> bounds_;
  double z_;
  double eps_max_;
  std::optional<tl_core::Result<NumericalGvmFit>> fitted_;
  std::optional<tl_core::Result<double>> ends_[2];
  GvmFitRecordsJobs records_;
};

// Ends of {mu : profiled objective <= f_min + t/2}, searched in parallel. `alongside`, when
// given, runs as a third job of the same fork (work that needs only the fit).
tl_core::Result<std::pair<double, double>> profile_ci_mu(const ObjectiveFunction& f, std::span<const Bound> bounds,
                                                         const std::vector<double>& x_hat, double f_min, double t,
                                                         double sigma0, double eps_max,
                                                         const std::function<void()>& alongside = {}, bool fork = true);

// Whether the two ends of a profile interval of a fit with n measurements and n_params
// parameters are worth searching in parallel.
bool profile_ends_worth_forking(std::size_t n, std::size_t n_params);

}  // namespace tl_inference::measurement_combine
