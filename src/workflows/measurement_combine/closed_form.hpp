// The combination when every systematic has its nominal size: generalised least squares on
// the total covariance, a Gaussian interval and a chi-square goodness of fit.
#pragma once

#include "core/error.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

struct FixedVarianceSolution {
  double mu_hat = 0.0;
  double sigma = 0.0;
  double chi2 = 0.0;
};

// Every systematic enters at its nominal size, uncertain ones included (the start point of
// the gamma-variance fits).
tl_core::Result<FixedVarianceSolution> fixed_variance_solution(const PreparedSpec& prepared);
tl_core::Result<MeasurementCombinationResult> fixed_variance_result(PreparedSpec prepared, double ci_level);

// Upper tail of the chi-square distribution; 1 when chi2 <= 0.
double chi2_survival(double chi2, double df);

}  // namespace tl_inference::measurement_combine
