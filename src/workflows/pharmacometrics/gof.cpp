/*
 * Validates all inputs up front, then predicts each observation twice, with and without the
 * subject's random effects, and scales both residuals. The loop indexes doses and etas directly,
 * so the checks must stay ahead of it.
 */
#include "workflows/pharmacometrics/gof.hpp"

#include <string>

namespace tl_inference::vpc {

tl_core::Result<std::vector<GofRecord>> gof_pk(PkModelKind kind, std::span<const double> times,
                                               std::span<const double> y, std::span<const std::uint64_t> subject_idx,
                                               std::span<const double> doses, double f, std::span<const double> theta,
                                               std::span<const std::vector<double>> etas, const pk::ErrorModel& em) {
  TL_TRY_VOID(check_theta(kind, theta));
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch");
  }
  if (doses.size() != etas.size()) {
    return tl_core::validation_error("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                     std::to_string(etas.size()));
  }
  TL_TRY_VOID(check_subject_range(subject_idx, etas.size()));
  TL_TRY_VOID(check_finite_observations(times, y));
  const std::size_t n = theta.size();
  for (std::size_t s = 0; s < etas.size(); ++s) {
    // Longer eta vectors pass and their extra entries go unread; a shorter one would be read past
    // its end.
    if (etas[s].size() < n) {
      return tl_core::validation_error("eta[" + std::to_string(s) + "] has " + std::to_string(etas[s].size()) +
                                       " values, expected " + std::to_string(n));
    }
  }
  // Zero effects make exp(eta) = 1, so pred uses theta unchanged; kMaxTheta entries suffice for
  // every kind.
  const std::array<double, kMaxTheta> zero{};
  std::vector<GofRecord> out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::uint64_t s = subject_idx[i];
    const double t = times[i];
    const double pred = conc_model(kind, theta, zero, doses[s], f, t);
    const double ipred = conc_model(kind, theta, etas[s], doses[s], f, t);
    const double dv = y[i];
    // Each residual is divided by the SD at its own prediction. Under an additive error with a =
    // 2, dv = 10, ipred = 8 and pred = 6 give 1 and 2.
    out.push_back({s, t, dv, pred, ipred, (dv - ipred) / residual_sd(em, ipred), (dv - pred) / residual_sd(em, pred)});
  }
  return out;
}

}  // namespace tl_inference::vpc
