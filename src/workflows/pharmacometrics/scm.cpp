/*
 * Searches for the covariate effects worth keeping by refitting the population model with one
 * effect more or one fewer per pass. After the checks and a base fit, the forward loop adds the
 * best candidate and the backward loop removes the weakest, each replacing the current fit with
 * the winning trial. The two loops share that fit and the list of selected indices, which must
 * stay in step: coefficient 3 + k of the current theta belongs to the k-th selected candidate.
 */
#include "workflows/pharmacometrics/scm.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "support/pool.hpp"
#include "workflows/pharmacometrics/chi2_1df.hpp"
#include "workflows/pharmacometrics/conc_model.hpp"

namespace tl_inference::scm {

// The result refers to the caller's candidates instead of copying their values, so it must not
// outlive them.
std::vector<CandidateRef> active_covariates(std::span<const CovariateCandidate> candidates,
                                            std::span<const std::size_t> indices) {
  std::vector<CandidateRef> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.emplace_back(candidates[i]);
  return out;
}

tl_core::Result<ScmResult> run_1cpt_oral(const ScmEstimator& settings, std::span<const CovariateCandidate> candidates) {
  // 1. Checks.
  const foce::PopulationRequest& problem = settings.request.problem;
  const foce::PopulationData& data = problem.data;
  const std::size_t n_subjects = data.n_subjects;
  if (problem.model != foce::CompartmentModel::Oral1 || problem.theta_init.size() != 3) {
    return tl_core::validation_error("theta_init must have 3 elements");
  }
  const foce::OmegaMatrix omega_init = TL_TRY(foce::start_omega(problem, settings.request.config.omega_fixed));
  if (omega_init.n() != 3) return tl_core::validation_error("omega must be 3×3");
  if (data.times.size() != data.y.size() || data.times.size() != data.subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch");
  }
  TL_TRY_VOID(vpc::check_finite_observations(data.times, data.y));
  for (std::size_t i = 0; i < data.subject_idx.size(); ++i) {
    if (data.subject_idx[i] >= n_subjects) {
      return tl_core::validation_error("subject_idx[" + std::to_string(i) +
                                       "] = " + std::to_string(data.subject_idx[i]) +
                                       " is out of range for n_subjects " + std::to_string(n_subjects));
    }
  }
  TL_TRY_VOID(vpc::check_subject_count(n_subjects));
  TL_TRY_VOID(problem.error_model.validate());
  for (const CovariateCandidate& c : candidates) {
    // A fit uses this index to pick one of three structural parameters and reads one covariate
    // value per subject, so both are checked before the first fit.
    if (c.param_index > 2) {
      return tl_core::validation_error("param_index " + std::to_string(c.param_index) + " out of range 0..2 for '" +
                                       c.name + "'");
    }
    if (c.values.size() != n_subjects) {
      return tl_core::validation_error("covariate '" + c.name + "' has " + std::to_string(c.values.size()) +
                                       " values, expected " + std::to_string(n_subjects));
    }
  }

  // 2-3. The base fit; every fit starts from the current theta and Omega.
  const auto fit = [&](std::span<const double> theta, const foce::OmegaMatrix& omega,
                       std::span<const std::size_t> members) {
    // theta must hold the three structural values followed by one coefficient per entry of
    // members, in the same order. An empty members list gives the base model.
    const std::vector<CandidateRef> active = active_covariates(candidates, members);
    return fit_cov_foce(settings, theta, omega, active);
  };
  CovFitResult current = TL_TRY(fit(problem.theta_init, omega_init, {}));
  ScmResult out;
  out.base_ofv = current.ofv;
  out.base_converged = current.converged;
  std::vector<std::size_t> selected;

  // 4. Thresholds.
  const double c_f = chi2_critical_1df(settings.forward_alpha);
  // With one degree of freedom the critical value is about 3.84 at alpha 0.05 and 6.63 at 0.01, so
  // a smaller backward alpha demands a larger rise from an effect that is to stay.
  const double c_b = chi2_critical_1df(settings.backward_alpha);

  // 5. Forward selection.
  while (true) {
    std::vector<std::size_t> trials;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (std::find(selected.begin(), selected.end(), c) == selected.end()) trials.push_back(c);
    }
    if (trials.empty()) break;
    // Trials only read selected and current, which change after the whole pass has returned. An
    // error from the pass ends the search without a partial result.
    auto fits = TL_TRY(tl_support::pool::parallel_try_map(trials.size(), [&](std::size_t a) {
      std::vector<std::size_t> members = selected;
      members.push_back(trials[a]);
      std::vector<double> theta(current.theta.begin(), current.theta.end());
      theta.push_back(initial_coefficient(candidates[trials[a]].relationship));
      return fit(theta, current.omega, members);
    }));
    std::size_t best = fits.size();
    double best_delta = 0.0;
    // The strict comparison from 0 leaves ties to the earlier candidate and passes over fits that
    // bring no drop or a NaN. With the current objective at 120 and trials at 118, 110 and 110,
    // the drops are 2, 10 and 10 and the second trial wins.
    for (std::size_t a = 0; a < fits.size(); ++a) {
      const double delta = current.ofv - fits[a].ofv;
      if (delta > best_delta) {
        best = a;
        best_delta = delta;
      }
    }
    // best still equal to fits.size() means that no trial lowered the objective.
    if (best == fits.size() || !(best_delta > c_f)) break;
    const CovariateCandidate& c = candidates[trials[best]];
    // The new coefficient is the last in theta, at 3 + selected.size(), so it has to be read
    // before selected grows and the fit is moved away.
    out.forward_trace.push_back({c.name, c.param_index, -best_delta, chi2_sf_1df(best_delta),
                                 fits[best].theta[3 + selected.size()], true, c.relationship, fits[best].converged});
    selected.push_back(trials[best]);
    current = std::move(fits[best]);
  }

  // 6. Backward elimination. A remaining power effect restarts at 0.75, a proportional or
  // exponential one at its current estimate (an exponential factor at 0.75 per unit of
  // covariate would start far from any fit).
  while (!selected.empty()) {
    auto fits = TL_TRY(tl_support::pool::parallel_try_map(selected.size(), [&](std::size_t pos) {
      std::vector<std::size_t> members;
      std::vector<double> theta(current.theta.begin(), current.theta.begin() + 3);
      // Leaves out the effect at pos and keeps the others in order: with two selected effects and
      // pos 0, the trial theta is the three structural values plus a start for the second effect,
      // whose estimate sits at current.theta[4].
      for (std::size_t j = 0; j < selected.size(); ++j) {
        if (j == pos) continue;
        members.push_back(selected[j]);
        const ScmRelationship r = candidates[selected[j]].relationship;
        theta.push_back(r == ScmRelationship::Power ? 0.75 : current.theta[3 + j]);
      }
      return fit(theta, current.omega, members);
    }));
    std::size_t best = fits.size();
    double min_rise = std::numeric_limits<double>::max();
    for (std::size_t pos = 0; pos < fits.size(); ++pos) {
      const double rise = fits[pos].ofv - current.ofv;
      if (rise < min_rise) {
        best = pos;
        min_rise = rise;
      }
    }
    // With the current objective at 110 and reduced fits at 112 and 125, the smallest rise is 2;
    // below a critical value of 6.63 that effect goes and 112 becomes the new reference.
    if (best == fits.size() || !(min_rise < c_b)) break;
    const CovariateCandidate& c = candidates[selected[best]];
    out.backward_trace.push_back(
        {c.name, c.param_index, min_rise, chi2_sf_1df(min_rise), 0.0, false, c.relationship, fits[best].converged});
    // Erasing keeps the order of the remaining indices, which is the order the winning trial used
    // for its coefficients.
    selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(best));
    current = std::move(fits[best]);
  }

  // 7-8. The relationships still in the model, each with its forward step.
  for (const std::size_t s : selected) {
    // The copied step keeps the coefficient and objective change of the pass that added the
    // effect; the final estimates are in out.theta, in the order of selected.
    for (const ScmStep& step : out.forward_trace) {
      if (step.name == candidates[s].name) {
        out.selected.push_back(step);
        break;
      }
    }
  }
  out.theta = std::move(current.theta);
  out.omega = std::move(current.omega);
  out.final_ofv = current.ofv;
  return out;
}

}  // namespace tl_inference::scm
