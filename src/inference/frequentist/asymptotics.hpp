// Asymptotic formulae of the one-sided profile-likelihood tests: the normal upper tail,
// the CLs ratio rule, the q̃μ test statistic turned into tail probabilities, the expected
// CLs band, the clamped one-sided statistic and the bracket-and-bisection search of a
// decreasing CLs curve. Pure functions, usable with any model.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"

namespace tl_inference::asymptotics {

// Upper tail of the standard normal distribution, ½·erfc(x/√2): NaN for NaN, 0 at +∞, 1 at −∞.
double normal_sf(double x);

// CLs from its two tail probabilities: 0 unless both are finite; with clb ≤ 1e-300 it is 0
// when clsb ≤ 1e-300 and 1 otherwise; else clsb/clb clamped to [0, 1].
double cls_ratio(double clsb, double clb);

// Resolution of a statistic 2 (nll_mu − nll_hat) taken from two separate minimisations:
// max(kQNoiseAbs, kQNoiseRel·|nll_hat|). Converged fits of the same function differ by up to
// about g²/H (gradient tolerance g, curvature H) and the NLL sums carry relative rounding of
// many ulps; a difference at this level carries no information (√1e-8 = 1e-4 σ).
inline constexpr double kQNoiseAbs = 1e-8;
inline constexpr double kQNoiseRel = 1e-12;
double q_noise_floor(double nll_hat);

// One-sided statistic: 0 when mu_hat ≥ mu_test, else 2 (nll_mu − nll_hat) when that lies
// above q_noise_floor(nll_hat), else 0 (a NaN difference gives 0). At mu_hat = mu_test the
// free-fit point is feasible for the conditional fit, so the exact statistic is 0. Taking
// noise as 0 matters where the POI has no effect on the likelihood: there q and q_A are both
// exactly 0, and noise such as q ~ 3e-14 against q_A = 0 would drive the transformed
// statistic to q / 2e-16 and CLs to 0, excluding a model without sensitivity.
double one_sided_q(double nll_mu, double nll_hat, double mu_hat, double mu_test);

struct QtildeTails {
  double teststat = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double cls = 0.0;
};

// q̃μ of the data (q) and of the Asimov data set (q_a) turned into the transformed statistic,
// both tail probabilities and CLs.
QtildeTails qtilde_tails(double q, double q_a);

// Number of band entries: n = +2, +1, 0, −1, −2 in this order.
inline constexpr std::size_t kBandSize = 5;
using Band = std::array<double, kBandSize>;

// Expected CLs for n = +2, +1, 0, −1, −2 from √q_A: R(Φc(s_A + n), Φc(n)). The first entry
// is the smallest CLs.
Band expected_cls_band_from_sqrtq_a(double sqrt_q_a);

// Which set of messages a bracket search reports with.
enum class LimitCurve { Observed, Expected };

// The value where a decreasing curve f(μ) falls to alpha: lo < 0 becomes 0, the bracket must
// have f(lo) ≥ alpha and a finite hi, hi is doubled (at most 50 times, never to infinity)
// until f(hi) ≤ alpha, then at most max_iter bisection steps stop on
// |hi − lo| / max(|hi|, 1) < rtol or when the bracket cannot shrink any further; the result
// is the midpoint of the last bracket (logged as a warning when max_iter > 0 steps ended
// before the bracket was that narrow). alpha and rtol (≥ 0) are checked only for the observed
// curve. The first error of f ends the search.
template <class F>
tl_core::Result<double> bracket_bisect(F&& f, LimitCurve curve, std::size_t max_iter, double alpha, double lo,
                                       double hi, double rtol) {
  using tl_support::fmt_float;
  const bool observed = curve == LimitCurve::Observed;
  if (observed && !(alpha > 0.0 && alpha < 1.0)) {
    return tl_core::validation_error("alpha must be in (0,1), got " + fmt_float(alpha));
  }
  // A NaN tolerance would never stop the bisection.
  if (observed && !(rtol >= 0.0)) return tl_core::validation_error("rtol must be >= 0, got " + fmt_float(rtol));
  if (lo < 0.0) lo = 0.0;
  // A NaN end is an invalid bracket as well, and so is an infinite hi: the curve cannot be
  // evaluated there and the bisection could never shrink the bracket.
  if (!(hi > lo) || !std::isfinite(hi)) {
    return tl_core::validation_error("Invalid bracket: lo=" + fmt_float(lo) + " hi=" + fmt_float(hi));
  }
  const double f_lo = TL_TRY(f(lo));
  if (f_lo < alpha) {
    if (observed) {
      return tl_core::validation_error("Lower bracket does not satisfy CLs(lo) >= alpha: CLs(" + fmt_float(lo) +
                                       ")=" + fmt_float(f_lo) + " < " + fmt_float(alpha));
    }
    return tl_core::validation_error("Lower bracket does not satisfy f(lo) >= alpha: f(" + fmt_float(lo) +
                                     ")=" + fmt_float(f_lo) + " < " + fmt_float(alpha));
  }
  double f_hi = TL_TRY(f(hi));
  for (int doublings = 0; f_hi > alpha; ++doublings) {
    if (doublings == 50 || !std::isfinite(2.0 * hi)) {
      if (observed) {
        return tl_core::validation_error("Failed to bracket limit: CLs(hi)=" + fmt_float(f_hi) +
                                         " still > alpha=" + fmt_float(alpha) + " after expansions");
      }
      return tl_core::validation_error("Failed to bracket limit after expansions");
    }
    hi *= 2.0;
    f_hi = TL_TRY(f(hi));
  }
  bool narrow = false;
  for (std::size_t step = 0; step < max_iter && !narrow; ++step) {
    const double mid = 0.5 * (lo + hi);
    if (!(mid > lo && mid < hi)) {  // the bracket is two adjacent doubles
      narrow = true;
      break;
    }
    const double f_mid = TL_TRY(f(mid));
    if (f_mid > alpha) {
      lo = mid;
    } else {
      hi = mid;
    }
    narrow = std::abs(hi - lo) / std::fmax(std::abs(hi), 1.0) < rtol;
  }
  if (max_iter > 0 && !narrow) {
    tl_support::log::warn("tl_inference::hypotest", "upper limit: bisection did not reach rtol=" + fmt_float(rtol) +
                                                        " in " + std::to_string(max_iter) +
                                                        " steps; returning the midpoint of [" + fmt_float(lo) + ", " +
                                                        fmt_float(hi) + "]");
  }
  return 0.5 * (lo + hi);
}

}  // namespace tl_inference::asymptotics
