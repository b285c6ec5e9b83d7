/*
 * Turns test statistics into tail probabilities and CLs values; both the observed tails and the
 * expected band go through normal_sf and then cls_ratio, so they share one set of edge-case rules.
 */
#include "inference/frequentist/asymptotics.hpp"

#include <cmath>

#include "support/special.hpp"

namespace tl_inference::asymptotics {

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
}

double normal_sf(double x) {
  const double z = x / kSqrt2;
  if (std::isnan(z)) return z;
  if (z == INFINITY) return 0.0;
  if (z == -INFINITY) return 1.0;
  return 0.5 * tl_support::special::erfc(z);
}

double cls_ratio(double clsb, double clb) {
  if (!std::isfinite(clsb) || !std::isfinite(clb)) return 0.0;
  if (clb <= 1e-300) return clsb <= 1e-300 ? 0.0 : 1.0;
  const double r = clsb / clb;
  if (r < 0.0) return 0.0;
  if (r > 1.0) return 1.0;
  return r;
}

// The relative term takes over once |nll_hat| exceeds 1e4.
double q_noise_floor(double nll_hat) { return std::fmax(kQNoiseAbs, kQNoiseRel * std::abs(nll_hat)); }

double one_sided_q(double nll_mu, double nll_hat, double mu_hat, double mu_test) {
  if (mu_hat >= mu_test) return 0.0;
  const double q = 2.0 * (nll_mu - nll_hat);
  return q > q_noise_floor(nll_hat) ? q : 0.0;
}

QtildeTails qtilde_tails(double q, double q_a) {
  const double s_a = std::sqrt(q_a);
  const double s = std::sqrt(q);
  QtildeTails t;
  // Both branches give 0 at s = s_a; q = 9 with q_a = 4 takes the second, 5 / 4 = 1.25. The 1e-16
  // floor avoids dividing by zero when q_a is 0.
  t.teststat = s <= s_a ? s - s_a : (q - q_a) / (2.0 * std::fmax(s_a, 1e-16));
  t.clsb = normal_sf(s_a + t.teststat);
  t.clb = normal_sf(t.teststat);
  t.cls = cls_ratio(t.clsb, t.clb);
  return t;
}

Band expected_cls_band_from_sqrtq_a(double sqrt_q_a) {
  constexpr double kN[kBandSize] = {2.0, 1.0, 0.0, -1.0, -2.0};
  Band band{};
  for (std::size_t k = 0; k < kBandSize; ++k) {
    // With sqrt_q_a = 0 both tails coincide and each entry is 1.
    band[k] = cls_ratio(normal_sf(sqrt_q_a + kN[k]), normal_sf(kN[k]));
  }
  return band;
}

}  // namespace tl_inference::asymptotics
