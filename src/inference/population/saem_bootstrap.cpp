/*
 * Validates the inputs once, groups the observations by subject, then works through the replicates
 * in batches. In each batch the calling thread fills a table of subject indices, the pool's tasks
 * each build one resampled data set and fit it through fit_model, and the converged fits are
 * appended in replicate order. After the last batch the kept fits are read one parameter at a time
 * to give an interval and a standard error each. The tasks share the grouped subjects, the index
 * table and the starting Omega read-only, so the one resampling generator is never touched from
 * the pool.
 */
#include "inference/population/saem_bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/checks.hpp"
#include "inference/population/population_data.hpp"
#include "inference/population/saem_core.hpp"
#include "support/cancel.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"

namespace tl_inference::saem {

namespace {

using CM = foce::CompartmentModel;

// Replicates whose subjects are drawn and fitted together: bounds the index tables held at
// once; the draws run on in replicate order, so the batch size changes no result.
constexpr std::size_t kBatch = 256;

// The resampled data set of one fit, owned by the task that builds it. Subjects are renumbered 0
// to n-1 by position in the draw, and doses and covariate values follow that numbering.
struct Replicate {
  std::vector<double> times, y, doses;
  std::vector<std::uint64_t> subject_idx;
  std::vector<foce::CovariateSpec> covariates;
};

// What outlives a replicate's fit: its theta and the SDs of its random effects, on the same scale
// as the omega passed in, so the two can be compared entry by entry.
struct Kept {
  std::vector<double> theta;
  std::vector<double> omega;
};

// Passes theta.size() as the number of random effects, one per theta; run_saem rejects an Omega of
// any other dimension.
template <CM M>
tl_core::Result<SaemFit> fit_single_dose(const SaemEstimator& est, const PopulationData& data,
                                         std::span<const double> doses, double f, const pk::ErrorModel& em,
                                         std::span<const double> theta, foce::OmegaMatrix omega,
                                         std::span<const foce::CovariateSpec> covariates) {
  const foce::SingleDoseModel<M> model{f};
  return est.fit_generic_cov(data, doses, em, theta, std::move(omega), theta.size(), model, covariates);
}

// Turns the runtime model into a template instance, so the choice is made once per fit and not at
// each prediction. Omega is moved only in the branch taken.
tl_core::Result<SaemFit> fit_model(CM m, const SaemEstimator& est, const PopulationData& data,
                                   std::span<const double> doses, double f, const pk::ErrorModel& em,
                                   std::span<const double> theta, foce::OmegaMatrix omega,
                                   std::span<const foce::CovariateSpec> covariates) {
  switch (m) {
    case CM::Iv1:
      return fit_single_dose<CM::Iv1>(est, data, doses, f, em, theta, std::move(omega), covariates);
    case CM::Oral1:
      return fit_single_dose<CM::Oral1>(est, data, doses, f, em, theta, std::move(omega), covariates);
    case CM::Iv2:
      return fit_single_dose<CM::Iv2>(est, data, doses, f, em, theta, std::move(omega), covariates);
    case CM::Oral2:
      return fit_single_dose<CM::Oral2>(est, data, doses, f, em, theta, std::move(omega), covariates);
    case CM::Iv3:
      return fit_single_dose<CM::Iv3>(est, data, doses, f, em, theta, std::move(omega), covariates);
    case CM::Oral3:
      break;
  }
  // Oral3 leaves the switch to arrive here, which gives the function a return on every path.
  return fit_single_dose<CM::Oral3>(est, data, doses, f, em, theta, std::move(omega), covariates);
}

// Two passes, the mean corrected by the mean residual: equal values give exactly 0.
double sample_sd(const std::vector<double>& x) {
  const auto n = static_cast<double>(x.size());
  double mean = 0.0;
  for (const double v : x) mean += v;
  mean /= n;
  double shift = 0.0;
  for (const double v : x) shift += v - mean;
  mean += shift / n;
  double ss = 0.0;
  for (const double v : x) ss += (v - mean) * (v - mean);
  // The n - 1 divisor needs at least two values, which the caller ensures. For 1, 2, 3 the mean is
  // 2, ss is 2 and the result is sqrt(2 / 2) = 1.
  return std::sqrt(ss / (n - 1.0));
}

}  // namespace

tl_core::Result<SaemBootstrapResult> bootstrap_saem(const SaemEstimator& estimator, const PopulationData& data,
                                                    double conf_level, std::span<const double> theta,
                                                    std::span<const double> omega, std::size_t n_bootstrap, bool bca,
                                                    std::uint64_t seed, CM model, double bioavailability,
                                                    const pk::ErrorModel& error_model, std::span<const double> doses,
                                                    std::span<const foce::CovariateSpec> covariates) {
  if (n_bootstrap < 2) return tl_core::validation_error("n_bootstrap must be >= 2");
  TL_TRY_VOID(tl_core::check_open_interval({}, "conf_level", conf_level, 0.0, 1.0));
  // Resampling indexes subjects, doses and covariate values by subject.
  const std::size_t n = data.n_subjects;
  TL_TRY_VOID(foce::validate_observations(data.times, data.y, data.subject_idx, n));
  TL_TRY_VOID(detail::check_dose_count(doses, n));
  if (theta.size() != foce::n_theta_of(model)) return tl_core::validation_error(foce::text_of(model).theta_message);
  // Checked up front because a mismatch would otherwise fail inside each replicate and surface
  // only as too few converged fits.
  if (omega.size() != theta.size()) {
    return tl_core::validation_error("omega must have " + std::to_string(theta.size()) +
                                     " entries (one per theta), got " + std::to_string(omega.size()));
  }
  for (std::size_t j = 0; j < covariates.size(); ++j) {
    if (covariates[j].values.size() != n) {
      return tl_core::validation_error("covariate[" + std::to_string(j) +
                                       "].values.len()=" + std::to_string(covariates[j].values.size()) +
                                       " != n_subjects=" + std::to_string(n));
    }
  }

  const auto subjects = foce::group_by_subject(data.times, data.y, data.subject_idx, n);
  // Every replicate starts from the same diagonal Omega; without one no replicate is fitted.
  const auto omega0 = foce::OmegaMatrix::from_diagonal(omega);
  tl_support::ChaCha12Rng resample(seed);
  std::vector<Kept> kept;
  std::vector<std::vector<std::size_t>> drawn;
  for (std::size_t b0 = 0; b0 < n_bootstrap; b0 += kBatch) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    // The last batch may be short: 600 replicates run as 256, 256 and 88.
    const std::size_t count = std::min(kBatch, n_bootstrap - b0);
    drawn.assign(count, std::vector<std::size_t>(n));
    for (auto& row : drawn) {
      for (auto& s : row) s = static_cast<std::size_t>(tl_support::uniform_below(resample, n));
    }
    // A replicate is a whole fit (milliseconds): one task each, so no thread ends holding a run
    // of unstarted replicates while the others wait.
    auto fits = tl_support::pool::parallel_map_each(count, [&](std::size_t i) -> std::optional<Kept> {
      if (!omega0) return std::nullopt;
      const std::vector<std::size_t>& pick = drawn[i];
      Replicate rep;
      rep.doses.resize(n);
      std::size_t n_obs = 0;
      for (const std::size_t s : pick) n_obs += subjects[s].size();
      rep.times.reserve(n_obs);
      rep.y.reserve(n_obs);
      rep.subject_idx.reserve(n_obs);
      for (std::size_t j = 0; j < n; ++j) {
        const foce::SubjectObservations& obs = subjects[pick[j]];
        rep.times.insert(rep.times.end(), obs.t.begin(), obs.t.end());
        rep.y.insert(rep.y.end(), obs.y.begin(), obs.y.end());
        // The new number j is stored, not pick[j], so a subject drawn twice counts as two separate
        // subjects. A pick of 2, 0, 2 gives subjects 0, 1, 2, the first and last with equal
        // observations but their own etas.
        rep.subject_idx.insert(rep.subject_idx.end(), obs.size(), j);
        rep.doses[j] = doses[pick[j]];
      }
      rep.covariates.assign(covariates.begin(), covariates.end());
      for (std::size_t c = 0; c < covariates.size(); ++c) {
        // Reads from the caller's covariates, not from the copy being overwritten, since pick may
        // refer back to a position already replaced.
        for (std::size_t j = 0; j < n; ++j) rep.covariates[c].values[j] = covariates[c].values[pick[j]];
      }
      SaemConfig cfg = estimator.config;
      // Counts over all batches, so seeds do not repeat from one batch to the next: with seed 42,
      // task 3 of the second batch gets 42 + 1 + 259 = 302. The bare seed is left to the
      // resampling generator.
      cfg.seed = seed + 1 + (b0 + i);
      cfg.return_theta_trace = false;
      cfg.covariance_step = false;
      const SaemEstimator est(cfg);
      const PopulationData rd{rep.times, rep.y, rep.subject_idx, n};
      auto fit = fit_model(model, est, rd, rep.doses, bioavailability, error_model, theta, *omega0, rep.covariates);
      // A failed fit drops its replicate without ending the run. run_saem reports convergence only
      // when n_iter is nonzero and the estimates are finite, so a burn-in-only configuration keeps
      // none.
      if (!fit || !fit->first.converged) return std::nullopt;
      return Kept{std::move(fit->first.theta), std::move(fit->first.omega)};
    });
    for (auto& f : fits) {
      if (f) kept.push_back(std::move(*f));
    }
  }
  // A cancel during the last batch makes its fits return errors; without this test they would pass
  // for replicates that did not converge.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();

  SaemBootstrapResult out;
  out.n_successful = kept.size();
  if (kept.size() < 2) {
    return tl_core::computation_error("only " + std::to_string(kept.size()) +
                                      " bootstrap replications converged (need >= 2)");
  }
  std::vector<double> values(kept.size());
  const auto summarise = [&](std::span<const double> hat, auto member, auto& ci, auto& se,
                             const char* name) -> tl_core::Status {
    for (std::size_t k = 0; k < hat.size(); ++k) {
      // Gathers parameter k across the replicates into the shared buffer, which the interval and
      // the standard error below both read.
      for (std::size_t r = 0; r < kept.size(); ++r) values[r] = (kept[r].*member)[k];
      bool fell_back = false;
      ci.push_back(TL_TRY(compute_ci(values, hat[k], conf_level, bca, &fell_back)));
      se.push_back(sample_sd(values));
      if (fell_back) {
        out.warnings.push_back(std::string(name) + "[" + std::to_string(k) +
                               "]: the estimate lies outside the bootstrap replicates; percentile interval used "
                               "in place of BCa");
      }
    }
    return {};
  };
  TL_TRY_VOID(summarise(theta, &Kept::theta, out.theta_ci, out.theta_se, "theta"));
  TL_TRY_VOID(summarise(omega, &Kept::omega, out.omega_ci, out.omega_se, "omega"));
  return out;
}

}  // namespace tl_inference::saem
