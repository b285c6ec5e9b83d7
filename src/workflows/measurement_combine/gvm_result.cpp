/*
 * Turns a finished gamma-variance fit into its result record, scaling the estimate and interval
 * back to input units and attaching the goodness of fit and diagnostics. The validity and Bartlett
 * records depend only on the fit, so they can be computed before the interval is known, in one
 * call or split into jobs. In the split form each job stores its own share, and finish() runs the
 * jobs still missing and joins the shares in order of systematic. The Bartlett record is first
 * made for an interval of half-width 1 and completed when the result is assembled.
 */
#include "workflows/measurement_combine/gvm_result.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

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
  // Back from the standardised units of the prepared input.
  in.mu_hat *= sh.unit;
  in.lower *= sh.unit;
  in.upper *= sh.unit;
  // Half the interval's width, taken after the scaling so that it is in the units of the reported
  // bounds: 1.0 to 3.0 gives 1.0.
  const double sigma = std::abs(in.upper - in.lower) / 2.0;
  MeasurementCombinationResult r;
  r.poi = sh.poi;
  r.mu_hat = in.mu_hat;
  r.confidence_interval = {ci_level, in.lower, in.upper, sigma};
  r.goodness_of_fit.chi2 = in.chi2;
  r.goodness_of_fit.df = df;
  // With fewer than two measurements there are no degrees of freedom, so the p-value is left
  // unset.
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
  // Has to follow the move of the records into the result, since it completes the entry in place.
  with_interval_sigma(d.bartlett, sigma);
  return r;
}

MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, double ci_level, GvmResultInput in,
                                        const ProfiledGvmState& state) {
  // Runs before `in` is moved into the other overload, because it still reads the chi-square from
  // it.
  GvmFitRecords records = gvm_fit_records(prepared, state, in.chi2);
  return gvm_result(prepared, ci_level, std::move(in), state, std::move(records));
}

GvmFitRecords gvm_fit_records(const PreparedSpec& prepared, const ProfiledGvmState& state, double chi2) {
  const PreparedSpecShared& sh = *prepared.shared;
  const auto n = static_cast<std::uint64_t>(prepared.observations.size());
  // The unsigned n - 1 would wrap round to a huge count at n = 0.
  const std::uint64_t df = n == 0 ? 0 : n - 1;
  // The 1.0 is the provisional half-width of the interval, replaced later by with_interval_sigma.
  return {
      compute_perturbative_validity(sh, state.thetas),
      compute_bartlett_diagnostics(n, sh, state, build_bartlett_workspace_with_threshold(n, sh, state), df, 1.0, chi2)};
}

namespace {
// Systematics whose Bartlett blocks are worth a job of their own: one costs some n^3 products.
constexpr double kRecordsJobMinWork = 262144.0;
constexpr std::size_t kRecordsJobs = 2;
}  // namespace

GvmFitRecordsJobs::GvmFitRecordsJobs(const PreparedSpec& prepared) : prepared_(prepared) {
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  const std::size_t kk = prepared.shared->systematics.size();
  // Multiplied as doubles so that a large n cannot overflow an integer. Two systematics reach the
  // threshold at n = 51 (265302), not at n = 50 (250000).
  const double work =
      static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(kk);
  if (kk >= kRecordsJobs && bartlett_uses_block_path(n, kk) && work >= kRecordsJobMinWork) {
    // The shares get their final size here, before any job runs, so concurrent jobs write to
    // separate elements of a vector that does not move.
    shares_.resize(kRecordsJobs);
  }
}

void GvmFitRecordsJobs::run(std::size_t i, const ProfiledGvmState& state, double chi2) {
  // Small inputs form a single job that makes the complete record.
  if (shares_.empty()) {
    whole_.emplace(gvm_fit_records(prepared_, state, chi2));
    return;
  }
  const PreparedSpecShared& sh = *prepared_.shared;
  const std::size_t kk = sh.systematics.size();
  // Only the first job writes the validity record, which keeps concurrent jobs off the same
  // member.
  if (i == 0) validity_.emplace(compute_perturbative_validity(sh, state.thetas));
  const auto n = static_cast<std::size_t>(prepared_.observations.size());
  // Integer division gives adjoining ranges that cover all systematics: five of them in two shares
  // are [0, 2) and [2, 5).
  const std::size_t first = kk * i / shares_.size(), last = kk * (i + 1) / shares_.size();
  // The lambda is called at once; it lets TL_TRY return a failure into the share, where finish()
  // finds it, as run() itself returns nothing.
  shares_[i].emplace([&]() -> tl_core::Result<std::optional<std::vector<BartlettSystematicTerms>>> {
    const std::optional<BartlettWorkspace> ws = TL_TRY(bartlett_block_share(n, sh, state, first, last));
    if (!ws) return std::nullopt;
    std::vector<BartlettSystematicTerms> terms;
    // The workspace covers only this share, so its blocks are indexed from the share's first
    // systematic, by j - first.
    for (std::size_t j = first; j < last; ++j) terms.push_back(bartlett_systematic_terms(sh, state, *ws, j, j - first));
    return terms;
  }());
}

GvmFitRecords GvmFitRecordsJobs::finish(const ProfiledGvmState& state, double chi2) {
  // The jobs that did not run (a fork of fewer threads), here.
  for (std::size_t i = 0; i < count(); ++i) {
    // An unset optional marks a job that has not run.
    if (shares_.empty() ? !whole_ : !shares_[i]) run(i, state, chi2);
  }
  // Moves the stored record out, so finish() is meant to be called once; the split case does the
  // same with the validity record.
  if (shares_.empty()) return std::move(*whole_);
  const PreparedSpecShared& sh = *prepared_.shared;
  const auto n = static_cast<std::uint64_t>(prepared_.observations.size());
  const std::uint64_t df = n == 0 ? 0 : n - 1;
  tl_core::Result<std::vector<BartlettSystematicTerms>> terms = std::vector<BartlettSystematicTerms>{};
  for (auto& share : shares_) {
    if (!*share) {
      // The first failure in share order replaces the terms gathered so far, and it is passed on
      // to the diagnostics in their place.
      terms = tl_core::fail(std::move(*share).error());
      break;
    }
    // One share without a factor is enough to drop the terms of the others and compute the whole
    // record by the other path.
    if (!**share) {
      // No Cholesky factor of the total covariance: the joint path, as in one piece.
      const tl_core::Result<BartlettWorkspace> ws = build_bartlett_workspace_with_threshold(n, sh, state, SIZE_MAX);
      return {std::move(*validity_), compute_bartlett_diagnostics(n, sh, state, ws, df, 1.0, chi2)};
    }
    // The three dereferences open the job's optional, its result and the optional list. Going
    // through the shares in order keeps the terms in the order of the systematics.
    for (const BartlettSystematicTerms& t : ***share) terms->push_back(t);
  }
  return {std::move(*validity_), bartlett_diagnostics_from_terms(n, sh, terms, df, 1.0, chi2)};
}

void with_interval_sigma(BartlettDiagnostics& bartlett, double sigma) {
  // sigma_star is the only entry that depends on the interval: sigma_scale * sigma.
  if (bartlett.sigma_scale) bartlett.sigma_star = sigma * *bartlett.sigma_scale;
}

}  // namespace tl_inference::measurement_combine
