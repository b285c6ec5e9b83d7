// The single-dose FOCE fits (the generic driver, or the reference fit for the one-compartment
// oral model), their FO forms and the iterative two-stage method.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "core/checks.hpp"
#include "inference/population/fit_forms.hpp"
#include "inference/population/generic_driver.hpp"
#include "inference/population/models.hpp"

namespace tl_inference::foce {

namespace {

using CM = CompartmentModel;

// An absent limit passes; a present one must be finite and at least zero, so 0.0 is accepted.
tl_core::Status check_lloq(const FoceConfig& cfg) {
  if (cfg.lloq) TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "config.lloq", *cfg.lloq));
  return {};
}

// The checks of a correlated variant, then the generic driver with the doses as dose entries.
template <CM M>
tl_core::Result<FoceResult> fit_correlated(const FoceConfig& cfg, const PopulationData& data, double f,
                                           std::span<const double> doses, const pk::ErrorModel& em,
                                           std::span<const double> theta, OmegaMatrix omega) {
  constexpr std::size_t n = n_theta_of(M);
  constexpr ModelText text = text_of(M);
  // The sizes are settled first because SingleDoseModel reads theta[k] and eta[k] for k below n
  // with no bounds check.
  if (theta.size() != n) return tl_core::validation_error(text.theta_message);
  if (omega.n() != n) return tl_core::validation_error(text.omega_message);
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(em.validate());
  TL_TRY_VOID(check_lloq(cfg));
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  const SingleDoseModel<M> model{f};
  // The driver reaches the subjects through a pointer in pr, so the grouped data stays a named
  // local that lives until the fit returns.
  const detail::Problem<SingleDoseModel<M>> pr(model, subjects, doses, cfg.lloq);
  // Passing n as the number of effects gives one per typical value, a condition for the driver to
  // enter its Newton phase.
  return detail::fit_generic(cfg, pr, detail::Population{{theta.begin(), theta.end()}, std::move(omega), em}, n);
}

// Works on a copy, so the caller's configuration keeps its flag; the generic driver hands the flag
// to compute_ofv.
FoceConfig without_interaction(const FoceConfig& cfg) {
  FoceConfig c = cfg;
  c.interaction = false;
  return c;
}

tl_core::Result<FoceConfig> its_config(const FoceConfig& cfg, const ItsConfig& its) {
  // std::clamp would let a NaN through, and it would then reach the weight of every Omega update.
  if (std::isnan(its.omega_damping)) return tl_core::validation_error("its_omega_damping must not be NaN");
  FoceConfig c = cfg;
  // A limit of 0 becomes 1, so at least one pass runs and yields an objective.
  c.max_outer_iter = std::max<std::size_t>(its.max_iter, 1);
  c.max_inner_iter = std::max<std::size_t>(its.max_individual_iter, 1);
  // NaN is replaced explicitly because std::max with NaN as its first argument returns NaN, and no
  // change compares below that. rel_tol stays as in cfg and can still stop the fit.
  c.tol = std::isnan(its.tol) ? 1e-12 : std::max(its.tol, 1e-12);
  // A damping of 1.7 becomes 1.0, for example; the generic driver then ramps it, giving a weight
  // of 0.25 at k = 5.
  c.omega_damping = std::clamp(its.omega_damping, 0.0, 1.0);
  return c;
}

}  // namespace

namespace detail {

tl_core::Result<FoceResult> fit_single_dose(const FoceConfig& cfg, CM m, const PopulationData& data, double f,
                                            std::span<const double> doses, const pk::ErrorModel& em,
                                            std::span<const double> theta, OmegaMatrix omega) {
  if (m == CM::Oral1) return fit_1cpt_oral_reference(cfg, data, f, doses, em, theta, std::move(omega));
  // visit_model calls the lambda exactly once, so moving the captured omega is sound.
  return visit_model(m, [&]<CM M>(std::integral_constant<CM, M>) {
    return fit_correlated<M>(cfg, data, f, doses, em, theta, std::move(omega));
  });
}

tl_core::Result<FoceResult> fit_fo(const FoceConfig& cfg, CM m, const PopulationData& data, double f,
                                   std::span<const double> doses, const pk::ErrorModel& em,
                                   std::span<const double> theta, OmegaMatrix omega, std::span<const double> sds) {
  const FoceConfig fo = without_interaction(cfg);
  // For the three-compartment models the omega argument is replaced by a diagonal matrix built
  // from sds; the other models keep omega and ignore sds.
  if (m == CM::Iv3 || m == CM::Oral3) {
    if (sds.size() != n_theta_of(m)) return tl_core::validation_error(text_of(m).omega_init_message);
    omega = TL_TRY(OmegaMatrix::from_diagonal(sds));
  }
  return fit_single_dose(fo, m, data, f, doses, em, theta, std::move(omega));
}

tl_core::Result<FoceResult> fit_its(const FoceConfig& cfg, CM m, const PopulationData& data, double f,
                                    std::span<const double> doses, const pk::ErrorModel& em,
                                    std::span<const double> theta, std::span<const double> sds, const ItsConfig& its) {
  // Settings are checked before the length of sds, so a NaN damping is the error reported when
  // both are wrong.
  const FoceConfig c = TL_TRY(its_config(cfg, its));
  if (sds.size() != n_theta_of(m)) return tl_core::validation_error(text_of(m).omega_init_message);
  return fit_single_dose(c, m, data, f, doses, em, theta, TL_TRY(OmegaMatrix::from_diagonal(sds)));
}

}  // namespace detail

}  // namespace tl_inference::foce
