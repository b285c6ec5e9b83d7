// The result record of a gamma-variance solver: what the solvers share once they have the
// estimate, its interval, the chi-square and the profiled nuisance state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/gvm_objective.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

struct GvmResultInput {
  double mu_hat = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double chi2 = 0.0;
  std::string gof_method;
  bool converged = false;
  OptimizerDiagnostics optimizer;
};

// Adds the p-value, the validity and Bartlett records (gvm_fit_records of `state`) and the
// research diagnostics.
MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state);

// The validity and Bartlett records of a fit with chi-square `chi2`: they need only the fit, so
// the solvers compute them while the interval ends are searched. The Bartlett record is that of
// an interval of half-width 1; with_interval_sigma completes it once the interval is known.
struct GvmFitRecords {
  PerturbativeValidityDiagnostics validity;
  BartlettDiagnostics bartlett;
};
GvmFitRecords gvm_fit_records(const PreparedSpec& prepared, const ProfiledGvmState& state, double chi2);

// gvm_fit_records as a few jobs of the fork that searches the interval ends, for large inputs:
// the Bartlett blocks of a share of the systematics each (the first job also the validity
// record), joined by finish() once every job has run. The record is that of gvm_fit_records.
class GvmFitRecordsJobs {
 public:
  explicit GvmFitRecordsJobs(const PreparedSpec& prepared);
  std::size_t count() const { return shares_.empty() ? 1 : shares_.size(); }
  // Job i < count() of the records of `state`; the jobs may run concurrently.
  void run(std::size_t i, const ProfiledGvmState& state, double chi2);
  // With the same state and chi-square, once the jobs have run: any that did not runs here.
  GvmFitRecords finish(const ProfiledGvmState& state, double chi2);

 private:
  const PreparedSpec& prepared_;
  // Per share: the terms of its systematics, nothing when the block path found no Cholesky
  // factor, or the failure.
  std::vector<std::optional<tl_core::Result<std::optional<std::vector<BartlettSystematicTerms>>>>> shares_;
  std::optional<PerturbativeValidityDiagnostics> validity_;
  std::optional<GvmFitRecords> whole_;
};

// The Bartlett record of the interval of half-width sigma from that of half-width 1.
void with_interval_sigma(BartlettDiagnostics& bartlett, double sigma);

// gvm_result with the records computed beforehand (beside the interval ends).
MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state, GvmFitRecords records);

}  // namespace tl_inference::measurement_combine
