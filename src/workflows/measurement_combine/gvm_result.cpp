#include "workflows/measurement_combine/gvm_result.hpp"

#include <cmath>
#include <cstdint>
#include <utility>

#include "workflows/measurement_combine/bartlett.hpp"
#include "workflows/measurement_combine/closed_form.hpp"
#include "workflows/measurement_combine/spec.hpp"
#include "workflows/measurement_combine/validity.hpp"

namespace tl_inference::measurement_combine {

namespace {

// The result without its validity and Bartlett records.
MeasurementCombinationResult gvm_result_without_records(const PreparedSpec& prepared, double ci_level,
                                                        GvmResultInput in, const ProfiledGvmState& state) {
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
  return r;
}

}  // namespace

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state,
                                        const tl_core::Result<BartlettWorkspace>* bartlett_workspace) {
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::uint64_t>(prepared.observations.size());
  const std::uint64_t df = n == 0 ? 0 : n - 1;
  const double chi2 = in.chi2;
  MeasurementCombinationResult r = gvm_result_without_records(prepared, ci_level, std::move(in), state);
  const double sigma = r.confidence_interval.sigma;
  ResearchDiagnostics& d = r.diagnostics;
  d.perturbative_validity = compute_perturbative_validity(sh, state.thetas);
  d.bartlett = bartlett_workspace ? compute_bartlett_diagnostics(n, sh, state, *bartlett_workspace, df, sigma, chi2)
                                  : compute_bartlett_diagnostics(n, sh, state, df, sigma, chi2);
  return r;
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

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state, GvmFitRecords records) {
  MeasurementCombinationResult r = gvm_result_without_records(prepared, ci_level, std::move(in), state);
  r.diagnostics.perturbative_validity = std::move(records.validity);
  r.diagnostics.bartlett = std::move(records.bartlett);
  with_interval_sigma(r.diagnostics.bartlett, r.confidence_interval.sigma);
  return r;
}

}  // namespace tl_inference::measurement_combine
