// The one SAEM entry over a population request: its rules, Omega's start and the fit of the
// request's extension on its compartment form.
#include <string>
#include <utility>

#include "inference/population/saem.hpp"

namespace tl_inference::saem {

namespace {

using CM = foce::CompartmentModel;

// An optional list counts as present only when it has entries, so an empty covariate list neither
// counts as a variant in the check nor picks a branch in fit().
bool given(const auto& list) { return list && !list->empty(); }

}  // namespace

// Holds the rules on combining options. fit() calls it before any other work, so its branches can
// rely on at most one variant being set.
tl_core::Status check_saem_request(const foce::PopulationRequest& rq) {
  if (rq.covariate_effects) {
    return tl_core::validation_error("estimated covariate effects are taken by the FOCE-family fits only, not by SAEM");
  }
  TL_TRY_VOID(foce::check_theta_count(rq));
  // iov, transforms and regimens count by presence alone, unlike the two lists. An empty
  // covariates list next to regimens gives active = 1 and passes; a filled one gives 2 and is
  // refused.
  const int active = (given(rq.covariates) ? 1 : 0) + (given(rq.time_varying_covariates) ? 1 : 0) + (rq.iov ? 1 : 0) +
                     (rq.transforms ? 1 : 0) + (rq.regimens ? 1 : 0);
  if (active >= 2) {
    return tl_core::validation_error(
        "Use only one of: covariates, time_varying_covariates, iov, random_effect_transforms, regimens.");
  }
  // fit() sends these two variants to the 1cpt oral methods without looking at the model, so any
  // other model has to stop here or it would be fitted as Oral1.
  if (rq.model != CM::Oral1 && (rq.iov || given(rq.time_varying_covariates))) {
    return tl_core::validation_error(
        "time_varying_covariates and iov are currently supported only for model='1cpt_oral' in nlme_saem.");
  }
  return {};
}

// Chooses the fit method in two steps, first the variant and then the compartment form. As the
// check lets one variant through at most, the order of the branches does not affect the choice.
// The IV methods take no f, and the regimen methods take the regimens in place of both doses and
// f.
tl_core::Result<SaemFit> SaemEstimator::fit(const foce::PopulationRequest& rq) const {
  TL_TRY_VOID(check_saem_request(rq));
  // Built (and so checked) even where the chosen fit takes the SDs.
  foce::OmegaMatrix omega = TL_TRY(foce::start_omega(rq, {}));
  const PopulationData& data = rq.data;
  const std::span<const double> doses = rq.doses, theta = rq.theta_init;
  const double f = rq.bioavailability;
  const pk::ErrorModel& em = rq.error_model;
  const CM m = rq.model;
  if (given(rq.covariates)) {
    const std::span<const foce::CovariateSpec> covs = *rq.covariates;
    // The covariate methods take SDs and build their own diagonal Omega from them, so omega is not
    // used in this branch.
    const std::span<const double> sds = rq.omega_init;
    switch (m) {
      case CM::Iv1:
        return tl_core::validation_error("covariates mode is not yet implemented for model='1cpt_iv' in nlme_saem.");
      case CM::Oral1:
        return fit_1cpt_oral_with_covariates(data, doses, f, em, theta, sds, covs);
      case CM::Iv2:
        return fit_2cpt_iv_with_covariates(data, doses, em, theta, sds, covs);
      case CM::Oral2:
        return fit_2cpt_oral_with_covariates(data, doses, f, em, theta, sds, covs);
      case CM::Iv3:
        return fit_3cpt_iv_with_covariates(data, doses, em, theta, sds, covs);
      case CM::Oral3:
        return fit_3cpt_oral_with_covariates(data, doses, f, em, theta, sds, covs);
    }
  }
  if (given(rq.time_varying_covariates)) {
    // Only the SDs of omega go on; this method and the iov one each build their matrix again from
    // them.
    return fit_1cpt_oral_with_time_varying_covariates(data, doses, f, em, theta, omega.sds(),
                                                      *rq.time_varying_covariates);
  }
  if (rq.iov) return fit_1cpt_oral_with_iov(data, doses, f, em, theta, omega.sds(), *rq.iov);
  if (rq.transforms) {
    const std::span<const foce::RandomEffectTransform> tr = *rq.transforms;
    switch (m) {
      case CM::Iv1:
        // omega is handed over by move. Each case returns at once, so no later branch can meet the
        // moved-from matrix.
        return fit_1cpt_iv_with_transforms_correlated(data, doses, em, theta, std::move(omega), tr);
      case CM::Oral1:
        return fit_1cpt_oral_with_transforms_correlated(data, doses, f, em, theta, std::move(omega), tr);
      case CM::Iv2:
        return fit_2cpt_iv_with_transforms_correlated(data, doses, em, theta, std::move(omega), tr);
      case CM::Oral2:
        return fit_2cpt_oral_with_transforms_correlated(data, doses, f, em, theta, std::move(omega), tr);
      case CM::Iv3:
        return fit_3cpt_iv_with_transforms_correlated(data, doses, em, theta, std::move(omega), tr);
      case CM::Oral3:
        return fit_3cpt_oral_with_transforms_correlated(data, doses, f, em, theta, std::move(omega), tr);
    }
  }
  if (rq.regimens) {
    const std::vector<dosing::DosingRegimen>& regs = *rq.regimens;
    switch (m) {
      case CM::Iv1:
        return fit_1cpt_iv_with_regimens_correlated(data, regs, em, theta, std::move(omega));
      case CM::Oral1:
        return fit_1cpt_oral_with_regimens_correlated(data, regs, em, theta, std::move(omega));
      case CM::Iv2:
        return fit_2cpt_iv_with_regimens_correlated(data, regs, em, theta, std::move(omega));
      case CM::Oral2:
        return fit_2cpt_oral_with_regimens_correlated(data, regs, em, theta, std::move(omega));
      case CM::Iv3:
        return fit_3cpt_iv_with_regimens_correlated(data, regs, em, theta, std::move(omega));
      case CM::Oral3:
        return fit_3cpt_oral_with_regimens_correlated(data, regs, em, theta, std::move(omega));
    }
  }
  switch (m) {
    case CM::Iv1:
      return fit_1cpt_iv_correlated(data, doses, em, theta, std::move(omega));
    case CM::Oral1:
      return fit_1cpt_oral_correlated(data, doses, f, em, theta, std::move(omega));
    case CM::Iv2:
      return fit_2cpt_iv_correlated(data, doses, em, theta, std::move(omega));
    case CM::Oral2:
      return fit_2cpt_oral_correlated(data, doses, f, em, theta, std::move(omega));
    case CM::Iv3:
      return fit_3cpt_iv_correlated(data, doses, em, theta, std::move(omega));
    // Oral3 leaves the switch for the return below it, so the function ends in a return statement
    // whatever value m holds.
    case CM::Oral3:
      break;
  }
  return fit_3cpt_oral_correlated(data, doses, f, em, theta, std::move(omega));
}

}  // namespace tl_inference::saem
