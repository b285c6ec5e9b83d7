// The variants of the generic driver with per-subject regimens, random-effect transforms,
// occasion effects, time-varying covariates and estimated covariate effects. Each checks its
// inputs before any work (data lengths and subject indices included), builds its closure and
// runs the generic driver.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "inference/population/fit_forms.hpp"
#include "inference/population/generic_driver.hpp"
#include "inference/population/models.hpp"

namespace tl_inference::foce {

namespace {

using CM = CompartmentModel;

// Runs the checks shared by the variants below: observations first, then the error model, then the
// quantification limit. The first failure is returned and the later checks do not run, so this
// order decides which message a request with several errors gets.
tl_core::Status check_common(const FoceConfig& cfg, const PopulationData& data, const pk::ErrorModel& em) {
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(em.validate());
  // The limit is optional. An absent one skips the check, and zero is accepted.
  if (cfg.lloq) TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "config.lloq", *cfg.lloq));
  return {};
}

// 0, 1, ..., n - 1: the subject index travels to the closure as its dose entry.
std::vector<double> subject_entries(std::size_t n) {
  std::vector<double> d(n);
  // A subject index is a small integer, which a double holds exactly, so turning the entry back
  // into an index loses nothing.
  for (std::size_t s = 0; s < n; ++s) d[s] = static_cast<double>(s);
  return d;
}

// Groups the observations by subject, builds the problem and hands it to the generic driver. The
// problem refers to the local subjects rather than owning them, which holds because the fit is
// finished before this function returns. n_eta is passed apart from theta because the two sizes
// differ in some variants. n_positive counts the leading theta values that are treated as
// positive; its default, the largest size_t, sets no limit.
template <class Model>
tl_core::Result<FoceResult> run(const FoceConfig& cfg, const PopulationData& data, const Model& model,
                                std::span<const double> entries, std::span<const double> theta, OmegaMatrix omega,
                                const pk::ErrorModel& em, std::size_t n_eta,
                                std::size_t n_positive = std::numeric_limits<std::size_t>::max()) {
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  detail::Problem<Model> pr(model, subjects, entries, cfg.lloq);
  pr.n_positive = n_positive;
  return detail::fit_generic(cfg, pr, detail::Population{{theta.begin(), theta.end()}, std::move(omega), em}, n_eta);
}

// Fits with one dosing regimen per subject in place of a single dose. The entries given to the
// driver are therefore subject indices, not amounts, and the regimen count must equal n_subjects
// so that each index has its regimen.
template <CM M>
tl_core::Result<FoceResult> regimen_fit(const FoceConfig& cfg, const PopulationData& data,
                                        const std::vector<dosing::DosingRegimen>& regimens, const pk::ErrorModel& em,
                                        std::span<const double> theta, OmegaMatrix omega) {
  constexpr std::size_t n = n_theta_of(M);
  if (regimens.size() != data.n_subjects) {
    return tl_core::validation_error("regimens length " + std::to_string(regimens.size()) + " != n_subjects " +
                                     std::to_string(data.n_subjects));
  }
  // Theta and Omega both have n entries here, one random effect per structural parameter, which is
  // why n also serves as n_eta in the call to run.
  if (theta.size() != n) return tl_core::validation_error(text_of(M).theta_message);
  if (omega.n() != n) return tl_core::validation_error(text_of(M).omega_message);
  TL_TRY_VOID(check_common(cfg, data, em));
  const std::vector<double> entries = subject_entries(data.n_subjects);
  // The model keeps a pointer to the caller's vector, so the regimens must stay alive and
  // unchanged until run returns.
  const RegimenModel<M> model{&regimens};
  return run(cfg, data, model, entries, theta, std::move(omega), em, n);
}

// The lengths in these texts are literals, while transform_fit tests against n_theta_of(M). A
// change to a model's parameter count has to be made in both places.
const char* transform_message(CM m) {
  switch (m) {
    case CM::Iv1:
      return "1-cpt IV transforms require theta/omega/transforms length 2";
    case CM::Iv2:
      return "2-cpt IV transforms require theta/omega/transforms length 4";
    case CM::Iv3:
      return "3-cpt IV transforms require theta/omega/transforms length 6";
    case CM::Oral2:
      return "2-cpt oral transforms require theta/omega/transforms length 5";
    case CM::Oral3:
      return "3-cpt oral transforms require theta/omega/transforms length 7";
    // No combined text exists for this form: transform_fit reports its theta, omega and transforms
    // lengths one by one and does not call this function for it.
    case CM::Oral1:
      break;
  }
  return "";
}

// Fits with one random-effect transform per structural parameter. The length checks come first
// because the loop after them indexes transforms and theta together up to n.
template <CM M>
tl_core::Result<FoceResult> transform_fit(const FoceConfig& cfg, const PopulationData& data, double f,
                                          std::span<const double> doses, const pk::ErrorModel& em,
                                          std::span<const double> theta, OmegaMatrix omega,
                                          std::span<const RandomEffectTransform> transforms) {
  constexpr std::size_t n = n_theta_of(M);
  if constexpr (M == CM::Oral1) {
    if (theta.size() != 3) return tl_core::validation_error("theta_init must have 3 elements");
    if (omega.n() != 3) return tl_core::validation_error("omega must be 3×3");
    if (transforms.size() != 3) return tl_core::validation_error("transforms must have 3 elements");
  } else {
    if (transforms.size() != n || theta.size() != n || omega.n() != n) {
      return tl_core::validation_error(transform_message(M));
    }
  }
  // Each transform is checked against the starting value of its own parameter, and the first pair
  // that fails ends the fit.
  for (std::size_t k = 0; k < n; ++k) TL_TRY_VOID(validate_random_effect_transform(transforms[k], theta[k]));
  // Observations and doses are checked ahead of check_common, so a bad dose is reported before a
  // bad error model or limit. check_common then repeats the observation check on the same data.
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(check_common(cfg, data, em));
  const TransformModel<M> model{f, {transforms.begin(), transforms.end()}};
  // The doses themselves are the entries here, since each subject has a single dose and the model
  // needs no index to look it up.
  return run(cfg, data, model, doses, theta, std::move(omega), em, n);
}

}  // namespace

namespace detail {

tl_core::Result<FoceResult> fit_regimens(const FoceConfig& cfg, CM m, const PopulationData& data,
                                         const std::vector<dosing::DosingRegimen>& regimens, const pk::ErrorModel& em,
                                         std::span<const double> theta, OmegaMatrix omega) {
  // visit_model turns the runtime form into the template argument M. The closure moves omega out
  // of the parameter, so it may run only once per call.
  return visit_model(m, [&]<CM M>(std::integral_constant<CM, M>) {
    return regimen_fit<M>(cfg, data, regimens, em, theta, std::move(omega));
  });
}

tl_core::Result<FoceResult> fit_transforms(const FoceConfig& cfg, CM m, const PopulationData& data, double f,
                                           std::span<const double> doses, const pk::ErrorModel& em,
                                           std::span<const double> theta, OmegaMatrix omega,
                                           std::span<const RandomEffectTransform> transforms) {
  return visit_model(m, [&]<CM M>(std::integral_constant<CM, M>) {
    return transform_fit<M>(cfg, data, f, doses, em, theta, std::move(omega), transforms);
  });
}

// Fits occasion effects on the three-parameter oral model. The occasion specification is validated
// before build_iov_omega uses it to build the complete Omega from the three starting standard
// deviations.
tl_core::Result<FoceResult> fit_iov(const FoceConfig& config, const PopulationData& data, double f,
                                    std::span<const double> doses, const pk::ErrorModel& em,
                                    std::span<const double> theta, std::span<const double> omega_init,
                                    const IovSpec& iov) {
  if (theta.size() != 3) return tl_core::validation_error("theta_init must have 3 elements");
  if (omega_init.size() != 3) return tl_core::validation_error("omega_init must have 3 elements");
  TL_TRY_VOID(validate_iov_spec(iov, data.n_subjects));
  OmegaMatrix omega = TL_TRY(build_iov_omega(omega_init, iov));
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(check_common(config, data, em));
  // The entry slot carries the subject index, so the doses reach the model by pointer instead.
  // That pointer needs a vector, hence the copy of the span; both locals outlive the fit.
  const std::vector<double> dose_list(doses.begin(), doses.end());
  const std::vector<double> entries = subject_entries(data.n_subjects);
  const IovModel model{f, &dose_list, &iov, iov.n_occasions()};
  // The size is read before the call to run. Inside the argument list, where evaluation order is
  // not fixed, omega.n() could be read after omega had been moved from.
  const std::size_t n_eta = omega.n();
  return run(config, data, model, entries, theta, std::move(omega), em, n_eta);
}

// Fits with covariates that change over time. They are given data, not estimated parameters, so
// theta, Omega and the random effects keep size 3 however many covariates are passed.
tl_core::Result<FoceResult> fit_time_varying(const FoceConfig& config, const PopulationData& data, double f,
                                             std::span<const double> doses, const pk::ErrorModel& em,
                                             std::span<const double> theta, std::span<const double> omega_init,
                                             std::span<const TimeVaryingCovariateSpec> covariates) {
  if (theta.size() != 3) return tl_core::validation_error("theta_init must have 3 elements");
  if (omega_init.size() != 3) return tl_core::validation_error("omega_init must have 3 elements");
  TL_TRY_VOID(validate_time_varying_covariates(covariates, data.n_subjects));
  OmegaMatrix omega = TL_TRY(OmegaMatrix::from_diagonal(omega_init));
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(check_common(config, data, em));
  const std::vector<double> dose_list(doses.begin(), doses.end());
  // The model points at these local copies of the doses and specifications, so they have to be
  // declared before it and live until run returns.
  const std::vector<TimeVaryingCovariateSpec> specs(covariates.begin(), covariates.end());
  const std::vector<double> entries = subject_entries(data.n_subjects);
  const TimeVaryingModel model{f, &dose_list, &specs};
  return run(config, data, model, entries, theta, std::move(omega), em, 3);
}

// Estimates one coefficient per covariate effect along with the three structural parameters. The
// coefficients follow the structural values in theta and have no random effect: with two effects
// theta has 5 elements, theta[3] and theta[4] being the coefficients, while Omega stays 3×3.
tl_core::Result<FoceResult> fit_covariate_effects(const FoceConfig& config, const PopulationData& data, double f,
                                                  std::span<const double> doses, const pk::ErrorModel& em,
                                                  std::span<const double> theta, OmegaMatrix omega,
                                                  std::span<const EstimatedCovariate> effects) {
  if (theta.size() != 3 + effects.size()) {
    return tl_core::validation_error("theta must have " + std::to_string(3 + effects.size()) + " elements");
  }
  if (omega.n() != 3) return tl_core::validation_error("omega must be 3×3");
  // The structural parameters must start strictly positive. The size check above guarantees that
  // these three and the coefficients after them can be indexed.
  for (std::size_t k = 0; k < 3; ++k) {
    TL_TRY_VOID(tl_core::check_positive_finite({}, "theta[" + std::to_string(k) + "]", theta[k]));
  }
  for (std::size_t k = 0; k < effects.size(); ++k) {
    const EstimatedCovariate& e = effects[k];
    // A coefficient only has to be finite: zero means a start without effect and a negative value
    // is as valid as a positive one.
    TL_TRY_VOID(
        tl_core::check_finite({}, "theta[" + std::to_string(3 + k) + "]", theta[3 + k], tl_core::FiniteText::MustBe));
    if (e.param_idx > 2 || e.values.size() != data.n_subjects || !std::isfinite(e.reference)) {
      return tl_core::validation_error("covariate effect " + std::to_string(k) +
                                       " must act on parameter 0, 1 or 2 with one value per subject and a "
                                       "finite reference");
    }
  }
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(check_common(config, data, em));
  const std::vector<double> dose_list(doses.begin(), doses.end());
  const std::vector<EstimatedCovariate> specs(effects.begin(), effects.end());
  const std::vector<double> entries = subject_entries(data.n_subjects);
  const CovariateModel model{f, &dose_list, &specs};
  // The first 3 is the number of random effects, the second the number of positive theta values.
  // Without the second, the coefficients from theta[3] on would be treated as positive parameters
  // too and could not take either sign.
  return run(config, data, model, entries, theta, std::move(omega), em, 3, 3);
}

}  // namespace detail

}  // namespace tl_inference::foce
