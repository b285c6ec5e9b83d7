// The SAEM fit methods: per structural model and variant, the shape checks, the initial
// Omega and the prediction closure (the population models' own), then the core.
#include <string>
#include <utility>
#include <vector>

#include "inference/population/models.hpp"
#include "inference/population/saem.hpp"
#include "inference/population/saem_core.hpp"

namespace tl_inference::saem {

namespace {

using CM = foce::CompartmentModel;
using foce::n_theta_of;
using foce::text_of;

std::string num(std::size_t v) { return std::to_string(v); }

// Compares Omega's dimension with the parameter count of m and takes the error text from that
// model. The iov fit does not call it, because there the eta count is read from omega.n() instead.
tl_core::Status check_omega_dim(const foce::OmegaMatrix& omega, CM m) {
  if (omega.n() != n_theta_of(m)) return tl_core::validation_error(text_of(m).omega_message);
  return {};
}

// Has to pass before the core runs, since the closure for m expects exactly this many parameters.
tl_core::Status check_theta(std::span<const double> theta, CM m) {
  if (theta.size() != n_theta_of(m)) return tl_core::validation_error(text_of(m).theta_message);
  return {};
}

// 0, 1, ..., n - 1: the closures of the subject-keyed variants find their subject's data by
// the dose entry.
std::vector<double> subject_entries(std::size_t n) {
  // Three subjects give 0.0, 1.0, 2.0. A double holds whole numbers exactly up to 2^53, so no
  // subject number is rounded. The list takes the place of the doses in the call of the core,
  // where its values are keys and not amounts.
  std::vector<double> d(n);
  for (std::size_t s = 0; s < n; ++s) d[s] = static_cast<double>(s);
  return d;
}

// The base variant: one dose entry per subject and Omega as the caller gives it. The checks run in
// a fixed order, theta, then Omega, then the Iv1 data, and the first failure is the one reported.
// IV models share this body with f = 1.0 from their wrappers.
template <CM M>
tl_core::Result<SaemFit> correlated(const SaemEstimator& est, const PopulationData& data, std::span<const double> doses,
                                    double f, const pk::ErrorModel& em, std::span<const double> theta,
                                    foce::OmegaMatrix omega) {
  TL_TRY_VOID(check_theta(theta, M));
  TL_TRY_VOID(check_omega_dim(omega, M));
  // if constexpr leaves this block out of the other five instantiations. For Iv1 the observations,
  // doses and error model are checked here, before the core receives them.
  if constexpr (M == CM::Iv1) {
    TL_TRY_VOID(foce::validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
    TL_TRY_VOID(foce::validate_doses(doses, data.n_subjects));
    TL_TRY_VOID(em.validate());
  }
  const foce::SingleDoseModel<M> model{f};
  // The count after omega is the number of etas, here one per parameter. The empty braces at the
  // end mean no covariates.
  return est.fit_generic_cov(data, doses, em, theta, std::move(omega), n_theta_of(M), model, {});
}

// The covariate variant takes SDs, not a matrix, so its starting Omega is diagonal. The covariates
// go to the core as its last argument and not into the model, which is the same SingleDoseModel as
// in the base variant. No wrapper instantiates it for Iv1, and SaemEstimator::fit refuses that
// pair itself.
template <CM M>
tl_core::Result<SaemFit> with_covariates(const SaemEstimator& est, const PopulationData& data,
                                         std::span<const double> doses, double f, const pk::ErrorModel& em,
                                         std::span<const double> theta, std::span<const double> omega_init,
                                         std::span<const foce::CovariateSpec> covariates) {
  constexpr std::size_t n = n_theta_of(M);
  if (omega_init.size() != n) return tl_core::validation_error(text_of(M).omega_init_message);
  for (std::size_t j = 0; j < covariates.size(); ++j) {
    // Valid indices run from 0 to n - 1, so with n = 3 an index of 3 is refused. The message gives
    // the position j in the list, so that the caller can find the entry.
    if (covariates[j].param_idx >= n) {
      return tl_core::validation_error("covariate[" + num(j) + "].param_idx=" + num(covariates[j].param_idx) +
                                       " >= n_params=" + num(n));
    }
    if (covariates[j].values.size() != data.n_subjects) {
      return tl_core::validation_error("covariate[" + num(j) + "].values.len()=" + num(covariates[j].values.size()) +
                                       " != n_subjects=" + num(data.n_subjects));
    }
  }
  // from_diagonal can fail too, and TL_TRY passes its error on, so SDs it refuses are reported
  // before a theta of the wrong length.
  foce::OmegaMatrix omega = TL_TRY(foce::OmegaMatrix::from_diagonal(omega_init));
  // nlme_saem checks theta first; a direct caller's theta must fit the closure too.
  TL_TRY_VOID(check_theta(theta, M));
  const foce::SingleDoseModel<M> model{f};
  return est.fit_generic_cov(data, doses, em, theta, std::move(omega), n, model, covariates);
}

// The regimen variant gives the model all regimens and the core subject numbers instead of doses.
// The order of the vector therefore matters: regimens[s] has to belong to subject s.
template <CM M>
tl_core::Result<SaemFit> with_regimens(const SaemEstimator& est, const PopulationData& data,
                                       const std::vector<dosing::DosingRegimen>& regimens, const pk::ErrorModel& em,
                                       std::span<const double> theta, foce::OmegaMatrix omega) {
  // Entries run up to n_subjects - 1 and serve to find a regimen. With 4 regimens and 5 subjects,
  // entry 4 would lie past the end.
  if (regimens.size() != data.n_subjects) {
    return tl_core::validation_error("regimens length " + num(regimens.size()) + " != n_subjects " +
                                     num(data.n_subjects));
  }
  TL_TRY_VOID(check_omega_dim(omega, M));
  TL_TRY_VOID(check_theta(theta, M));
  const std::vector<double> entries = subject_entries(data.n_subjects);
  // The model gets a pointer and no copy, so the caller's vector must stay alive and unchanged
  // while the fit runs.
  const foce::RegimenModel<M> model{&regimens};
  return est.fit_generic_cov(data, entries, em, theta, std::move(omega), n_theta_of(M), model, {});
}

// The transform variant uses single doses as the base variant does, plus one random-effect
// transform per parameter. Both lengths are shown to be n before the loop indexes transforms[k]
// and theta[k], so the loop cannot move ahead of those checks.
template <CM M>
tl_core::Result<SaemFit> with_transforms(const SaemEstimator& est, const PopulationData& data,
                                         std::span<const double> doses, double f, const pk::ErrorModel& em,
                                         std::span<const double> theta, foce::OmegaMatrix omega,
                                         std::span<const foce::RandomEffectTransform> transforms) {
  constexpr std::size_t n = n_theta_of(M);
  if (theta.size() != n) return tl_core::validation_error("theta_init must have " + num(n) + " elements");
  TL_TRY_VOID(check_omega_dim(omega, M));
  if (transforms.size() != n) return tl_core::validation_error("transforms must have " + num(n) + " elements");
  // Each transform is checked together with the starting theta of the same index, and the first
  // one refused ends the fit with its error.
  for (std::size_t k = 0; k < n; ++k) TL_TRY_VOID(foce::validate_random_effect_transform(transforms[k], theta[k]));
  const foce::TransformModel<M> model{f, {transforms.begin(), transforms.end()}};
  return est.fit_generic_cov(data, doses, em, theta, std::move(omega), n, model, {});
}

}  // namespace

// Each macro defines one SaemEstimator method that forwards to the template above for its model.
// The name is pasted between fit_ and the suffix, so 2cpt_iv gives fit_2cpt_iv_correlated; a name
// may start with a digit only because of that prefix. The signatures must match the class
// declarations, or the definitions do not compile. Plain macros pass f = 1.0, while the _ORAL ones
// take f from the caller. Regimens need a single macro, as neither form takes f there.
#define TL_SAEM_CORRELATED(name, M)                                                        \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_correlated(                         \
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& em, \
      std::span<const double> theta, foce::OmegaMatrix omega) const {                      \
    return correlated<M>(*this, data, doses, 1.0, em, theta, std::move(omega));            \
  }
#define TL_SAEM_CORRELATED_ORAL(name, M)                                                             \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_correlated(                                   \
      const PopulationData& data, std::span<const double> doses, double f, const pk::ErrorModel& em, \
      std::span<const double> theta, foce::OmegaMatrix omega) const {                                \
    return correlated<M>(*this, data, doses, f, em, theta, std::move(omega));                        \
  }
// A further compartment model needs a line in these lists and a case in the switches of
// SaemEstimator::fit. The name and M on a line must agree: nothing else ties them, and a wrong M
// would compile and fit a different model.
TL_SAEM_CORRELATED(1cpt_iv, CM::Iv1)
TL_SAEM_CORRELATED_ORAL(1cpt_oral, CM::Oral1)
TL_SAEM_CORRELATED(2cpt_iv, CM::Iv2)
TL_SAEM_CORRELATED_ORAL(2cpt_oral, CM::Oral2)
TL_SAEM_CORRELATED(3cpt_iv, CM::Iv3)
TL_SAEM_CORRELATED_ORAL(3cpt_oral, CM::Oral3)

#define TL_SAEM_COVARIATES(name, M)                                                        \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_with_covariates(                    \
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& em, \
      std::span<const double> theta, std::span<const double> omega_init,                   \
      std::span<const foce::CovariateSpec> covariates) const {                             \
    return with_covariates<M>(*this, data, doses, 1.0, em, theta, omega_init, covariates); \
  }
#define TL_SAEM_COVARIATES_ORAL(name, M)                                                             \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_with_covariates(                              \
      const PopulationData& data, std::span<const double> doses, double f, const pk::ErrorModel& em, \
      std::span<const double> theta, std::span<const double> omega_init,                             \
      std::span<const foce::CovariateSpec> covariates) const {                                       \
    return with_covariates<M>(*this, data, doses, f, em, theta, omega_init, covariates);             \
  }
TL_SAEM_COVARIATES_ORAL(1cpt_oral, CM::Oral1)
TL_SAEM_COVARIATES(2cpt_iv, CM::Iv2)
TL_SAEM_COVARIATES_ORAL(2cpt_oral, CM::Oral2)
TL_SAEM_COVARIATES(3cpt_iv, CM::Iv3)
TL_SAEM_COVARIATES_ORAL(3cpt_oral, CM::Oral3)

#define TL_SAEM_REGIMENS(name, M)                                                                               \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_with_regimens_correlated(                                \
      const PopulationData& data, const std::vector<dosing::DosingRegimen>& regimens, const pk::ErrorModel& em, \
      std::span<const double> theta, foce::OmegaMatrix omega) const {                                           \
    return with_regimens<M>(*this, data, regimens, em, theta, std::move(omega));                                \
  }
TL_SAEM_REGIMENS(1cpt_iv, CM::Iv1)
TL_SAEM_REGIMENS(1cpt_oral, CM::Oral1)
TL_SAEM_REGIMENS(2cpt_iv, CM::Iv2)
TL_SAEM_REGIMENS(2cpt_oral, CM::Oral2)
TL_SAEM_REGIMENS(3cpt_iv, CM::Iv3)
TL_SAEM_REGIMENS(3cpt_oral, CM::Oral3)

#define TL_SAEM_TRANSFORMS(name, M)                                                                                    \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_with_transforms_correlated(                                     \
      const PopulationData& data, std::span<const double> doses, const pk::ErrorModel& em,                             \
      std::span<const double> theta, foce::OmegaMatrix omega, std::span<const foce::RandomEffectTransform> transforms) \
      const {                                                                                                          \
    return with_transforms<M>(*this, data, doses, 1.0, em, theta, std::move(omega), transforms);                       \
  }
#define TL_SAEM_TRANSFORMS_ORAL(name, M)                                                                               \
  tl_core::Result<SaemFit> SaemEstimator::fit_##name##_with_transforms_correlated(                                     \
      const PopulationData& data, std::span<const double> doses, double f, const pk::ErrorModel& em,                   \
      std::span<const double> theta, foce::OmegaMatrix omega, std::span<const foce::RandomEffectTransform> transforms) \
      const {                                                                                                          \
    return with_transforms<M>(*this, data, doses, f, em, theta, std::move(omega), transforms);                         \
  }
TL_SAEM_TRANSFORMS(1cpt_iv, CM::Iv1)
TL_SAEM_TRANSFORMS_ORAL(1cpt_oral, CM::Oral1)
TL_SAEM_TRANSFORMS(2cpt_iv, CM::Iv2)
TL_SAEM_TRANSFORMS_ORAL(2cpt_oral, CM::Oral2)
TL_SAEM_TRANSFORMS(3cpt_iv, CM::Iv3)
TL_SAEM_TRANSFORMS_ORAL(3cpt_oral, CM::Oral3)

#undef TL_SAEM_CORRELATED
#undef TL_SAEM_CORRELATED_ORAL
#undef TL_SAEM_COVARIATES
#undef TL_SAEM_COVARIATES_ORAL
#undef TL_SAEM_REGIMENS
#undef TL_SAEM_TRANSFORMS
#undef TL_SAEM_TRANSFORMS_ORAL

tl_core::Result<SaemFit> SaemEstimator::fit_1cpt_oral_with_iov(const PopulationData& data,
                                                               std::span<const double> doses, double f,
                                                               const pk::ErrorModel& em, std::span<const double> theta,
                                                               std::span<const double> omega_init,
                                                               const foce::IovSpec& iov) const {
  // Three SDs are expected, one for each Oral1 parameter; whatever the occasions add to Omega is
  // worked out by build_iov_omega from iov.
  if (omega_init.size() != 3) return tl_core::validation_error("omega_init must have 3 elements");
  // The spec is checked against the subject count first, because build_iov_omega and the model
  // both use it afterwards.
  TL_TRY_VOID(foce::validate_iov_spec(iov, data.n_subjects));
  foce::OmegaMatrix omega = TL_TRY(foce::build_iov_omega(omega_init, iov));
  TL_TRY_VOID(check_theta(theta, CM::Oral1));
  // The closure reads the real dose of its subject.
  TL_TRY_VOID(detail::check_dose_count(doses, data.n_subjects));
  // The real doses travel with the model, and the core gets subject numbers in their place. For
  // doses 100 and 250 the entries are 0 and 1, and subject 1 finds its 250 at dose_list[1].
  const std::vector<double> dose_list(doses.begin(), doses.end());
  const std::vector<double> entries = subject_entries(data.n_subjects);
  // The model holds the addresses of dose_list and iov. dose_list is a local, so the fit has to
  // finish inside this method, as it does in the return statement.
  const foce::IovModel model{f, &dose_list, &iov, iov.n_occasions()};
  // Read into a local before the call, because omega is moved from in the argument list and C++
  // does not fix the order in which arguments are evaluated. Written there, omega.n() could see a
  // matrix already emptied.
  const std::size_t n_eta = omega.n();
  return fit_generic_cov(data, entries, em, theta, std::move(omega), n_eta, model, {});
}

tl_core::Result<SaemFit> SaemEstimator::fit_1cpt_oral_with_time_varying_covariates(
    const PopulationData& data, std::span<const double> doses, double f, const pk::ErrorModel& em,
    std::span<const double> theta, std::span<const double> omega_init,
    std::span<const foce::TimeVaryingCovariateSpec> covariates) const {
  // This method is built like the iov fit, with subject numbers for the core and the real doses in
  // the model. Unlike the covariates of with_covariates, the time-varying ones go into the model,
  // and the core's own covariate list stays empty.
  if (omega_init.size() != 3) return tl_core::validation_error("omega_init must have 3 elements");
  TL_TRY_VOID(foce::validate_time_varying_covariates(covariates, data.n_subjects));
  foce::OmegaMatrix omega = TL_TRY(foce::OmegaMatrix::from_diagonal(omega_init));
  TL_TRY_VOID(check_theta(theta, CM::Oral1));
  // dose_list is looked up by subject, so the dose count has to fit n_subjects before the model is
  // built.
  TL_TRY_VOID(detail::check_dose_count(doses, data.n_subjects));
  const std::vector<double> dose_list(doses.begin(), doses.end());
  // The model takes a pointer to a vector, which a span cannot supply, so the specs are copied
  // into a local that outlives the call of the core.
  const std::vector<foce::TimeVaryingCovariateSpec> specs(covariates.begin(), covariates.end());
  const std::vector<double> entries = subject_entries(data.n_subjects);
  const foce::TimeVaryingModel model{f, &dose_list, &specs};
  // The literal 3 is the eta count and agrees with Omega, whose diagonal came from exactly three
  // SDs.
  return fit_generic_cov(data, entries, em, theta, std::move(omega), 3, model, {});
}

}  // namespace tl_inference::saem
