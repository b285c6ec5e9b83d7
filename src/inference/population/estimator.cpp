// The one entry of the FOCE family: the request's rules, Omega's start, and the method's fit
// on the request's compartment form.
#include "inference/population/estimator.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "inference/population/fit_forms.hpp"

namespace tl_inference::foce {

namespace {

using CM = CompartmentModel;

// One table serves both directions, name to model and model to name. The names are string
// literals, so the views handed out stay valid for the whole run.
constexpr std::array<std::pair<std::string_view, CM>, 6> kModels{{{"1cpt_iv", CM::Iv1},
                                                                  {"1cpt_oral", CM::Oral1},
                                                                  {"2cpt_iv", CM::Iv2},
                                                                  {"2cpt_oral", CM::Oral2},
                                                                  {"3cpt_iv", CM::Iv3},
                                                                  {"3cpt_oral", CM::Oral3}}};

// True for the two methods that accept model extensions; they are also the ones that leave the
// switch in fit() and reach the extension dispatch below it.
bool foce_family(FoceMethod m) { return m == FoceMethod::Foce || m == FoceMethod::Focei; }

}  // namespace

std::string_view model_name(CompartmentModel m) {
  for (const auto& [name, model] : kModels) {
    if (model == m) return name;
  }
  // Reached only for an enum value with no row in the table; the caller gets an empty name, not an
  // error.
  return "";
}

// The match is exact and case-sensitive, unlike that of the method names. The list in the error
// text is written out by hand, so a new row in kModels needs an edit there too.
tl_core::Result<CompartmentModel> parse_compartment_model(std::string_view name) {
  for (const auto& [n, model] : kModels) {
    if (n == name) return model;
  }
  return tl_core::validation_error("Unknown model '" + std::string(name) +
                                   "'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', "
                                   "'3cpt_oral'.");
}

// Lower-cases first, so "FOCEI" and "focei" give the same method; the error therefore quotes the
// lower-cased spelling, not the caller's.
tl_core::Result<FoceMethod> parse_foce_method(std::string_view name) {
  const std::string m = pk::ascii_lower(name);
  if (m == "fo") return FoceMethod::Fo;
  if (m == "foce") return FoceMethod::Foce;
  if (m == "focei") return FoceMethod::Focei;
  if (m == "its") return FoceMethod::Its;
  if (m == "imp") return FoceMethod::Imp;
  return tl_core::validation_error("Unknown method '" + m + "'. Supported: 'foce', 'focei', 'fo', 'its', 'imp'.");
}

// A full matrix takes precedence: when one is given, omega_init and the fixed flags are not read
// here.
tl_core::Result<OmegaMatrix> start_omega(const PopulationRequest& rq, const std::vector<bool>& fixed) {
  if (rq.omega_matrix) {
    const Matrix& rows = *rq.omega_matrix;
    // Each row must be as long as the number of rows. With two rows, the second holding three
    // entries, the message reads "row 1 has 3 entries, expected 2", since rows count from 0.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() != rows.size()) {
        return tl_core::validation_error("omega_matrix must be square: row " + std::to_string(i) + " has " +
                                         std::to_string(rows[i].size()) + " entries, expected " +
                                         std::to_string(rows.size()));
      }
    }
    return OmegaMatrix::from_covariance(rows);
  }
  std::vector<double> sds = rq.omega_init;
  // A fixed effect may be given with a zero SD, meaning no variability, but a zero variance has no
  // finite log or inverse. It is lifted to 1e-10: SDs {0.3, 0} with flags {false, true} become
  // {0.3, 1e-10}. A non-positive SD that is not fixed goes on unchanged to from_diagonal. The
  // flags may be shorter or longer than the SDs; the surplus of either is ignored.
  for (std::size_t i = 0; i < fixed.size() && i < sds.size(); ++i) {
    if (fixed[i] && sds[i] <= 0.0) sds[i] = 1e-10;
  }
  return OmegaMatrix::from_diagonal(sds);
}

// Each estimated covariate effect adds one coefficient to theta, so two effects raise the required
// length by two over the model's own count.
tl_core::Status check_theta_count(const PopulationRequest& rq) {
  const std::size_t p = n_theta_of(rq.model) + (rq.covariate_effects ? rq.covariate_effects->size() : 0);
  if (rq.theta_init.size() == p) return {};
  return tl_core::validation_error("model '" + std::string(model_name(rq.model)) + "' requires " + std::to_string(p) +
                                   " theta parameters, got " + std::to_string(rq.theta_init.size()));
}

// Rules are tested in order and the first one broken supplies the message. fit() relies on them
// having passed, because its dispatch does not test again for combinations it cannot serve.
tl_core::Status check_request(const FoceRequest& rq) {
  const std::size_t p = n_theta_of(rq.problem.model);
  const std::string name(model_name(rq.problem.model));
  TL_TRY_VOID(check_theta_count(rq.problem));
  // The SDs are counted against the model's own parameters, without the covariate coefficients,
  // which carry no random effect. A full matrix skips this test.
  if (!rq.problem.omega_matrix && rq.problem.omega_init.size() != p) {
    return tl_core::validation_error("model '" + name + "' requires " + std::to_string(p) + " omega_init values, got " +
                                     std::to_string(rq.problem.omega_init.size()));
  }
  if (rq.problem.covariates) {
    return tl_core::validation_error("static covariates are taken by SAEM only, not by the FOCE-family fits");
  }
  const bool tvc = rq.problem.time_varying_covariates.has_value(), iov = rq.problem.iov.has_value();
  const bool foce = foce_family(rq.method);
  // Tested ahead of the general count below so that this pair gets its own message.
  if (tvc && iov) {
    return tl_core::validation_error(
        "Use either time_varying_covariates or iov in one nlme_foce call (combined mode is not yet exposed).");
  }
  // The fits for these two are called without a compartment model, so any other model has to be
  // refused here.
  if ((tvc || iov) && !(rq.problem.model == CM::Oral1 && foce)) {
    return tl_core::validation_error(
        "time_varying_covariates/iov are currently supported only for model='1cpt_oral' with method='foce' or "
        "'focei'.");
  }
  if (rq.problem.transforms && !foce) {
    return tl_core::validation_error(
        "random_effect_transforms are currently supported only with method='foce' or 'focei'.");
  }
  if (rq.problem.regimens && !foce) {
    return tl_core::validation_error("regimens are supported for all models with method='foce' or 'focei'.");
  }
  // Counts the extensions that exclude one another; transforms with regimens gives 2 and is
  // refused. Without this, fit() would take the first one it finds and silently drop the other.
  const int given = (tvc ? 1 : 0) + (iov ? 1 : 0) + (rq.problem.transforms ? 1 : 0) + (rq.problem.regimens ? 1 : 0);
  if (given >= 2) {
    return tl_core::validation_error(
        "Use only one of: time_varying_covariates, iov, random_effect_transforms, regimens.");
  }
  // Covariate effects are left out of the count above, so a single other extension (given of 1) is
  // already a conflict here.
  if (rq.problem.covariate_effects) {
    if (!(rq.problem.model == CM::Oral1 && foce)) {
      return tl_core::validation_error(
          "estimated covariate effects are supported only for model='1cpt_oral' with method='foce' or 'focei'.");
    }
    if (given > 0) {
      return tl_core::validation_error("estimated covariate effects take no other model extension.");
    }
  }
  return {};
}

// Validates, builds the starting Omega, then hands over to exactly one fit. An error from any
// stage is returned to the caller as it is.
tl_core::Result<FoceFit> FoceEstimator::fit(const FoceRequest& rq) const {
  TL_TRY_VOID(check_request(rq));
  OmegaMatrix omega = TL_TRY(start_omega(rq.problem, rq.config.omega_fixed));
  // Taken before omega is moved into a fit. Some fits start from the whole matrix, others from
  // these SDs alone.
  const std::vector<double> sds = omega.sds();
  const FoceConfig& cfg = rq.config;
  const CM m = rq.problem.model;
  // The requested bioavailability counts for oral models only: a value of 0.7 is used for
  // 1cpt_oral, while 1cpt_iv runs with 1.0.
  const double f = is_oral(m) ? rq.problem.bioavailability : 1.0;
  const std::span<const double> theta(rq.problem.theta_init);
  // Wraps a bare result as a FoceFit whose second part is empty; only the Imp branch fills that
  // part. Errors pass through unchanged.
  const auto plain = [](tl_core::Result<FoceResult>&& r) -> tl_core::Result<FoceFit> {
    if (!r) return std::unexpected(std::move(r.error()));
    return FoceFit{std::move(*r), std::nullopt};
  };
  switch (rq.method) {
    case FoceMethod::Fo:
      return plain(detail::fit_fo(cfg, m, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta,
                                  std::move(omega), sds));
    case FoceMethod::Its:
      return plain(
          detail::fit_its(cfg, m, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta, sds, rq.its));
    case FoceMethod::Imp: {
      detail::ImpFit r = TL_TRY(
          detail::fit_imp(cfg, m, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta, sds, rq.imp));
      return FoceFit{std::move(r.first), std::move(r.second)};
    }
    // These two leave the switch because their fit is chosen by the extension in the request, not
    // by the method.
    case FoceMethod::Foce:
    case FoceMethod::Focei:
      break;
  }
  // check_request lets through at most one extension, so the order of these tests does not affect
  // which fit runs.
  if (rq.problem.time_varying_covariates) {
    return plain(detail::fit_time_varying(cfg, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta, sds,
                                          *rq.problem.time_varying_covariates));
  }
  if (rq.problem.iov)
    return plain(detail::fit_iov(cfg, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta, sds,
                                 *rq.problem.iov));
  if (rq.problem.transforms) {
    return plain(detail::fit_transforms(cfg, m, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta,
                                        std::move(omega), *rq.problem.transforms));
  }
  if (rq.problem.covariate_effects) {
    return plain(detail::fit_covariate_effects(cfg, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta,
                                               std::move(omega), *rq.problem.covariate_effects));
  }
  // The regimens take the place of the single doses and the bioavailability, neither of which is
  // passed on.
  if (rq.problem.regimens) {
    return plain(detail::fit_regimens(cfg, m, rq.problem.data, *rq.problem.regimens, rq.problem.error_model, theta,
                                      std::move(omega)));
  }
  // With no extension set, the plain single-dose fit runs for whichever of the six models was
  // asked for.
  return plain(detail::fit_single_dose(cfg, m, rq.problem.data, f, rq.problem.doses, rq.problem.error_model, theta,
                                       std::move(omega)));
}

}  // namespace tl_inference::foce
