#include "workflows/measurement_combine/gvm_result.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/spec.hpp"
#include "workflows/measurement_combine/validity.hpp"

namespace tl_inference::measurement_combine {

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state, GvmFitRecords records) {
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::uint64_t>(prepared.observations.size());
  const std::uint64_t df = n == 0 ? 0 : n - 1;
  const double sigma = std::abs(in.upper - in.lower) / 2.0;
  MeasurementCombinationResult r;
  r.poi = sh.poi;
  r.mu_hat = in.mu_hat;
  r.confidence_interval = {ci_level, in.lower, in.upper, sigma};
  r.goodness_of_fit.chi2 = in.chi2;
  r.goodness_of_fit.df = df;
  if (n >= 2) r.goodness_of_fit.p_value = chi2_survival(in.chi2, static_cast<double>(df));
  r.goodness_of_fit.method = std::move(in.gof_method);
  r.converged = in.converged;
  r.optimizer = std::move(in.optimizer);
  ResearchDiagnostics& d = r.diagnostics;
  d.input_schema_version = std::string(kSpecSchemaVersion);
  d.n_measurements = n;
  d.n_systematics = sh.n_systematics;
  d.requested_error_on_error = true;
  d.supports_error_on_error = true;
  d.corr_regularization_deltas = sh.corr_regularization_deltas;
  d.profiled_variance_scales = state.variance_scales;
  d.theta_l2_norms = state.theta_l2_norms;
  d.perturbative_validity = std::move(records.validity);
  d.bartlett = std::move(records.bartlett);
  with_interval_sigma(d.bartlett, sigma);
  return r;
}

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state) {
  GvmFitRecords records = gvm_fit_records(prepared, state, in.chi2);
  return gvm_result(prepared, ci_level, std::move(in), state, std::move(records));
}

GvmFitRecords gvm_fit_records(const PreparedSpec& prepared, const ProfiledGvmState& state, double chi2) {
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::uint64_t>(prepared.observations.size());
  const std::uint64_t df = n == 0 ? 0 : n - 1;
  return {
      compute_perturbative_validity(sh, state.thetas),
      compute_bartlett_diagnostics(n, sh, state, build_bartlett_workspace_with_threshold(n, sh, state), df, 1.0, chi2)};
}

void with_interval_sigma(BartlettDiagnostics& bartlett, double sigma) {
  // sigma_star is the only entry that depends on the interval: sigma_scale * sigma.
  if (bartlett.sigma_scale) bartlett.sigma_star = sigma * *bartlett.sigma_scale;
}

}  // namespace tl_inference::measurement_combine
