/*
 * Predicts concentrations for a regimen of several doses by adding up the contributions of the
 * events already given at the requested time. from_events validates the events and stores them
 * sorted by time; the prediction methods turn the parameters into rate constants once and then
 * loop over the stored events. Bolus and infusion parts of the two- and three-compartment models
 * come from shared helpers, while oral terms are summed in the methods themselves. The
 * three-compartment rates are the roots found by solve_cubic_eigenvalues. Model parameters are not
 * validated here, so callers must supply nonzero volumes and clearances.
 */
#include "inference/pk/dosing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/checks.hpp"

namespace tl_inference::dosing {

namespace {

// |x| < 1e-12 becomes 1e-12 with x's sign (+ for x >= 0).
double clamp_away(double x) {
  // Callers divide by the result, so keeping the sign matters: a tiny negative denominator must
  // not flip its term.
  if (std::fabs(x) >= 1e-12) return x;
  return x >= 0.0 ? 1e-12 : -1e-12;
}

// IEEE total order on doubles (so -0.0 sorts before +0.0, NaN outside the numbers).
bool total_less(double a, double b) {
  // Non-negative doubles already order like their bit patterns. For negative ones the XOR flips
  // the lower 63 bits, so that a larger magnitude sorts lower; -0.0 maps to -1 and +0.0 to 0.
  auto key = [](double x) {
    std::int64_t i;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules.
    std::memcpy(&i, &x, sizeof i);
    return i < 0 ? i ^ INT64_MAX : i;
  };
  return key(a) < key(b);
}

// a and b weight the two exponentials and sum to 1, so a bolus starts at amount / v1. When
// coincide is set they come from a near-zero division, and kbar serves as the single rate instead.
struct TwoCpt {
  double k21, alpha, beta, a, b, kbar;
  bool coincide;
};

TwoCpt two_cpt(double cl, double v1, double v2, double q) {
  const double k21 = q / v2;
  const double k10 = cl / v1;
  const double s = k21 + (cl / v1 + q / v1);
  // The fmax stops rounding from pushing the discriminant below zero and the square root into NaN.
  // For cl = 1, v1 = 10, v2 = 20, q = 0.5, s is 0.175 and disc about 0.1436, giving alpha 0.159,
  // beta 0.016, a 0.935 and b 0.065.
  const double disc = std::sqrt(std::fmax(s * s - 4.0 * k10 * k21, 0.0));
  const double alpha = (s + disc) * 0.5, beta = (s - disc) * 0.5;
  return {k21,
          alpha,
          beta,
          (alpha - k21) / (alpha - beta),
          (k21 - beta) / (alpha - beta),
          (alpha + beta) * 0.5,
          std::fabs(alpha - beta) < 1e-12};
}

// Bolus and infusion contributions of the two-compartment forms.
double two_cpt_iv_part(const TwoCpt& e, const DoseEvent& ev, double v1, double dt) {
  // Whatever is not a bolus is treated as an infusion below, so callers must handle oral events
  // themselves and pass dt >= 0.
  if (ev.route.kind == DoseRouteKind::IvBolus) {
    if (e.coincide) return ev.amount / v1 * std::exp(-e.kbar * dt);
    return ev.amount / v1 * (e.a * std::exp(-e.alpha * dt) + e.b * std::exp(-e.beta * dt));
  }
  const double tinf = ev.route.value;
  const double r = ev.amount / tinf / v1;
  if (e.coincide) {
    // During the infusion the level climbs toward r / kbar; afterwards the level reached at tinf
    // decays. At dt = tinf both formulas agree, because the decay factor is then 1.
    if (dt <= tinf) return r / e.kbar * (1.0 - std::exp(-e.kbar * dt));
    return r / e.kbar * (1.0 - std::exp(-e.kbar * tinf)) * std::exp(-e.kbar * (dt - tinf));
  }
  if (dt <= tinf) {
    return r * (e.a / e.alpha * (1.0 - std::exp(-e.alpha * dt)) + e.b / e.beta * (1.0 - std::exp(-e.beta * dt)));
  }
  return r * (e.a / e.alpha * (1.0 - std::exp(-e.alpha * tinf)) * std::exp(-e.alpha * (dt - tinf)) +
              e.b / e.beta * (1.0 - std::exp(-e.beta * tinf)) * std::exp(-e.beta * (dt - tinf)));
}

// With distinct roots the three coef values sum to 1, so a bolus starts at amount / v1 here too.
struct ThreeCpt {
  double k21, k31;
  std::array<double, 3> lam, coef;
};

// Each volume comes before its q in this argument list, unlike in the three-compartment parameter
// vectors of CompartmentPkModel.
ThreeCpt three_cpt(double cl, double v1, double v2, double q2, double v3, double q3) {
  const double k10 = cl / v1, k12 = q2 / v1, k21 = q2 / v2, k13 = q3 / v1, k31 = q3 / v3;
  const double a2 = -(k31 + (k21 + (k10 + k12) + k13));
  const double a1 = k13 * k21 + (k12 * k31 + (k21 * k31 + (k10 * k21 + k10 * k31)));
  const double a0 = -(k31 * (k10 * k21));
  ThreeCpt e{k21, k31, solve_cubic_eigenvalues(a2, a1, a0), {}};
  for (std::size_t i = 0; i < 3; ++i) {
    double prod = 1.0;
    for (std::size_t j = 0; j < 3; ++j) {
      if (j != i) prod *= e.lam[i] - e.lam[j];
    }
    // The whole product is clamped, so two equal roots yield a large finite coefficient rather
    // than a division by zero.
    e.coef[i] = (e.lam[i] - k21) * (e.lam[i] - k31) / clamp_away(prod);
  }
  return e;
}

double three_cpt_iv_part(const ThreeCpt& e, const DoseEvent& ev, double v1, double dt) {
  double sum = 0.0;
  if (ev.route.kind == DoseRouteKind::IvBolus) {
    for (std::size_t i = 0; i < 3; ++i) sum += e.coef[i] * std::exp(-e.lam[i] * dt);
    return ev.amount / v1 * sum;
  }
  const double tinf = ev.route.value;
  const double r = ev.amount / tinf / v1;
  for (std::size_t i = 0; i < 3; ++i) {
    const double l = e.lam[i];
    if (dt <= tinf) {
      // Dividing by l integrates the bolus response over the time infused so far.
      sum += e.coef[i] / l * (1.0 - std::exp(-l * dt));
    } else {
      sum += e.coef[i] / l * (1.0 - std::exp(-l * tinf)) * std::exp(-l * (dt - tinf));
    }
  }
  return r * sum;
}

}  // namespace

tl_core::Result<DosingRegimen> DosingRegimen::from_events(std::vector<DoseEvent> events) {
  if (events.empty()) return tl_core::validation_error("dosing regimen must have \u22651 event");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const DoseEvent& e = events[i];
    // The index is the position in the caller's list, since sorting happens only after every event
    // has passed.
    const std::string at = "event " + std::to_string(i) + ": ";
    TL_TRY_VOID(tl_core::check_nonnegative_finite({}, at + "time", e.time));
    TL_TRY_VOID(tl_core::check_positive_finite({}, at + "amount", e.amount));
    // The route's value means bioavailability for oral doses and duration for infusions, so each
    // has its own check. Exactly 1 is accepted.
    if (e.route.kind == DoseRouteKind::Oral && !(tl_support::positive_finite(e.route.value) && e.route.value <= 1.0)) {
      return tl_core::refusal(!std::isfinite(e.route.value), at + "bioavailability must be in (0, 1]");
    }
    if (e.route.kind == DoseRouteKind::Infusion) {
      TL_TRY_VOID(tl_core::check_positive_finite({}, at + "infusion duration", e.route.value));
    }
  }
  // Stability keeps events with the same time in the order they were given.
  std::stable_sort(events.begin(), events.end(),
                   [](const DoseEvent& a, const DoseEvent& b) { return total_less(a.time, b.time); });
  DosingRegimen r;
  r.events_ = std::move(events);
  return r;
}

// The requested times may come in any order, since each one is summed independently over all
// events.
std::vector<double> DosingRegimen::predict_1cpt(std::span<const double> times, double cl, double v, double ka) const {
  const double ke = cl / v;
  std::vector<double> out(times.size(), 0.0);
  for (std::size_t k = 0; k < times.size(); ++k) {
    double sum = 0.0;
    for (const DoseEvent& ev : events_) {
      const double dt = times[k] - ev.time;
      // A dose given at the requested time counts, so a bolus adds its full amount / v at dt = 0.
      // The negated test also skips a NaN difference.
      if (!(dt >= 0.0)) continue;
      const double a = ev.amount;
      switch (ev.route.kind) {
        case DoseRouteKind::IvBolus:
          sum += a / v * std::exp(-ke * dt);
          break;
        case DoseRouteKind::Oral: {
          const double m = ev.route.value * a;
          // As ka approaches ke the general formula tends to 0/0; its limit is proportional to dt
          // * exp(-ke * dt).
          if (std::fabs(ka - ke) < 1e-12) {
            sum += dt * (ka * m / v) * std::exp(-ke * dt);
          } else {
            sum += ka / (ka - ke) * (m / v) * (std::exp(-ke * dt) - std::exp(-ka * dt));
          }
          break;
        }
        case DoseRouteKind::Infusion: {
          const double tinf = ev.route.value;
          // This is the plateau a never-ending infusion would approach. With amount 100, tinf 2,
          // cl 5 and v 50 it is 10, and the level at dt = 2 is 10 * (1 - exp(-0.2)), about 1.81.
          const double r = a / tinf / cl;
          if (dt <= tinf) {
            sum += r * (1.0 - std::exp(-ke * dt));
          } else {
            sum += r * (1.0 - std::exp(-ke * tinf)) * std::exp(-ke * (dt - tinf));
          }
          break;
        }
      }
    }
    out[k] = sum;
  }
  return out;
}

double DosingRegimen::conc_2cpt_iv(double cl, double v1, double v2, double q, double t) const {
  const TwoCpt e = two_cpt(cl, v1, v2, q);
  double sum = 0.0;
  for (const DoseEvent& ev : events_) {
    const double dt = t - ev.time;
    // Oral events are ignored without an error, so a mixed regimen needs conc_2cpt_oral.
    if (!(dt >= 0.0) || ev.route.kind == DoseRouteKind::Oral) continue;
    sum += two_cpt_iv_part(e, ev, v1, dt);
  }
  return sum;
}

double DosingRegimen::conc_2cpt_oral(double cl, double v1, double v2, double q, double ka, double t) const {
  const TwoCpt e = two_cpt(cl, v1, v2, q);
  // Entries belong to the alpha, beta and absorption terms in that order, and the sum below
  // indexes them accordingly.
  const auto denominators = [&](double k) {
    return std::array<double, 3>{(k - e.alpha) * (e.beta - e.alpha), (k - e.beta) * (e.alpha - e.beta),
                                 (e.alpha - k) * (e.beta - k)};
  };
  auto d = denominators(ka);
  double kap = ka;
  if (std::fmin(std::fabs(d[0]), std::fmin(std::fabs(d[1]), std::fabs(d[2]))) < 1e-12) {
    // If ka equals alpha = 0.5, this moves it to 0.500000005, so the factor k - alpha becomes 5e-9
    // instead of 0. The dose prefactor below keeps the original ka.
    kap = ka * 1.00000001;
    d = denominators(kap);
  }
  double sum = 0.0;
  for (const DoseEvent& ev : events_) {
    const double dt = t - ev.time;
    if (!(dt >= 0.0)) continue;
    if (ev.route.kind != DoseRouteKind::Oral) {
      sum += two_cpt_iv_part(e, ev, v1, dt);
      continue;
    }
    sum += ka * ev.route.value * ev.amount / v1 *
           (std::exp(-e.beta * dt) * (e.k21 - e.beta) / d[1] + std::exp(-e.alpha * dt) * (e.k21 - e.alpha) / d[0] +
            std::exp(-kap * dt) * (e.k21 - kap) / d[2]);
  }
  return sum;
}

double DosingRegimen::conc_3cpt_iv(double cl, double v1, double v2, double q2, double v3, double q3, double t) const {
  const ThreeCpt e = three_cpt(cl, v1, v2, q2, v3, q3);
  double sum = 0.0;
  for (const DoseEvent& ev : events_) {
    const double dt = t - ev.time;
    if (!(dt >= 0.0) || ev.route.kind == DoseRouteKind::Oral) continue;
    sum += three_cpt_iv_part(e, ev, v1, dt);
  }
  return sum;
}

double DosingRegimen::conc_3cpt_oral(double cl, double v1, double v2, double q2, double v3, double q3, double ka,
                                     double t) const {
  const ThreeCpt e = three_cpt(cl, v1, v2, q2, v3, q3);
  double kap = ka;
  for (double l : e.lam) {
    // The replacement is based on the root, not on ka: for l = 0.5 a ka within 1e-8 becomes
    // 0.500000005. Later roots are compared with the updated value.
    if (std::fabs(kap - l) < 1e-8) kap = 1.00000001 * l;
  }
  // Absorption joins the three roots as a fourth rate. When no factor is clamped the four
  // coefficients sum to zero, up to rounding, so an oral dose starts from zero concentration at dt
  // = 0.
  const std::array<double, 4> mu = {e.lam[0], e.lam[1], e.lam[2], kap};
  std::array<double, 4> coef{};
  for (std::size_t i = 0; i < 4; ++i) {
    double prod = 1.0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Each difference is clamped separately, unlike in three_cpt, where only the finished
      // product is.
      if (j != i) prod *= clamp_away(mu[j] - mu[i]);
    }
    coef[i] = (e.k21 - mu[i]) * (e.k31 - mu[i]) / prod;
  }
  double sum = 0.0;
  for (const DoseEvent& ev : events_) {
    const double dt = t - ev.time;
    if (!(dt >= 0.0)) continue;
    if (ev.route.kind != DoseRouteKind::Oral) {
      sum += three_cpt_iv_part(e, ev, v1, dt);
      continue;
    }
    double s = 0.0;
    for (std::size_t i = 0; i < 4; ++i) s += coef[i] * std::exp(-mu[i] * dt);
    sum += ka * ev.route.value * ev.amount / v1 * s;
  }
  return sum;
}

std::array<double, 3> solve_cubic_eigenvalues(double a2, double a1, double a0) {
  const double r = (27.0 * a0 + (a2 * (a2 * (a2 + a2)) - 9.0 * a2 * a1)) / 54.0;
  const double q = (a2 * a2 - 3.0 * a1) / 9.0;
  const double d = r * r - q * q * q;
  // A negative d means three distinct real roots and implies q > 0, so the square roots here are
  // real. For a2 = -6, a1 = 11, a0 = -6, r is 0, q is 1/3 and d is -1/27, which leads to 3, 2, 1.
  if (d < 0.0) {
    // Rounding can carry the ratio just past 1 in magnitude, where acos would return NaN.
    const double th = std::acos(std::clamp(r / std::sqrt(q * q * q), -1.0, 1.0));
    const double m = -2.0 * std::sqrt(q);
    std::array<double, 3> x = {m * std::cos(th / 3.0) - a2 / 3.0,
                               m * std::cos((th + 6.283185307179586) / 3.0) - a2 / 3.0,
                               m * std::cos((th - 6.283185307179586) / 3.0) - a2 / 3.0};
    // The three cosines do not come out in order; in the example above they give 1, 3, 2.
    std::sort(x.begin(), x.end(), [](double u, double v) { return u > v; });
    return x;
  }
  // Adding the two non-negative magnitudes avoids cancellation; the sign, opposite to that of r,
  // is applied afterwards.
  double s = std::cbrt(std::fabs(r) + std::sqrt(d));
  if (std::isnan(r)) {
    s = r;
  } else {
    s = std::signbit(r) ? s : -s;
  }
  // With r and q both zero s vanishes too, and the guard leaves -a2 / 3 as the root instead of
  // dividing by zero.
  const double tq = std::fabs(s) > 1e-30 ? q / s : 0.0;
  const double root = s + tq - a2 / 3.0;
  // Spacing the values by 1% of the root keeps the pairwise differences in three_cpt off zero: a
  // root of 1 gives 1, 0.99 and 0.98, and the first product is 0.01 * 0.02 = 0.0002.
  return {root, 0.99 * root, 0.98 * root};
}

}  // namespace tl_inference::dosing
