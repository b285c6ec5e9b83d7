// The correlated FOCE fits of the generic driver, their FO forms and the
// iterative two-stage methods.
#include <algorithm>
#include <cmath>
#include <string>

#include "inference/population/estimator.hpp"
#include "inference/population/generic_driver.hpp"
#include "inference/population/models.hpp"

namespace tl_inference::foce {

namespace {

using CM = CompartmentModel;

tl_core::Status check_lloq(const FoceConfig& cfg) {
  if (cfg.lloq && (!std::isfinite(*cfg.lloq) || *cfg.lloq < 0.0)) {
    return tl_core::validation_error("config.lloq must be finite and >= 0");
  }
  return {};
}

// The checks of a correlated variant, then the generic driver with the doses as dose entries.
template <CM M>
tl_core::Result<FoceResult> fit_correlated(const FoceConfig& cfg, const PopulationData& data, double f,
                                           std::span<const double> doses, const pk::ErrorModel& em,
                                           std::span<const double> theta, OmegaMatrix omega) {
  constexpr std::size_t n = n_theta_of(M);
  constexpr ModelText text = text_of(M);
  if (theta.size() != n) return tl_core::validation_error(text.theta_message);
  if (omega.n() != n) return tl_core::validation_error(text.omega_message);
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(em.validate());
  TL_TRY_VOID(check_lloq(cfg));
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  const SingleDoseModel<M> model{f};
  const detail::Problem<SingleDoseModel<M>> pr(model, subjects, doses, cfg.lloq);
  return detail::fit_generic(cfg, pr, detail::Population{{theta.begin(), theta.end()}, std::move(omega), em}, n);
}

FoceConfig without_interaction(const FoceConfig& cfg) {
  FoceConfig c = cfg;
  c.interaction = false;
  return c;
}

tl_core::Result<FoceConfig> its_config(const FoceConfig& cfg, const ItsConfig& its) {
  if (std::isnan(its.omega_damping)) return tl_core::validation_error("its_omega_damping must not be NaN");
  FoceConfig c = cfg;
  c.max_outer_iter = std::max<std::size_t>(its.max_iter, 1);
  c.max_inner_iter = std::max<std::size_t>(its.max_individual_iter, 1);
  c.tol = std::isnan(its.tol) ? 1e-12 : std::max(its.tol, 1e-12);
  c.omega_damping = std::clamp(its.omega_damping, 0.0, 1.0);
  return c;
}

template <CM M>
tl_core::Result<OmegaMatrix> diagonal_omega(std::span<const double> omega_init) {
  if (omega_init.size() != n_theta_of(M)) return tl_core::validation_error(text_of(M).omega_init_message);
  return OmegaMatrix::from_diagonal(omega_init);
}

}  // namespace

tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_iv_correlated(const PopulationData& data,
                                                                  std::span<const double> doses,
                                                                  const pk::ErrorModel& em,
                                                                  std::span<const double> theta,
                                                                  OmegaMatrix omega) const {
  return fit_correlated<CM::Iv1>(config, data, 1.0, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_iv_correlated(const PopulationData& data,
                                                                  std::span<const double> doses,
                                                                  const pk::ErrorModel& em,
                                                                  std::span<const double> theta,
                                                                  OmegaMatrix omega) const {
  return fit_correlated<CM::Iv2>(config, data, 1.0, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_iv_correlated(const PopulationData& data,
                                                                  std::span<const double> doses,
                                                                  const pk::ErrorModel& em,
                                                                  std::span<const double> theta,
                                                                  OmegaMatrix omega) const {
  return fit_correlated<CM::Iv3>(config, data, 1.0, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_oral_correlated(const PopulationData& data, double f,
                                                                    std::span<const double> doses,
                                                                    const pk::ErrorModel& em,
                                                                    std::span<const double> theta,
                                                                    OmegaMatrix omega) const {
  return fit_correlated<CM::Oral2>(config, data, f, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_oral_correlated(const PopulationData& data, double f,
                                                                    std::span<const double> doses,
                                                                    const pk::ErrorModel& em,
                                                                    std::span<const double> theta,
                                                                    OmegaMatrix omega) const {
  return fit_correlated<CM::Oral3>(config, data, f, doses, em, theta, std::move(omega));
}

tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_iv_fo_correlated(const PopulationData& data,
                                                                     std::span<const double> doses,
                                                                     const pk::ErrorModel& em,
                                                                     std::span<const double> theta,
                                                                     OmegaMatrix omega) const {
  return FoceEstimator(without_interaction(config)).fit_1cpt_iv_correlated(data, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_iv_fo_correlated(const PopulationData& data,
                                                                     std::span<const double> doses,
                                                                     const pk::ErrorModel& em,
                                                                     std::span<const double> theta,
                                                                     OmegaMatrix omega) const {
  return FoceEstimator(without_interaction(config)).fit_2cpt_iv_correlated(data, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_oral_fo_correlated(const PopulationData& data, double f,
                                                                       std::span<const double> doses,
                                                                       const pk::ErrorModel& em,
                                                                       std::span<const double> theta,
                                                                       OmegaMatrix omega) const {
  return FoceEstimator(without_interaction(config))
      .fit_1cpt_oral_correlated(data, f, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_oral_fo_correlated(const PopulationData& data, double f,
                                                                       std::span<const double> doses,
                                                                       const pk::ErrorModel& em,
                                                                       std::span<const double> theta,
                                                                       OmegaMatrix omega) const {
  return FoceEstimator(without_interaction(config))
      .fit_2cpt_oral_correlated(data, f, doses, em, theta, std::move(omega));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_iv_fo(const PopulationData& data, std::span<const double> doses,
                                                          const pk::ErrorModel& em, std::span<const double> theta,
                                                          std::span<const double> omega_init) const {
  const FoceEstimator fo(without_interaction(config));
  if (omega_init.size() != 6) return tl_core::validation_error("omega_init must have 6 elements for 3-cpt IV");
  return fo.fit_3cpt_iv_correlated(data, doses, em, theta, TL_TRY(OmegaMatrix::from_diagonal(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_oral_fo(const PopulationData& data, double f,
                                                            std::span<const double> doses, const pk::ErrorModel& em,
                                                            std::span<const double> theta,
                                                            std::span<const double> omega_init) const {
  const FoceEstimator fo(without_interaction(config));
  if (omega_init.size() != 7) return tl_core::validation_error("omega_init must have 7 elements for 3-cpt oral");
  return fo.fit_3cpt_oral_correlated(data, f, doses, em, theta, TL_TRY(OmegaMatrix::from_diagonal(omega_init)));
}

tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                                           const pk::ErrorModel& em, std::span<const double> theta,
                                                           std::span<const double> omega_init,
                                                           const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_1cpt_iv_correlated(data, doses, em, theta, TL_TRY(diagonal_omega<CM::Iv1>(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                                           const pk::ErrorModel& em, std::span<const double> theta,
                                                           std::span<const double> omega_init,
                                                           const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_2cpt_iv_correlated(data, doses, em, theta, TL_TRY(diagonal_omega<CM::Iv2>(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_iv_its(const PopulationData& data, std::span<const double> doses,
                                                           const pk::ErrorModel& em, std::span<const double> theta,
                                                           std::span<const double> omega_init,
                                                           const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_3cpt_iv_correlated(data, doses, em, theta, TL_TRY(diagonal_omega<CM::Iv3>(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_1cpt_oral_its(const PopulationData& data, double f,
                                                             std::span<const double> doses, const pk::ErrorModel& em,
                                                             std::span<const double> theta,
                                                             std::span<const double> omega_init,
                                                             const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_1cpt_oral_correlated(data, f, doses, em, theta, TL_TRY(diagonal_omega<CM::Oral1>(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_2cpt_oral_its(const PopulationData& data, double f,
                                                             std::span<const double> doses, const pk::ErrorModel& em,
                                                             std::span<const double> theta,
                                                             std::span<const double> omega_init,
                                                             const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_2cpt_oral_correlated(data, f, doses, em, theta, TL_TRY(diagonal_omega<CM::Oral2>(omega_init)));
}
tl_core::Result<FoceResult> FoceEstimator::fit_3cpt_oral_its(const PopulationData& data, double f,
                                                             std::span<const double> doses, const pk::ErrorModel& em,
                                                             std::span<const double> theta,
                                                             std::span<const double> omega_init,
                                                             const ItsConfig& its) const {
  const FoceEstimator e(TL_TRY(its_config(config, its)));
  return e.fit_3cpt_oral_correlated(data, f, doses, em, theta, TL_TRY(diagonal_omega<CM::Oral3>(omega_init)));
}

}  // namespace tl_inference::foce
