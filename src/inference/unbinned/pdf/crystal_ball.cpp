#include "inference/unbinned/pdf/crystal_ball.hpp"

#include <algorithm>
#include <cstring>

#include "compute/lanes.hpp"
#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::crystal_ball {

using namespace pdf::detail;

CbTail CbTail::make(double alpha, double n) {
  return CbTail{alpha, n, n * std::log(n / alpha) - 0.5 * alpha * alpha, n / alpha - alpha};
}

namespace {

// Written as a negated conjunction so that NaN is refused along with zero, negative and infinite
// values. An empty interval integrates to 0 and is therefore an error, so callers must pass t1 <
// t2.
Status check_integral(double i, const char* side) {
  if (!(i > 0.0 && std::isfinite(i)))
    return validation_error(format("CrystalBall tail integral ({}) is not finite/positive: {}", side, i));
  return {};
}

// One end's contribution (B -+ t)^-m * (-ln(B -+ t) - m / (alpha (B -+ t))) of dI/dn.
double dn_term(double u, double m, double alpha) { return std::pow(u, -m) * (-std::log(u) - m / (alpha * u)); }

}  // namespace

// Uses the antiderivative A (b - t)^-(n - 1) / (n - 1), which needs n > 1. For alpha = 1, n = 2
// over [-3, -1], b = 1 and A = 4 exp(-0.5) = 2.426, giving 2.426 * (1/2 - 1/4) = 0.607. Both
// limits must lie at or below -alpha, where the base is at least n / alpha, even if b itself is
// negative.
Result<double> CbTail::integral_left(const CbTail& t, double t1, double t2) {
  const double a = std::exp(t.log_a), m = t.n - 1.0;
  // The t2 term comes first because t2 is nearer the core: its base is smaller and its negative
  // power larger, which keeps the result positive. At t1 = -inf the second power is 0.
  const double i = a / m * (std::pow(t.b - t2, -m) - std::pow(t.b - t1, -m));
  TL_TRY_VOID(check_integral(i, "left"));
  return i;
}

// Mirror image of the left tail: the base is b + t, so here t1 is the limit nearer the core and
// its term leads. Both limits must be at or above alpha.
Result<double> CbTail::integral_right(const CbTail& t, double t1, double t2) {
  const double a = std::exp(t.log_a), m = t.n - 1.0;
  const double i = a / m * (std::pow(t.b + t1, -m) - std::pow(t.b + t2, -m));
  TL_TRY_VOID(check_integral(i, "right"));
  return i;
}

// Differentiates the closed form by the product rule, since log_a, b and the exponent all depend
// on the parameters. The integral is checked before the derivatives are formed from it.
Result<CbTail::WithDerivatives> CbTail::integral_and_derivatives_left(const CbTail& t, double t1, double t2) {
  const double a = std::exp(t.log_a), m = t.n - 1.0, al = t.alpha, n = t.n;
  const double u1 = t.b - t1, u2 = t.b - t2;
  const double i = a / m * (std::pow(u2, -m) - std::pow(u1, -m));
  TL_TRY_VOID(check_integral(i, "left"));
  WithDerivatives r;
  r.integral = i;
  // The first term comes from db/dalpha = -(n / alpha^2 + 1), the second from d log_a / d alpha =
  // -(alpha + n / alpha).
  r.d_alpha = a * (n / (al * al) + 1.0) * (std::pow(u2, -n) - std::pow(u1, -n)) - i * (al + n / al);
  // Three sources in order: d log_a / dn = ln(n / alpha) + 1, the 1 / (n - 1) prefactor, and the
  // power itself, where both the exponent and b move with n.
  r.d_n = i * (std::log(n / al) + 1.0) - i / m + (a / m) * (dn_term(u2, m, al) - dn_term(u1, m, al));
  return r;
}

// Same derivation as the left tail with the roles of u1 and u2 exchanged, so a change to one
// formula has to be carried over to the other.
Result<CbTail::WithDerivatives> CbTail::integral_and_derivatives_right(const CbTail& t, double t1, double t2) {
  const double a = std::exp(t.log_a), m = t.n - 1.0, al = t.alpha, n = t.n;
  const double u1 = t.b + t1, u2 = t.b + t2;
  const double i = a / m * (std::pow(u1, -m) - std::pow(u2, -m));
  TL_TRY_VOID(check_integral(i, "right"));
  WithDerivatives r;
  r.integral = i;
  r.d_alpha = a * (n / (al * al) + 1.0) * (std::pow(u1, -n) - std::pow(u2, -n)) - i * (al + n / al);
  r.d_n = i * (std::log(n / al) + 1.0) - i / m + (a / m) * (dn_term(u1, m, al) - dn_term(u2, m, al));
  return r;
}

namespace {

// sigma must be positive because the callers divide by it and take its logarithm. The flag given
// to refusal tells a non-finite parameter from a finite one that is out of range.
Status check_mu_sigma(std::string_view type, double mu, double sigma) {
  if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
    return tl_core::refusal(
        !std::isfinite(mu) || !std::isfinite(sigma),
        format("{} parameters must be finite with sigma > 0, got mu={}, sigma={}", type, mu, sigma));
  return {};
}
// alpha divides n in the tail constants, and the left join sits at -alpha, so zero and negative
// values are refused.
Status check_alpha(double a) {
  if (!(std::isfinite(a) && a > 0.0))
    return tl_core::refusal(!std::isfinite(a), format("CrystalBall alpha must be finite and > 0, got {}", a));
  return {};
}
// n = 1 would make the n - 1 divisor of the tail integrals zero, hence the strict bound.
Status check_n(double n) {
  if (!(std::isfinite(n) && n > 1.0))
    return tl_core::refusal(!std::isfinite(n), format("CrystalBall n must be finite and > 1, got {}", n));
  return {};
}

// The count is tested first, because the checks after it index the span.
Status check_cb(std::span<const double> p) {
  if (p.size() != 4)
    return validation_error(format("CrystalBallPdf expects 4 params (mu, sigma, alpha, n), got {}", p.size()));
  TL_TRY_VOID(check_mu_sigma("CrystalBallPdf", p[0], p[1]));
  TL_TRY_VOID(check_alpha(p[2]));
  TL_TRY_VOID(check_n(p[3]));
  return {};
}

// Kept apart from the value checks so that sample can report a wrong support count between the
// two.
Status check_dcb_count(std::span<const double> p) {
  if (p.size() != 6)
    return validation_error(
        format("DoubleCrystalBallPdf expects 6 params (mu, sigma, alpha_l, n_l, alpha_r, n_r), got {}", p.size()));
  return {};
}
// Reads six entries without testing the size, so check_dcb_count must have passed.
Status check_dcb_values(std::span<const double> p) {
  TL_TRY_VOID(check_mu_sigma("DoubleCrystalBallPdf", p[0], p[1]));
  TL_TRY_VOID(check_alpha(p[2]));
  TL_TRY_VOID(check_n(p[3]));
  TL_TRY_VOID(check_alpha(p[4]));
  TL_TRY_VOID(check_n(p[5]));
  return {};
}

// ---- single-sided ----------------------------------------------------------------------

struct Cb {
  // At t = -alpha exactly the tail branch is taken, which gives the same value as the core. The
  // logarithm's argument is at least n / alpha there, so it stays positive.
  CbTail tail;
  double log_f(double t) const { return t > -tail.alpha ? -0.5 * t * t : tail.log_a - tail.n * std::log(tail.b - t); }
};

// Integral of f over the range in t with its derivatives in the tail parameters. The _r pair
// belongs to the right tail; a derivative stays 0 when its tail does not overlap the range.
struct Norm {
  double integral = 0.0;
  double d_alpha = 0.0, d_n = 0.0;
  double d_alpha_r = 0.0, d_n_r = 0.0;
};

// Integral of exp(-t^2 / 2), not of the normal density, hence the sqrt(2 pi) factor: over [-1, 1]
// it is 2.507 * 0.683 = 1.711.
double core_mass(double t1, double t2) { return kSqrt2Pi * (phi_cdf(t2) - phi_cdf(t1)); }

// Splits [ta, tb] at the join -alpha. The join moves with alpha, yet the core adds nothing to
// d_alpha: f has the same value on both sides, so the two boundary terms cancel.
Result<Norm> cb_norm(const CbTail& tail, double ta, double tb, bool derivatives) {
  Norm r;
  auto tail_part = [&](double t1, double t2) -> Status {
    if (derivatives) {
      const auto d = TL_TRY(CbTail::integral_and_derivatives_left(tail, t1, t2));
      r.integral += d.integral;
      // Plain assignment is enough because at most one tail piece is evaluated per call.
      r.d_alpha = d.d_alpha;
      r.d_n = d.d_n;
    } else {
      r.integral += TL_TRY(CbTail::integral_left(tail, t1, t2));
    }
    return {};
  };
  if (tb <= -tail.alpha) {
    TL_TRY_VOID(tail_part(ta, tb));
  } else if (-tail.alpha <= ta) {
    r.integral = core_mass(ta, tb);
  } else {
    // The range straddles the join: with alpha = 1.5 and [-4, 3] the tail covers [-4, -1.5] and
    // the core [-1.5, 3].
    TL_TRY_VOID(tail_part(ta, -tail.alpha));
    r.integral += core_mass(-tail.alpha, tb);
  }
  if (!(r.integral > 0.0 && std::isfinite(r.integral)))
    return validation_error(format("CrystalBallPdf normalization integral is not finite/positive: {}", r.integral));
  return r;
}

// t * f(t) at a bound; 0 at an infinite bound, where f vanishes.
double t_f(double t, double f) { return std::isfinite(t) ? t * f : 0.0; }

// ---- double-sided ----------------------------------------------------------------------

struct Dcb {
  // Both tails share the core. Since each alpha is positive, -left.alpha < right.alpha and the two
  // tail tests cannot both hold.
  CbTail left, right;
  double log_f(double t) const {
    if (t < -left.alpha) return left.log_a - left.n * std::log(left.b - t);
    if (t > right.alpha) return right.log_a - right.n * std::log(right.b + t);
    return -0.5 * t * t;
  }
};

// Adds up to three pieces, each clipped to [ta, tb]. For [-5, -3] with both alphas at 2, the left
// tail covers the whole range, the core limits become -2 and -3 and are skipped, and the right
// tail is not reached.
Result<Norm> dcb_norm(const Dcb& s, double ta, double tb, bool derivatives) {
  Norm r;
  if (ta < -s.left.alpha) {
    const double t2 = std::min(tb, -s.left.alpha);
    if (derivatives) {
      const auto d = TL_TRY(CbTail::integral_and_derivatives_left(s.left, ta, t2));
      r.integral += d.integral;
      r.d_alpha = d.d_alpha;
      r.d_n = d.d_n;
    } else {
      r.integral += TL_TRY(CbTail::integral_left(s.left, ta, t2));
    }
  }
  const double c1 = std::max(ta, -s.left.alpha), c2 = std::min(tb, s.right.alpha);
  // Reversed limits mean the range lies wholly inside one tail; without this test a negative mass
  // would be added.
  if (c2 > c1) r.integral += core_mass(c1, c2);
  if (s.right.alpha < tb) {
    const double t1 = std::max(ta, s.right.alpha);
    if (derivatives) {
      const auto d = TL_TRY(CbTail::integral_and_derivatives_right(s.right, t1, tb));
      r.integral += d.integral;
      r.d_alpha_r = d.d_alpha;
      r.d_n_r = d.d_n;
    } else {
      r.integral += TL_TRY(CbTail::integral_right(s.right, t1, tb));
    }
  }
  if (!(r.integral > 0.0 && std::isfinite(r.integral)))
    return validation_error(
        format("DoubleCrystalBallPdf normalization integral is not finite/positive: {}", r.integral));
  return r;
}

// The event-independent terms of the gradient passes, read by the lane code.
struct TailLane {
  double alpha = 0.0, b = 0.0, log_a = 0.0, n = 0.0;
  // d ln f / d alpha = a_const + a_coef / u, d ln f / d n = n_const - ln u - n_over_a / u.
  double a_const = 0.0, a_coef = 0.0, n_const = 0.0, n_over_a = 0.0;
  // At the join u = n / alpha both derivatives come out as 0, matching the core, which depends on
  // neither alpha nor n.
  static TailLane of(const CbTail& t) {
    const double al = t.alpha, n = t.n;
    return {al, t.b, t.log_a, n, -(al + n / al), n * (n / (al * al) + 1.0), std::log(n / al) + 1.0, n / al};
  }
};
// dmu, dsigma, dalpha and dn hold derivatives of ln I, already divided by the integral. The
// structs are filled by position, so reordering fields would silently swap values of the same
// type.
struct CbLane {
  double mu = 0.0, s = 0.0, c0 = 0.0, dmu = 0.0, dsigma = 0.0, dalpha = 0.0, dn = 0.0;
  TailLane tail;
};
// Same layout rule as CbLane, with dal and dnl for the left tail and dar and dnr for the right.
struct DcbLane {
  double mu = 0.0, s = 0.0, c0 = 0.0, dmu = 0.0, dsigma = 0.0, dal = 0.0, dnl = 0.0, dar = 0.0, dnr = 0.0;
  TailLane l, r;
};

// The include has to come after the lane structs. The gradient methods choose between the avx2 and
// portable functions at run time.
#define TL_LANE_BODY "inference/unbinned/pdf/crystal_ball_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

// Rejection under the unit box: f <= 1 everywhere.
template <class Shape>
Result<std::vector<double>> rejection_draws(std::string_view type, const Shape& shape, double mu, double sigma,
                                            Bounds support, std::uint64_t n_events, Rng& rng) {
  const auto [low, high] = support;
  const double s = 1.0 / sigma;
  const double ta = s * (low - mu), tb = s * (high - mu);
  // Possible even with low < high: a mu of huge magnitude absorbs both bounds in the subtraction,
  // leaving ta equal to tb.
  if (ta >= tb) return validation_error(format("{} sample has degenerate t-range: t_a={}, t_b={}", type, ta, tb));
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    bool accepted = false;
    // The cap turns a support where f is tiny throughout into an error instead of a near-endless
    // loop. It applies per event, and no partial sample is returned.
    for (std::uint64_t trial = 0; trial < kMaxProposals; ++trial) {
      // Each trial takes two uniforms, the position first and the acceptance second; changing that
      // order changes the sample produced from a given generator state.
      const double t = ta + (tb - ta) * uniform(rng);
      const double lf = shape.log_f(t);
      if (uniform(rng) <= std::exp(lf)) {
        // Converting back from t can round just past a bound, so the draw is clamped into the
        // support.
        draws.push_back(clamp_to(mu + sigma * t, low, high));
        accepted = true;
        break;
      }
    }
    if (!accepted) return computation_error(format("{} sample rejection loop exceeded max iterations", type));
  }
  return draws;
}

}  // namespace

// The density is truncated to the store's own bounds for the observable. All checks and the
// normalisation finish before the first write, so a refused call leaves out untouched.
Status CrystalBallPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out) const {
  TL_TRY_VOID(check_cb(params));
  TL_TRY_VOID(check_out("CrystalBallPdf", events.n_events(), out.size()));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double mu = params[0], sigma = params[1];
  const Cb shape{CbTail::make(params[2], params[3])};
  const double s = 1.0 / sigma;
  const Norm nz = TL_TRY(cb_norm(shape.tail, (c.low - mu) * s, (c.high - mu) * s, false));
  // Terms shared by all events: the 1 / sigma Jacobian of x to t, and the normalisation.
  const double c0 = -std::log(sigma) - std::log(nz.integral);
  const double* x = c.x.data();
  double* o = out.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) o[i] = shape.log_f((x[i] - mu) * s) + c0;
  return {};
}

Status CrystalBallPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                           std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_cb(params));
  // The gradient buffer must hold four entries per event.
  TL_TRY_VOID(check_out_grad("CrystalBallPdf", events.n_events(), out_logp.size(), out_grad.size(), 4));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double mu = params[0], sigma = params[1], alpha = params[2], nn = params[3];
  const Cb shape{CbTail::make(alpha, nn)};
  const double s = 1.0 / sigma;
  const double ta = (c.low - mu) * s, tb = (c.high - mu) * s;
  const Norm nz = TL_TRY(cb_norm(shape.tail, ta, tb, true));
  const double inv_i = 1.0 / nz.integral;
  const double fa = std::exp(shape.log_f(ta)), fb = std::exp(shape.log_f(tb));
  const double dmu = s * (fa - fb) * inv_i;
  // Likewise for sigma, where each limit moves by -t / sigma, which brings in the factor t at each
  // end.
  const double dsigma = s * (t_f(ta, fa) - t_f(tb, fb)) * inv_i;
  const double dalpha = nz.d_alpha * inv_i;
  const double dn = nz.d_n * inv_i;
  const double c0 = -std::log(sigma) - std::log(nz.integral);
  const CbLane lc{mu, s, c0, dmu, dsigma, dalpha, dn, TailLane::of(shape.tail)};
  if (tl_compute::simd::lanes::wide())
    avx2::cb_grad_lanes(lc, c.x.data(), c.x.size(), out_logp.data(), out_grad.data());
  else
    portable::cb_grad_lanes(lc, c.x.data(), c.x.size(), out_logp.data(), out_grad.data());
  return {};
}

// Draws over the support argument rather than an event store's bounds. support[0] is read only
// after its count has been checked.
Result<EventStore> CrystalBallPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                          std::span<const Bounds> support, Rng& rng) const {
  if (params.size() != 4)
    return validation_error(format("CrystalBallPdf expects 4 params (mu, sigma, alpha, n), got {}", params.size()));
  TL_TRY_VOID(check_support_count("CrystalBallPdf", support));
  TL_TRY_VOID(check_cb(params));
  TL_TRY_VOID(check_finite_support("CrystalBallPdf", support[0]));
  const Cb shape{CbTail::make(params[2], params[3])};
  auto draws = TL_TRY(rejection_draws("CrystalBallPdf", shape, params[0], params[1], support[0], n_events, rng));
  return store_of_draws(observable_, support[0], std::move(draws));
}

Status DoubleCrystalBallPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out) const {
  TL_TRY_VOID(check_dcb_count(params));
  TL_TRY_VOID(check_dcb_values(params));
  TL_TRY_VOID(check_out("DoubleCrystalBallPdf", events.n_events(), out.size()));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double mu = params[0], sigma = params[1];
  const Dcb shape{CbTail::make(params[2], params[3]), CbTail::make(params[4], params[5])};
  const double s = 1.0 / sigma;
  const Norm nz = TL_TRY(dcb_norm(shape, (c.low - mu) * s, (c.high - mu) * s, false));
  const double c0 = -std::log(sigma) - std::log(nz.integral);
  const double* x = c.x.data();
  double* o = out.data();
  const std::size_t n = c.x.size();
  for (std::size_t i = 0; i < n; ++i) o[i] = shape.log_f((x[i] - mu) * s) + c0;
  return {};
}

// Follows the single-tail gradient, with six entries per event and separate integral derivatives
// for each tail.
Status DoubleCrystalBallPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                 std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_dcb_count(params));
  TL_TRY_VOID(check_dcb_values(params));
  TL_TRY_VOID(check_out_grad("DoubleCrystalBallPdf", events.n_events(), out_logp.size(), out_grad.size(), 6));
  const Column1d c = TL_TRY(column_and_bounds(events, observable_));
  const double mu = params[0], sigma = params[1];
  const double al = params[2], nl = params[3], ar = params[4], nr = params[5];
  const Dcb shape{CbTail::make(al, nl), CbTail::make(ar, nr)};
  const double s = 1.0 / sigma;
  const double ta = (c.low - mu) * s, tb = (c.high - mu) * s;
  const Norm nz = TL_TRY(dcb_norm(shape, ta, tb, true));
  const double inv_i = 1.0 / nz.integral;
  const double fa = std::exp(shape.log_f(ta)), fb = std::exp(shape.log_f(tb));
  const double dmu = s * (fa - fb) * inv_i;
  const double dsigma = s * (t_f(ta, fa) - t_f(tb, fb)) * inv_i;
  // A tail outside the bounds leaves its derivatives at 0, so these terms then vanish.
  const double dal = nz.d_alpha * inv_i, dnl = nz.d_n * inv_i;
  const double dar = nz.d_alpha_r * inv_i, dnr = nz.d_n_r * inv_i;
  const double c0 = -std::log(sigma) - std::log(nz.integral);
  const DcbLane lc{mu, s, c0, dmu, dsigma, dal, dnl, dar, dnr, TailLane::of(shape.left), TailLane::of(shape.right)};
  if (tl_compute::simd::lanes::wide())
    avx2::dcb_grad_lanes(lc, c.x.data(), c.x.size(), out_logp.data(), out_grad.data());
  else
    portable::dcb_grad_lanes(lc, c.x.data(), c.x.size(), out_logp.data(), out_grad.data());
  return {};
}

// The count check precedes the support check and the value checks follow it, so a wrong support
// count is reported ahead of a bad sigma.
Result<EventStore> DoubleCrystalBallPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_dcb_count(params));
  TL_TRY_VOID(check_support_count("DoubleCrystalBallPdf", support));
  TL_TRY_VOID(check_dcb_values(params));
  TL_TRY_VOID(check_finite_support("DoubleCrystalBallPdf", support[0]));
  const Dcb shape{CbTail::make(params[2], params[3]), CbTail::make(params[4], params[5])};
  auto draws = TL_TRY(rejection_draws("DoubleCrystalBallPdf", shape, params[0], params[1], support[0], n_events, rng));
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::crystal_ball
