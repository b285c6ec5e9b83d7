/*
 * Sums w times the log of a two-process mixture over a channel's events, with derivatives in the
 * yields and shape parameters, in one pass. recognize() decides whether a channel has a supported
 * shape and records where its parameters sit; the matching fused function then checks the point,
 * computes the normalisers and their log-derivatives once, and stores them in a constants struct.
 * run_pass() hands event ranges to a piece function, which reads those constants and adds into a
 * Sums of its own, so pieces share no mutable state. Sums is kept by role (peak, exponential), and
 * assemble() puts it into process order at the end.
 */
#include "inference/unbinned/fused_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "compute/lanes.hpp"
#include "core/checks.hpp"
#include "inference/unbinned/event_sum.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/pdf/exponential.hpp"
#include "inference/unbinned/vmath.hpp"

namespace tl_unbinned::fused_kernel {

using tl_core::Status;
using tl_core::validation_error;
using tl_unbinned::detail::format;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLnSqrt2Pi = 0.9189385332046727;
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kSqrt2 = 1.4142135623730951;
// Floor for a Gaussian mass that rounds to zero; its logarithm is about -708.4, so the normaliser
// stays finite.
constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr std::size_t kPiece = 1024;  // events per piece of the parallel pass
constexpr std::size_t kBlock = 256;   // events per vector-math block inside a piece

// erfc keeps its relative precision far in the left tail, where 1 + erf would cancel to zero.
double phi_cdf(double z) { return 0.5 * std::erfc(-z / kSqrt2); }
double phi_pdf(double z) { return std::exp(-kLnSqrt2Pi - 0.5 * z * z); }
// t f(t) at a bound: 0 at an infinite bound, where f vanishes.
double t_f(double t, double f) { return std::isfinite(t) ? t * f : 0.0; }
// A yield that is not positive gives -inf here and 0 from inv_pos, so the process drops out of the
// mixture and its yield derivative is 0 rather than a division by zero.
double ln_pos(double v) { return v > 0.0 ? std::log(v) : -kInf; }
double inv_pos(double v) { return v > 0.0 ? 1.0 / v : 0.0; }

// S, D (peak, exponential) and H (the peak's shape slots, then lambda), by role.
struct Sums {
  event_sum::CompensatedSum s;
  double d_peak = 0.0, d_exp = 0.0;
  double h[4] = {0.0, 0.0, 0.0, 0.0};
  double h_lambda = 0.0;

  // Only the main sum is compensated, so it is merged with its correction term; the derivatives
  // are plain sums.
  void add(const Sums& o) {
    s.merge(o.s);
    d_peak += o.d_peak;
    d_exp += o.d_exp;
    for (int k = 0; k < 4; ++k) h[k] += o.h[k];
    h_lambda += o.h_lambda;
  }
};

struct ExpNorm {
  double log_z = 0.0;
  double dlogz = 0.0;
};

Status check_lambda(double lambda) {
  if (!std::isfinite(lambda))
    return tl_core::refusal(true, format("ExponentialPdf parameter must be finite, got lambda={}", lambda));
  return {};
}

// ln Z_e with the exponential density's own uniform limit where 1 - exp(M' - M) rounds to 0.
Result<ExpNorm> exp_norm(double lambda, double low, double high, bool want_grad) {
  // For a slope this small the density is treated as flat, so the window itself must have a
  // positive, finite width.
  if (std::abs(lambda) < 1e-12) {
    const double w = high - low;
    if (!(w > 0.0 && std::isfinite(w)))
      return validation_error(format("invalid bounds for fused exp: ({}, {})", low, high));
  }
  const auto [log_z, mean] = TL_TRY(pdf::exponential::logz_and_ex(lambda, low, high));
  (void)mean;
  return ExpNorm{log_z, want_grad ? dlogz_exp_dlambda(lambda, low, high) : 0.0};
}

// Borrowed view of the event storage, which must outlive the pass. A null w means that each event
// has weight 1.
struct Data {
  const double* x = nullptr;
  const double* w = nullptr;
  std::size_t n = 0;
  double low = 0.0, high = 0.0;
};

Result<Data> column_data(const model::UnbinnedChannel& ch, const std::string& obs) {
  const auto& ev = *ch.events;
  const auto col = ev.column(obs);
  if (!col) return validation_error(format("missing column '{}'", obs));
  const auto b = ev.bounds(obs);
  if (!b) return validation_error(format("missing bounds for '{}'", obs));
  Data d;
  d.x = col->data();
  d.n = col->size();
  const auto w = ev.weights();
  d.w = w ? w->data() : nullptr;
  d.low = b->first;
  d.high = b->second;
  return d;
}

// Which process is the peak: position 0 when its density carries the peak's tag.
std::size_t peak_position(const model::UnbinnedChannel& ch, std::string_view tag) {
  // Relies on recognize() having matched the channel: any first process without the tag is taken
  // to be the exponential, which puts the peak at 1.
  return ch.processes[0].pdf->pdf_tag() == tag ? 0 : 1;
}

// Runs the pass over pieces: sequentially one piece of the whole column, in parallel pieces
// of kPiece events whose sums are added.
template <class Piece>
Sums run_pass(std::size_t n, Piece&& piece) {
  // A sequential pass is one piece, so its additions are not regrouped at piece borders and its
  // last bits can differ from a parallel pass. In parallel, 8000 events make 8 pieces, the last
  // with 832 events.
  if (!event_sum::run_parallel(n)) {
    Sums acc;
    piece(acc, 0, n);
    return acc;
  }
  return event_sum::reduce_pieces(
      n, kPiece, true, Sums{}, [&](Sums& acc, std::size_t b, std::size_t e) { piece(acc, b, e); },
      [](Sums& l, const Sums& r) { l.add(r); });
}

// Turns roles into process order. With a Crystal Ball in second place, h becomes lambda, mu,
// sigma, alpha, n; with the peak first, lambda moves to slot 4.
FusedResult assemble(const Sums& t, std::size_t peak_pos, std::size_t n_peak_params) {
  FusedResult r;
  r.s = t.s.value();
  r.d[peak_pos] = t.d_peak;
  r.d[1 - peak_pos] = t.d_exp;
  r.n_h = n_peak_params + 1;
  const std::size_t peak_off = peak_pos == 0 ? 0 : 1;
  const std::size_t exp_off = peak_pos == 0 ? n_peak_params : 0;
  for (std::size_t k = 0; k < n_peak_params; ++k) r.h[peak_off + k] = t.h[k];
  r.h[exp_off] = t.h_lambda;
  return r;
}

// ---- Gaussian + exponential ------------------------------------------------------------

struct GaussConst {
  double mu = 0.0, s = 0.0;
  double c_g = 0.0;  // ln nu_g - ln sqrt(2 pi) - ln N_g
  double c_e = 0.0;  // ln nu_e - ln Z_e
  double lambda = 0.0;
  // Derivatives of the log normalisers. dsigma leaves out the 1/sigma that comes from ln sigma,
  // because the per-event term already carries it. They stay 0 when no gradient is wanted.
  double dmu = 0.0, dsigma = 0.0, dlz = 0.0;
  double inv_nu_g = 0.0, inv_nu_e = 0.0;
  bool want_grad = false;
};

using GaussLaneConst = GaussConst;
#define TL_LANE_BODY "inference/unbinned/fused_kernel_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

// One event's mixture terms, shared by the blocks and the single events.
struct GaussEvent {
  double u, lg, le;
};
inline GaussEvent gauss_terms(const GaussConst& c, double x) {
  const double u = (x - c.mu) * c.s;
  return {u, c.c_g - 0.5 * u * u, c.c_e + c.lambda * x};
}
// Picks the shift for the log-sum-exp. The result is NaN only if both inputs are, and the callers'
// isfinite test then takes the no-density path.
inline double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

inline void gauss_accumulate(const GaussConst& c, Sums& acc, double x, double w, double u, double lse, double rg,
                             double re) {
  acc.s.add(w * lse);
  if (!c.want_grad) return;
  acc.d_peak += w * rg * c.inv_nu_g;
  acc.d_exp += w * re * c.inv_nu_e;
  const double qg = w * rg;
  acc.h[0] += (c.s * u - c.dmu) * qg;
  acc.h[1] += (c.s * (u * u - 1.0) - c.dsigma) * qg;
  acc.h_lambda += (x - c.dlz) * (w * re);
}

// Events [b, e): whole blocks of four in four lanes (lane = position in the block), the lane
// sums combined as (0 + 1) + (2 + 3), then at most three single events. Zero-weight events
// contribute nothing anywhere (masked in the lanes).
void gauss_piece(const GaussConst& c, const Data& d, Sums& out, std::size_t b, std::size_t e) {
  // The division rounds down to whole blocks: ten events from b = 0 give blocks_end = 8, and
  // events 8 and 9 go through the scalar loop.
  const std::size_t blocks_end = b + (e - b) / 4 * 4;
  // Seven quantities with four lanes each, in the order unpacked below: sum, compensation, d_peak,
  // d_exp, h[0], h[1], h_lambda. Both lane kernels must keep to this layout.
  alignas(32) double l[28] = {};
  const double* w = d.w ? d.w + b : nullptr;
  if (tl_compute::simd::lanes::wide())
    avx2::gauss_exp_blocks(c, d.x + b, w, blocks_end - b, l);
  else
    portable::gauss_exp_blocks(c, d.x + b, w, blocks_end - b, l);
  Sums lane[4];
  for (std::size_t k = 0; k < 4; ++k) {
    lane[k].s.sum = l[k];
    lane[k].s.comp = l[4 + k];
    lane[k].d_peak = l[8 + k];
    lane[k].d_exp = l[12 + k];
    lane[k].h[0] = l[16 + k];
    lane[k].h[1] = l[20 + k];
    lane[k].h_lambda = l[24 + k];
  }
  Sums tot = lane[0];
  tot.add(lane[1]);
  Sums hi = lane[2];
  hi.add(lane[3]);
  tot.add(hi);
  for (std::size_t i = blocks_end; i < e; ++i) {
    const double wi = d.w ? d.w[i] : 1.0;
    // Skipping is needed, not just quicker: an event without density has a log of -inf, and 0 *
    // -inf would turn the whole sum into NaN.
    if (wi == 0.0) continue;
    const GaussEvent t = gauss_terms(c, d.x[i]);
    const double mm = max_ignoring_nan(t.lg, t.le);
    // These defaults stand when the larger term is not finite: the event adds w * -inf to the sum
    // but nothing to the derivatives.
    double lse_i = -kInf, rg = 0.0, re = 0.0;
    if (std::isfinite(mm)) {
      // Subtracting the larger term first keeps the exponentials from underflowing together. For
      // lg = -800 and le = -801 they become 1 and 0.368, lse_i is about -799.687, and the shares
      // are 0.731 and 0.269; exp(-800) itself would be 0.
      const double eg = std::exp(t.lg - mm), ee = std::exp(t.le - mm);
      lse_i = mm + std::log(eg + ee);
      rg = std::exp(t.lg - lse_i);
      re = std::exp(t.le - lse_i);
    }
    gauss_accumulate(c, tot, d.x[i], wi, t.u, lse_i, rg, re);
  }
  out.add(tot);
}

// ---- Crystal Ball + exponential --------------------------------------------------------

struct CbConst {
  // In t = (x - mu) * s the peak is exp(-t * t / 2) for t > -alpha and A * (B - t)^-n at or below
  // it, with log_a = ln A and b = B.
  double mu = 0.0, s = 0.0, alpha = 0.0, n = 0.0, log_a = 0.0, b = 0.0;
  double c_cb = 0.0;  // ln nu_cb - ln N_cb
  double c_e = 0.0;
  double lambda = 0.0;
  double dmu = 0.0, dsigma = 0.0, dalpha = 0.0, dn = 0.0, dlz = 0.0;
  double inv_nu_cb = 0.0, inv_nu_e = 0.0;
  // Event-independent tail terms of d ln f / d alpha and d ln f / d n.
  double a_const = 0.0, a_coef = 0.0, n_const = 0.0, n_over_a = 0.0;
  bool want_grad = false;
};

// Events [b, e) one at a time in column order into one accumulator; the exponentials and
// logarithms of a block run through the vector routines first.
void cb_piece(const CbConst& c, const Data& d, Sums& out, std::size_t b, std::size_t e) {
  // ex holds both shifted log terms, the peak in the first kBlock slots and the exponential in the
  // second. The buffers take 18 KiB of stack per call, so concurrent pieces do not share them.
  alignas(64) double t[kBlock], lu[kBlock], lc[kBlock], le[kBlock], m[kBlock], ex[2 * kBlock], sum[kBlock], lse[kBlock];
  Sums acc;
  for (std::size_t sb = b; sb < e; sb += kBlock) {
    const std::size_t len = std::min(kBlock, e - sb);
    const double* x = d.x + sb;
    for (std::size_t j = 0; j < len; ++j) {
      t[j] = (x[j] - c.mu) * c.s;
      // In the tail t <= -alpha, so B - t is at least n / alpha and its logarithm is defined. The
      // core's placeholder 1 lets the whole block go through one call without a branch.
      lu[j] = t[j] > -c.alpha ? 1.0 : c.b - t[j];
    }
    vmath::log_block(lu, lu, len);  // ln(B - t) in the tail, 0 in the core
    for (std::size_t j = 0; j < len; ++j) {
      const double lnf = t[j] > -c.alpha ? -0.5 * t[j] * t[j] : c.log_a - c.n * lu[j];
      lc[j] = c.c_cb + lnf;
      le[j] = c.c_e + c.lambda * x[j];
      m[j] = max_ignoring_nan(lc[j], le[j]);
      // If the larger term is infinite, subtracting it could give inf - inf. Setting both
      // exponents to -inf makes both exponentials 0 instead, and the flag is tested again below.
      const bool fin = std::isfinite(m[j]);
      ex[j] = fin ? lc[j] - m[j] : -kInf;
      ex[kBlock + j] = fin ? le[j] - m[j] : -kInf;
    }
    vmath::exp_block(ex, ex, len);
    vmath::exp_block(ex + kBlock, ex + kBlock, len);
    for (std::size_t j = 0; j < len; ++j) sum[j] = ex[j] + ex[kBlock + j];
    vmath::log_block(sum, lse, len);
    for (std::size_t j = 0; j < len; ++j) {
      const double w = d.w ? d.w[sb + j] : 1.0;
      if (w == 0.0) continue;
      const bool fin = std::isfinite(m[j]);
      acc.s.add(w * (fin ? m[j] + lse[j] : -kInf));
      if (!c.want_grad) continue;
      // The shares come straight from the shifted exponentials, with no further exp call: values 1
      // and 0.25 give 0.8 and 0.2. An event without density has sum 0, so its inverse is set to 0.
      const double inv = fin ? 1.0 / sum[j] : 0.0;
      const double rc = ex[j] * inv, re = ex[kBlock + j] * inv;
      acc.d_peak += w * rc * c.inv_nu_cb;
      acc.d_exp += w * re * c.inv_nu_e;
      const double q = w * rc;
      const double tj = t[j];
      // g is the derivative of ln f in t; at and nt are those in alpha and n. The core depends on
      // neither alpha nor n, so there only the normaliser's dalpha and dn contribute. At t =
      // -alpha both branches give g = alpha and at = 0, so these slopes join without a jump.
      double g, at = 0.0, nt = 0.0;
      if (tj > -c.alpha) {
        g = -tj;
      } else {
        const double inv_u = 1.0 / (c.b - tj);
        g = c.n * inv_u;
        at = c.a_const + c.a_coef * inv_u;
        nt = c.n_const - lu[j] - c.n_over_a * inv_u;
      }
      acc.h[0] += q * (-c.s * g - c.dmu);
      // t changes with sigma as -t / sigma, hence the factor -tj; the separate -c.s is the
      // derivative of -ln sigma.
      acc.h[1] += q * (c.s * (-tj) * g - c.s - c.dsigma);
      acc.h[2] += q * (at - c.dalpha);
      acc.h[3] += q * (nt - c.dn);
      acc.h_lambda += (w * re) * (x[j] - c.dlz);
    }
  }
  out.add(acc);
}

}  // namespace

double dlogz_exp_dlambda(double lambda, double low, double high) {
  if (std::abs(lambda) < 1e-12) return 0.5 * (low + high);
  const double d = lambda * high, e = lambda * low;
  // Dividing out the larger exponential leaves q = exp(-|lambda| * (high - low)), which cannot
  // overflow for finite bounds. For lambda = -1 on [0, 1], q is 0.368 and the second branch gives
  // -0.582 + 1 = 0.418.
  const double q = std::exp(std::min(d, e) - std::max(d, e));
  // When q rounds to 1 the quotient would divide by zero, so the mean of a flat density, the
  // midpoint, is returned.
  if (1.0 - q <= 0.0) return 0.5 * (low + high);
  return d >= e ? (high - low * q) / (1.0 - q) - 1.0 / lambda : (low - high * q) / (1.0 - q) - 1.0 / lambda;
}

// Differentiates with t1 and t2 held fixed. Both must lie at or below -alpha, so that r1 and r2
// are positive, and n must exceed 1, since m is a divisor.
std::pair<double, double> cb_tail_integral_derivs(double alpha, double n, double log_a, double b, double t1,
                                                  double t2) {
  const double a = std::exp(log_a), m = n - 1.0;
  const double r1 = b - t1, r2 = b - t2;
  const double p1 = std::pow(r1, -m), p2 = std::pow(r2, -m);
  const double t = (a / m) * (p2 - p1);
  // The first term comes from B moving with alpha, the second from A, whose log-derivative is
  // -(alpha + n / alpha).
  const double d_alpha =
      a * (n / (alpha * alpha) + 1.0) * (std::pow(r2, -n) - std::pow(r1, -n)) - t * (alpha + n / alpha);
  const double d_n =
      (std::log(n / alpha) + 1.0) * t - t / m +
      (a / m) * (p2 * (-std::log(r2) - (1.0 / alpha) * m / r2) - p1 * (-std::log(r1) - (1.0 / alpha) * m / r1));
  return {d_alpha, d_n};
}

std::optional<FusedTopology> recognize(const model::UnbinnedChannel& ch, bool mode) {
  if (!mode || ch.processes.size() != 2) return std::nullopt;
  const auto& p0 = ch.processes[0];
  const auto& p1 = ch.processes[1];
  const std::string_view tag0 = p0.pdf->pdf_tag(), tag1 = p1.pdf->pdf_tag();
  const auto obs0 = p0.pdf->observables(), obs1 = p1.pdf->observables();
  if (obs0.size() != 1 || obs1.size() != 1 || obs0[0] != obs1[0]) return std::nullopt;
  // Returns the pair as (peak, exponential) whichever comes first in the channel, so the indices
  // below are read by role.
  auto pick = [&](std::string_view peak_tag) -> std::optional<std::pair<const model::Process*, const model::Process*>> {
    if (tag0 == peak_tag && tag1 == "exponential") return std::pair{&p0, &p1};
    if (tag1 == peak_tag && tag0 == "exponential") return std::pair{&p1, &p0};
    return std::nullopt;
  };
  if (auto g = pick("gaussian")) {
    const auto& gi = g->first->shape_param_indices;
    const auto& ei = g->second->shape_param_indices;
    // A parameter count that does not fit the density is no error: the search goes on and ends in
    // nullopt.
    if (gi.size() == 2 && ei.size() == 1) return GaussExp{obs0[0], gi[0], gi[1], ei[0]};
  }
  if (auto cb = pick("crystal_ball")) {
    const auto& ci = cb->first->shape_param_indices;
    const auto& ei = cb->second->shape_param_indices;
    if (ci.size() == 4 && ei.size() == 1) return CbExp{obs0[0], ci[0], ci[1], ci[2], ci[3], ei[0]};
  }
  return std::nullopt;
}

// Returns the sum of w times the log mixture as it stands, neither negated nor with a total-yield
// term. The indices in topo are used on theta unchecked, so theta must cover them, and nu follows
// process order, not roles.
Result<FusedResult> fused_gauss_exp_nll(const GaussExp& topo, const model::UnbinnedChannel& ch,
                                        std::span<const double> theta, std::array<double, 2> nu, bool want_grad) {
  const std::size_t pg = peak_position(ch, "gaussian");
  const double mu = theta[topo.mu], sigma = theta[topo.sigma], lambda = theta[topo.lambda];
  // The densities' own checks, in process order, so both paths refuse the same points.
  auto check_gauss = [&]() -> Status {
    if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
      return tl_core::refusal(
          !std::isfinite(mu) || !std::isfinite(sigma),
          format("GaussianPdf parameters must be finite with sigma > 0, got mu={}, sigma={}", mu, sigma));
    return {};
  };
  if (pg == 0) {
    TL_TRY_VOID(check_gauss());
    TL_TRY_VOID(check_lambda(lambda));
  } else {
    TL_TRY_VOID(check_lambda(lambda));
    TL_TRY_VOID(check_gauss());
  }
  const Data d = TL_TRY(column_data(ch, topo.observable));
  const ExpNorm en = TL_TRY(exp_norm(lambda, d.low, d.high, want_grad));

  GaussConst c;
  c.mu = mu;
  c.s = 1.0 / sigma;
  const double za = (d.low - mu) * c.s, zb = (d.high - mu) * c.s;
  double zg = phi_cdf(zb) - phi_cdf(za);
  // Far from the peak the two CDF values can coincide: a window of 10 to 11 sigma above mu gives 1
  // - 1 = 0. The floor keeps the logarithm and the divisions by zg below away from zero.
  if (!(std::isfinite(zg) && zg > 0.0)) zg = kMinNormal;
  const double ln_ng = std::log(sigma) + std::log(zg);
  if (want_grad) {
    const double pa = phi_pdf(za), pb = phi_pdf(zb);
    // The window's mass depends on mu and sigma only through its edges, so these derivatives need
    // just the density at za and zb.
    c.dmu = c.s * (pa - pb) / zg;
    c.dsigma = c.s * (t_f(za, pa) - t_f(zb, pb)) / zg;
    c.dlz = en.dlogz;
  }
  const double nu_g = nu[pg], nu_e = nu[1 - pg];
  c.c_g = ln_pos(nu_g) + (-kLnSqrt2Pi - ln_ng);
  c.c_e = ln_pos(nu_e) - en.log_z;
  c.lambda = lambda;
  c.inv_nu_g = inv_pos(nu_g);
  c.inv_nu_e = inv_pos(nu_e);
  c.want_grad = want_grad;
  const Sums tot = run_pass(d.n, [&](Sums& acc, std::size_t b, std::size_t e) { gauss_piece(c, d, acc, b, e); });
  return assemble(tot, pg, 2);
}

Result<FusedResult> fused_cb_exp_nll(const CbExp& topo, const model::UnbinnedChannel& ch, std::span<const double> theta,
                                     std::array<double, 2> nu, bool want_grad) {
  const std::size_t pc = peak_position(ch, "crystal_ball");
  const double mu = theta[topo.mu], sigma = theta[topo.sigma], alpha = theta[topo.alpha], n = theta[topo.n];
  const double lambda = theta[topo.lambda];
  auto check_cb = [&]() -> Status {
    if (!(std::isfinite(mu) && std::isfinite(sigma) && sigma > 0.0))
      return tl_core::refusal(
          !std::isfinite(mu) || !std::isfinite(sigma),
          format("CrystalBallPdf parameters must be finite with sigma > 0, got mu={}, sigma={}", mu, sigma));
    if (!(std::isfinite(alpha) && alpha > 0.0))
      return tl_core::refusal(!std::isfinite(alpha), format("CrystalBall alpha must be finite and > 0, got {}", alpha));
    if (!(std::isfinite(n) && n > 1.0))
      return tl_core::refusal(!std::isfinite(n), format("CrystalBall n must be finite and > 1, got {}", n));
    return {};
  };
  if (pc == 0) {
    TL_TRY_VOID(check_cb());
    TL_TRY_VOID(check_lambda(lambda));
  } else {
    TL_TRY_VOID(check_lambda(lambda));
    TL_TRY_VOID(check_cb());
  }
  const Data d = TL_TRY(column_data(ch, topo.observable));
  if (!(std::isfinite(alpha) && alpha > 0.0 && std::isfinite(n) && n > 1.0))
    return validation_error(format("CrystalBall requires alpha > 0 and n > 1, got alpha={}, n={}", alpha, n));

  CbConst c;
  c.mu = mu;
  c.s = 1.0 / sigma;
  c.alpha = alpha;
  c.n = n;
  // A and B are chosen so that tail and core meet at t = -alpha. For alpha = 1 and n = 2, log_a is
  // 0.886 and b is 1, and the tail there gives 0.886 - 2 * ln 2 = -0.5, the core's value.
  c.log_a = n * std::log(n / alpha) - 0.5 * alpha * alpha;
  c.b = n / alpha - alpha;
  const double ta = (d.low - mu) * c.s, tb = (d.high - mu) * c.s;
  double tail = 0.0;
  if (-alpha > ta) {
    const double a = std::exp(c.log_a), m = n - 1.0;
    // The upper limit is the window's end if that already lies in the tail. With alpha = 1, n = 2
    // and t from -3 to 2, this is 2.426 * (1/2 - 1/4) = 0.607, and the core adds 2.052.
    tail = (a / m) * (std::pow(c.b - std::min(tb, -alpha), -m) - std::pow(c.b - ta, -m));
    if (!(std::isfinite(tail) && tail > 0.0))
      return validation_error(format("CB tail integral not finite/positive: {}", tail));
  }
  const double c0 = std::max(ta, -alpha);
  // A window that ends at or before -alpha has no core part. The factor sqrt(2 pi) undoes the
  // CDF's normalisation, because the core here has height 1.
  const double core = tb > c0 ? (phi_cdf(tb) - phi_cdf(c0)) * kSqrt2Pi : 0.0;
  const double integral = tail + core;
  if (!(std::isfinite(integral) && integral > 0.0))
    return validation_error(format("CB normalization is not finite/positive: {}", integral));
  // The integral was taken in t; the step dx = sigma dt brings in ln sigma.
  const double ln_n = std::log(sigma) + std::log(integral);
  const ExpNorm en = TL_TRY(exp_norm(lambda, d.low, d.high, want_grad));
  if (want_grad) {
    auto ln_f = [&](double t) { return t > -alpha ? -0.5 * t * t : c.log_a - n * std::log(c.b - t); };
    const double fa = std::exp(ln_f(ta)), fb = std::exp(ln_f(tb));
    double t_alpha = 0.0, t_n = 0.0;
    // The join at -alpha also moves with alpha, but what the tail loses there the core gains,
    // since the density is continuous. The fixed-limit derivatives are therefore the whole change
    // of the integral.
    if (-alpha > ta) std::tie(t_alpha, t_n) = cb_tail_integral_derivs(alpha, n, c.log_a, c.b, ta, std::min(tb, -alpha));
    const double inv_i = 1.0 / integral;
    c.dmu = inv_i * c.s * (fa - fb);
    c.dsigma = inv_i * c.s * (t_f(ta, fa) - t_f(tb, fb));
    c.dalpha = t_alpha * inv_i;
    c.dn = t_n * inv_i;
    c.dlz = en.dlogz;
    c.a_const = -(alpha + n / alpha);
    c.a_coef = n * (n / (alpha * alpha) + 1.0);
    c.n_const = std::log(n / alpha) + 1.0;
    c.n_over_a = n / alpha;
  }
  const double nu_c = nu[pc], nu_e = nu[1 - pc];
  c.c_cb = ln_pos(nu_c) - ln_n;
  c.c_e = ln_pos(nu_e) - en.log_z;
  c.lambda = lambda;
  c.inv_nu_cb = inv_pos(nu_c);
  c.inv_nu_e = inv_pos(nu_e);
  c.want_grad = want_grad;
  const Sums tot = run_pass(d.n, [&](Sums& acc, std::size_t b, std::size_t e) { cb_piece(c, d, acc, b, e); });
  return assemble(tot, pc, 4);
}

}  // namespace tl_unbinned::fused_kernel
