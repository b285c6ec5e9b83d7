/*
 * Scores each observation by its rank among values simulated at its own time and dose. After the
 * input checks, the Cholesky factor of omega is copied to a flat array, simulated values at or
 * below each observation are counted, and the counts become percentiles and normal scores.
 * Counting runs through a helper that hands out numbers drawn beforehand, or through a plain loop
 * when that helper returns false; one generator seeded from the config serves both routes.
 */
#include "workflows/pharmacometrics/npde.hpp"

#include <array>
#include <string>

#include "support/cancel.hpp"
#include "support/drawn_in_order.hpp"
#include "support/rng.hpp"
#include "support/special.hpp"

namespace tl_inference::npde {

tl_core::Result<NpdeResult> npde_pk(vpc::PkModelKind kind, std::span<const double> times, std::span<const double> y,
                                    std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                    std::span<const double> doses, double f, std::span<const double> theta,
                                    const foce::OmegaMatrix& omega, const pk::ErrorModel& em,
                                    const NpdeConfig& config) {
  if (config.n_sim < 10) return tl_core::validation_error("n_sim must be >= 10");
  // What finishes within about a day: a simulated value costs about 0.16 us.
  constexpr std::uint64_t kMaxSimulatedValues = 500'000'000'000;
  // With no observations the product below is 0, so n_sim needs a limit of its own.
  if (config.n_sim > kMaxSimulatedValues) {
    return tl_core::validation_error("n_sim must be at most " + std::to_string(kMaxSimulatedValues) + ", got " +
                                     std::to_string(config.n_sim));
  }
  // The product is taken in 128 bits because a 64-bit one could wrap and slip under the limit.
  if (static_cast<unsigned __int128>(config.n_sim) * times.size() > kMaxSimulatedValues) {
    return tl_core::validation_error("n_sim × observations must be at most " + std::to_string(kMaxSimulatedValues) +
                                     ", got " + std::to_string(config.n_sim) + " × " + std::to_string(times.size()));
  }
  TL_TRY_VOID(vpc::check_theta(kind, theta));
  const std::size_t d = theta.size();
  if (omega.n() != d) {
    return tl_core::validation_error("omega must be " + std::to_string(d) + "×" + std::to_string(d));
  }
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch");
  }
  if (doses.size() != n_subjects) {
    return tl_core::validation_error("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                     std::to_string(n_subjects));
  }
  // The simulation loop reads doses[s] without a check, so each index has to lie below n_subjects,
  // which equals doses.size() by now.
  TL_TRY_VOID(vpc::check_subject_range(subject_idx, n_subjects));
  TL_TRY_VOID(vpc::check_finite_observations(times, y));

  const foce::Matrix& chol = omega.chol();
  // The factor as a dense lower triangle, so that the inner loop reads one array.
  std::array<double, vpc::kMaxTheta * vpc::kMaxTheta> l{};
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t j = 0; j <= i; ++j) l[i * vpc::kMaxTheta + j] = chol[i][j];
  }
  tl_support::ChaCha12Rng rng(config.seed);
  // How many of observation i's simulated values fall at or below it; `next` yields the
  // observation's random numbers in stream order (per simulation d effects, then a residual).
  const auto count_below = [&](std::size_t i, auto&& next) {
    const std::uint64_t s = subject_idx[i];
    const double t = times[i];
    std::array<double, vpc::kMaxTheta> z{}, eta{};
    std::size_t count = 0;
    for (std::size_t r = 0; r < config.n_sim; ++r) {
      if (tl_support::cancel::requested()) break;
      for (std::size_t k = 0; k < d; ++k) z[k] = next();
      // eta = L z turns independent normals into effects with covariance omega: rows (0.3, 0) and
      // (0.1, 0.2) with z = (1, -1) give eta = (0.3, -0.1).
      for (std::size_t a = 0; a < d; ++a) {
        double acc = 0.0;
        for (std::size_t b = 0; b <= a; ++b) acc += l[a * vpc::kMaxTheta + b] * z[b];
        eta[a] = acc;
      }
      const double c = vpc::conc_model(kind, theta, eta, doses[s], f, t);
      const double sd = vpc::residual_sd(em, c);
      const double ys = c + sd * next();
      // A tie counts as below; a NaN simulated value compares false and is not counted.
      if (ys <= y[i]) ++count;
    }
    return count;
  };
  std::vector<std::size_t> counts(times.size());
  // One simulation takes d + 1 numbers, so n_sim 1000 with three effects needs 4000 per
  // observation. For 0 the helper has to return false, since count_below would otherwise read from
  // an empty buffer.
  const std::size_t per_obs = config.n_sim <= tl_support::kDrawnInOrderBuffer ? config.n_sim * (d + 1) : 0;
  const bool pooled = tl_support::for_each_drawn_in_order(
      times.size(), per_obs,
      [&](double* z) {
        for (std::size_t k = 0; k < per_obs; ++k) z[k] = rng.standard_normal();
      },
      [&](std::size_t i, const double* z) { counts[i] = count_below(i, [&z] { return *z++; }); });
  if (!pooled) {
    for (std::size_t i = 0; i < times.size(); ++i) counts[i] = count_below(i, [&rng] { return rng.standard_normal(); });
  }
  // Cancellation leaves the counts incomplete, so they are dropped here before being scored.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();

  NpdeResult out;
  out.records.reserve(times.size());
  const double denom = static_cast<double>(config.n_sim) + 1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The half count and the extra one in the denominator keep the percentile off 0 and 1, where
    // the normal quantile is infinite: with n_sim 1000, count 0 gives 0.5/1001, about 0.0005, and
    // count 1000 about 0.9995.
    double pd = (static_cast<double>(counts[i]) + 0.5) / denom;
    if (pd < 1e-12) pd = 1e-12;
    if (pd > 0.999999999999) pd = 0.999999999999;
    const double score = tl_support::special::normal_quantile(pd);
    out.records.push_back({subject_idx[i], times[i], y[i], pd, score});
    sum += score;
  }
  const std::size_t n = out.records.size();
  if (n > 0) out.mean = sum / static_cast<double>(n);
  if (n > 1) {
    double ss = 0.0;
    for (const NpdeRecord& r : out.records) ss += (r.npde - out.mean) * (r.npde - out.mean);
    out.variance = ss / static_cast<double>(n - 1);
  }
  return out;
}

}  // namespace tl_inference::npde
