/*
 * Fits the observed measurements once, turns the fitted model's covariance into matrix factors,
 * and makes each toy by adding Gaussian noise, shaped by those factors, to a fitted centre. The
 * fitting and factoring happen while the context is built, which can fail; a draw only reads that
 * context. Toys share the prepared input through a pointer and own just their observations.
 */
#include "workflows/measurement_combine/toys.hpp"

#include <algorithm>
#include <cmath>

#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/numerical.hpp"
#include "workflows/measurement_combine/paper.hpp"

namespace tl_inference::measurement_combine {

std::string_view toy_generation_method(MeasurementCombinationSolverMode mode) {
  return mode == MeasurementCombinationSolverMode::Numerical ? kToyMethodNumerical : kToyMethodOriginalTheta;
}

// Uses F = V sqrt(D) from the eigendecomposition, so F F' = V D V'. Eigenvalues 4 and -1e-12 scale
// their columns by 2 and 0.
Eigen::MatrixXd covariance_sampling_factor(const Eigen::MatrixXd& m) {
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(m);
  Eigen::VectorXd d = es.eigenvalues();
  for (Eigen::Index i = 0; i < d.size(); ++i) d[i] = d[i] > 0.0 ? std::sqrt(d[i]) : 0.0;  // NaN gives 0
  return es.eigenvectors() * d.asDiagonal();
}

Eigen::VectorXd sample_mvn_zero_with_factor(tl_support::ChaCha12Rng& rng, const Eigen::MatrixXd& f) {
  Eigen::VectorXd z(f.cols());
  // A zero column still consumes a draw, so the generator's position afterwards depends on the
  // factor's width, not its values.
  for (Eigen::Index j = 0; j < z.size(); ++j) z[j] = rng.standard_normal();
  return f * z;
}

tl_core::Result<MeasurementToyGenerationContext> build_toy_generation_context(const MeasurementCombinationSpec& spec,
                                                                              MeasurementCombinationSolverMode mode) {
  PreparedSpec prepared = TL_TRY(PreparedSpec::from_spec(spec));
  MeasurementToyGenerationContext ctx;
  NumericalGvmFit fit;
  if (mode == MeasurementCombinationSolverMode::Numerical) {
    const MeasurementCombineObjective objective(prepared);
    const std::vector<Bound> bounds = prepared.bounds();
    fit = TL_TRY(numerical_gvm_fit(prepared, objective, bounds));
  } else {
    const PaperMeasurementCombineObjective objective(prepared);
    const std::vector<Bound> bounds = objective.bounds();
    fit = TL_TRY(numerical_paper_gvm_fit(*prepared.shared, objective, bounds, nullptr));
    ctx.paper_guide = paper_warm_start_from_profiled_state(prepared, fit.state, fit.optimization.x[0]);
  }
  const double mu_hat = fit.optimization.x[0];
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  const BartlettWorkspace ws = TL_TRY(build_bartlett_workspace_with_threshold(n, sh, fit.state));
  const std::vector<double> sigma2 = compute_unbiased_sigma2_estimates(sh.systematics, fit.state.variance_scales, ws);

  ctx.fixed_factor = covariance_sampling_factor(sh.fixed_covariance);
  ctx.systematic_factors.reserve(sh.systematics.size());
  for (std::size_t k = 0; k < sh.systematics.size(); ++k) {
    const SystematicPrepared& s = sh.systematics[k];
    // With G G' = sigma2 C, scaling the rows by the magnitudes gives a factor of sigma2 diag(m) C
    // diag(m). For one measurement with sigma2 4, C 1 and magnitude 0.5, G is 2, the factor 1 and
    // the variance 1.
    const Eigen::MatrixXd g = covariance_sampling_factor(s.corr_regularized * sigma2[k]);
    ctx.systematic_factors.push_back(s.magnitudes.asDiagonal() * g);
  }
  ctx.centre = mu_hat * sh.design_vector;
  ctx.shared = std::move(prepared.shared);
  return ctx;
}

PreparedSpec draw_measurement_toy(const MeasurementToyGenerationContext& context, std::uint64_t seed,
                                  std::uint64_t index) {
  // Each toy depends on its own seed and index alone, so toys can be drawn in any order.
  tl_support::ChaCha12Rng rng(seed + index);  // unsigned: wraps modulo 2^64
  PreparedSpec toy;
  toy.observations = context.centre;
  toy.observations += sample_mvn_zero_with_factor(rng, context.fixed_factor);
  for (const Eigen::MatrixXd& f : context.systematic_factors) toy.observations += sample_mvn_zero_with_factor(rng, f);
  toy.shared = context.shared;
  return toy;
}

}  // namespace tl_inference::measurement_combine
