#include "inference/unbinned/pdf/chebyshev.hpp"

#include <algorithm>
#include <cstring>

#include "compute/lanes.hpp"
#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"
#include "support/numeric.hpp"

namespace tl_unbinned::pdf::chebyshev {

using namespace pdf::detail;

namespace {

// 1 + sum_{k=1..n} c_k T_k(x').
inline double series(std::span<const double> c, std::size_t n, double xp) {
  double f = 1.0;
  double t_prev = 1.0, t = xp;
  // T_1 = x' is used as it stands and the recurrence starts at k = 2. For x' = 0.5 it gives T_2 =
  // 2 * 0.5 * 0.5 - 1 = -0.5 and T_3 = 2 * 0.5 * -0.5 - 0.5 = -1. The caller must keep n within
  // c.size().
  for (std::size_t k = 1; k <= n; ++k) {
    if (k > 1) {
      const double next = 2.0 * xp * t - t_prev;
      t_prev = t;
      t = next;
    }
    f += c[k - 1] * t;
  }
  return f;
}

// Maps [low, high] onto [-1, 1]: with bounds (0, 10), x = 2.5 becomes (5 - 10) / 10 = -0.5. The
// clamp absorbs rounding at the edges and also gives an x beyond a bound the value at that edge;
// beyond [-1, 1] the polynomials grow quickly.
inline double mapped(double x, double low, double high) {
  return clamp_to((2.0 * x - (low + high)) / (high - low), -1.0, 1.0);
}

// Integral without the derivative vector.
Result<double> integral(std::size_t n_coef, std::span<const double> c, double low, double high) {
  const double w = high - low;
  if (!(w > 0.0 && std::isfinite(w)))
    return validation_error(format("ChebyshevPdf invalid bounds: expected low < high, got ({}, {})", low, high));
  double i = w;
  // Odd T_k integrate to zero over [-1, 1] and even ones to 2 / (1 - k^2); the change of variable
  // multiplies by w / 2. With w = 10 and c_2 = 0.3 the term is 10 * 0.3 / (1 - 4) = -1, so I = 9.
  for (std::size_t k = 2; k <= n_coef; k += 2) i += w * c[k - 1] / (1.0 - static_cast<double>(k * k));
  if (!(i > 0.0 && std::isfinite(i)))
    return validation_error(format("ChebyshevPdf normalization integral is not finite/positive: {}", i));
  return i;
}

// x' and f(x') of a block of events (k outer, events inner, so the recurrence runs across
// events); the first event whose f is not positive and finite is refused, by its index.
Status block_series(std::span<const double> c, std::size_t order, const double* x, std::size_t m, std::size_t first,
                    double low, double high, double* xp, double* f) {
  // On entering step k, tp holds T_{k-2} and tc holds T_{k-1} for each event of the block.
  double tp[kBlock], tc[kBlock];
  for (std::size_t i = 0; i < m; ++i) {
    xp[i] = mapped(x[i], low, high);
    tp[i] = 1.0;
    tc[i] = xp[i];
    f[i] = order >= 1 ? 1.0 + c[0] * xp[i] : 1.0;
  }
  for (std::size_t k = 2; k <= order; ++k) {
    const double ck = c[k - 1];
    for (std::size_t i = 0; i < m; ++i) {
      const double next = 2.0 * xp[i] * tc[i] - tp[i];
      tp[i] = tc[i];
      tc[i] = next;
      f[i] += ck * next;
    }
  }
  for (std::size_t i = 0; i < m; ++i)
    if (!(f[i] > 0.0 && std::isfinite(f[i])))
      return validation_error(
          format("ChebyshevPdf is non-positive at data event {}: f={} (x={}, x'={})", first + i, f[i], x[i], xp[i]));
  return {};
}

// Orders up to this take the lane pass.
constexpr std::size_t kMaxLaneOrder = 8;

// The event-independent inputs of the lane pass: x' = (2 x - sum) / width.
struct ChebLane {
  double sum = 0.0, width = 0.0, log_i = 0.0;
  // Entries past the order in use stay zero, as do the odd-k entries of dk, whose polynomials add
  // nothing to I.
  double c[kMaxLaneOrder] = {};
  double dk[kMaxLaneOrder] = {};  // d ln I / d c_{k+1}
};

// Compiles the lane body per instruction set, giving the avx2 and portable versions of
// cheb_grad_lanes called below. It has to follow ChebLane, which both take as input.
#define TL_LANE_BODY "inference/unbinned/pdf/chebyshev_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

Status check_batch_params(std::size_t order, std::span<const double> p) {
  if (p.size() != order)
    return validation_error(format("ChebyshevPdf expects {} params (c_1..c_{}), got {}", order, order, p.size()));
  if (!tl_support::all_finite(p)) return tl_core::refusal(true, "ChebyshevPdf params must be finite");
  return {};
}

}  // namespace

Status ChebyshevPdf::guardrail_check_positive(std::size_t order, std::span<const double> c) {
  if (order == 0 || c.empty()) return {};
  const std::size_t n = std::min(order, c.size());
  for (int k = 0; k < 128; ++k) {
    // The points are midpoints of 128 equal cells, from -0.9921875 to 0.9921875, so the edges are
    // not tested. With c_1 = -1.005 the last point gives f of about 0.003 and passes, though f(1)
    // = -0.005; the per-event tests catch an event there.
    const double xp = (k + 0.5) * 2.0 / 128.0 - 1.0;
    const double f = series(c, n, xp);
    if (!(f > 0.0 && std::isfinite(f)))
      return validation_error(
          format("ChebyshevPdf is non-positive on support (guardrail failed): f(x')={} at x'={}", f, xp));
  }
  return {};
}

Result<std::pair<double, std::vector<double>>> ChebyshevPdf::normalization_and_dlogi_dc(std::size_t order,
                                                                                        std::span<const double> c,
                                                                                        double low, double high) {
  const double i = TL_TRY(integral(c.size(), c, low, high));
  const double w = high - low;
  std::vector<double> d(order, 0.0);
  // Only even k contribute, as in integral(), and odd entries keep their zero. With w = 10, c_2 =
  // 0.3 and I = 9, d[1] is 10 / (1 - 4) / 9, about -0.370.
  for (std::size_t k = 2; k <= order; k += 2) d[k - 1] = w / (1.0 - static_cast<double>(k * k)) / i;
  return std::pair{i, std::move(d)};
}

Status ChebyshevPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                    std::span<double> out) const {
  TL_TRY_VOID(check_batch_params(order_, params));
  TL_TRY_VOID(guardrail_check_positive(order_, params));
  TL_TRY_VOID(check_out("ChebyshevPdf", events.n_events(), out.size()));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_));
  const double log_i = std::log(TL_TRY(integral(params.size(), params, col.low, col.high)));
  const std::size_t n = col.x.size();
  double f[kBlock], xp[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    // A refusal here returns at once, leaving the results of earlier blocks in out, so out is
    // meaningful only on success.
    TL_TRY_VOID(block_series(params, order_, col.x.data() + start, m, start, col.low, col.high, xp, f));
    log_block(f, out.data() + start, m);
    for (std::size_t i = 0; i < m; ++i) out[start + i] -= log_i;
  }
  return {};
}

Status ChebyshevPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                         std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_batch_params(order_, params));
  TL_TRY_VOID(guardrail_check_positive(order_, params));
  TL_TRY_VOID(check_out_grad("ChebyshevPdf", events.n_events(), out_logp.size(), out_grad.size(), order_));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_));
  const double in = TL_TRY(integral(params.size(), params, col.low, col.high));
  const double log_i = std::log(in);
  const double w = col.high - col.low;
  const std::size_t order = order_;
  const std::size_t n = col.x.size();
  // Order 0 has no gradient columns and higher orders would overrun the fixed arrays of ChebLane,
  // so both go to the block-wise loop.
  if (order >= 1 && order <= kMaxLaneOrder) {
    ChebLane lc;
    lc.sum = col.low + col.high;
    lc.width = w;
    lc.log_i = log_i;
    for (std::size_t k = 1; k <= order; ++k) {
      lc.c[k - 1] = params[k - 1];
      lc.dk[k - 1] = k % 2 == 0 ? w / (1.0 - static_cast<double>(k * k)) / in : 0.0;
    }
    bool ok;
    if (tl_compute::simd::lanes::wide())
      ok = avx2::cheb_grad_lanes(lc, order, col.x.data(), n, out_logp.data(), out_grad.data());
    else
      ok = portable::cheb_grad_lanes(lc, order, col.x.data(), n, out_logp.data(), out_grad.data());
    if (ok) return {};
    // Some f is not positive: the block-wise pass below names the first such event.
  }
  double f[kBlock], xp[kBlock], inv_f[kBlock], tp[kBlock], tc[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    TL_TRY_VOID(block_series(params, order, col.x.data() + start, m, start, col.low, col.high, xp, f));
    log_block(f, out_logp.data() + start, m);
    for (std::size_t i = 0; i < m; ++i) {
      out_logp[start + i] -= log_i;
      inv_f[i] = 1.0 / f[i];
    }
    // T_k(x') / f - d ln I / d c_k, the recurrence run again column by column.
    if (order == 0) continue;
    // The gradient is stored event by event with order columns each, so this block's rows begin at
    // start * order.
    double* g = out_grad.data() + start * order;
    for (std::size_t i = 0; i < m; ++i) {
      tp[i] = 1.0;
      tc[i] = xp[i];
      g[i * order] = xp[i] * inv_f[i];
    }
    for (std::size_t k = 2; k <= order; ++k) {
      const double dk = k % 2 == 0 ? w / (1.0 - static_cast<double>(k * k)) / in : 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        const double next = 2.0 * xp[i] * tc[i] - tp[i];
        tp[i] = tc[i];
        tc[i] = next;
        g[i * order + k - 1] = next * inv_f[i] - dk;
      }
    }
  }
  return {};
}

Result<EventStore> ChebyshevPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                        std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_batch_params(order_, params));
  TL_TRY_VOID(check_support_count("ChebyshevPdf", support));
  TL_TRY_VOID(guardrail_check_positive(order_, params));
  TL_TRY_VOID(check_finite_support("ChebyshevPdf", support[0]));
  const auto [low, high] = support[0];
  // Since |T_k| <= 1 on [-1, 1], 1 + sum |c_k| bounds f from above. For c = (0.5, -0.3) the bound
  // is 1.8 and the mean of f is 1.1, so about 61% of proposals are accepted.
  double f_max = 1.0;
  for (double c : params) f_max += std::abs(c);
  if (!(f_max > 0.0 && std::isfinite(f_max)))
    return validation_error(format("ChebyshevPdf sample has invalid f_max bound: {}", f_max));
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    bool accepted = false;
    // Each trial that reaches the acceptance test uses two uniforms, one for x and one for the
    // height, so how far rng advances depends on the parameters as well as on n_events. The cap
    // turns a very low acceptance rate into an error instead of an endless loop.
    for (std::uint64_t trial = 0; trial < kMaxProposals; ++trial) {
      const double x = low + (high - low) * uniform(rng);
      const double xp = mapped(x, low, high);
      const double f = series(params, order_, xp);
      if (!(f > 0.0 && std::isfinite(f)))
        return validation_error(format("ChebyshevPdf is non-positive during sampling: f={} (x={}, x'={})", f, x, xp));
      if (f >= f_max * uniform(rng)) {
        draws.push_back(clamp_to(x, low, high));
        accepted = true;
        break;
      }
    }
    if (!accepted) return computation_error("ChebyshevPdf sample rejection loop exceeded max iterations");
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::chebyshev
