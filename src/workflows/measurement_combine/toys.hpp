// Pseudo-measurements drawn from the gamma-variance model at its fitted point: the context
// built once per calibration run and the draw of one toy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "support/rng.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/paper.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kToyMethodNumerical = "measurement_side_gvm_unbiased_sigma2_star_normalized_spec";
inline constexpr std::string_view kToyMethodOriginalTheta =
    "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta";

std::string_view toy_generation_method(MeasurementCombinationSolverMode mode);

// Read-only once built; every toy of a run reads it from any thread. Like the prepared input
// it draws for, it is in the standardised units of `shared` (see PreparedSpecShared::unit).
struct MeasurementToyGenerationContext {
  std::shared_ptr<const PreparedSpecShared> shared;
  Eigen::VectorXd centre;  // mu_hat in every component
  Eigen::MatrixXd fixed_factor;
  std::vector<Eigen::MatrixXd> systematic_factors;  // one per uncertain systematic, prepared order
  // Start of every measurement-basis toy fit: the observed fit's optimum. Absent in mode
  // "numerical" and when the fitted state does not fit the layout.
  std::optional<PaperWarmStartGuide> paper_guide;
};

// F with F F' = m with its negative (and NaN) eigenvalues set to zero; indefinite and singular
// matrices are accepted.
Eigen::MatrixXd covariance_sampling_factor(const Eigen::MatrixXd& m);

// F z with z one standard normal draw per column of F, drawn in column order.
Eigen::VectorXd sample_mvn_zero_with_factor(tl_support::ChaCha12Rng& rng, const Eigen::MatrixXd& f);

// Prepares the combination input, fits the observed measurements with the mode's parameterisation
// ("numerical": the whitened fit; every other mode: the measurement-basis fit) and factors the
// model's covariance at the fitted point, each uncertain systematic at its unbiased variance
// estimate.
tl_core::Result<MeasurementToyGenerationContext> build_toy_generation_context(const MeasurementCombinationSpec& spec,
                                                                              MeasurementCombinationSolverMode mode);

// Toy `index` of the run with `seed`: a fresh generator seeded with seed + index (wrapping),
// the fixed factor's draws first, then each systematic factor's in order.
PreparedSpec draw_measurement_toy(const MeasurementToyGenerationContext& context, std::uint64_t seed,
                                  std::uint64_t index);

}  // namespace tl_inference::measurement_combine
