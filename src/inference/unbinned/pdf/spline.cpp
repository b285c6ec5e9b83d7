/*
 * Turns a table of positive knots into a normalised density. from_knots() validates the table,
 * limits the slopes so that the cubic stays monotone between knots, and stores the log of its
 * integral. Evaluation finds the interval of a point, takes the cubic there and subtracts that
 * log. Sampling picks an interval by its share of the mass and then bisects inside it, using the
 * same cubic and interval masses as the normalisation.
 */
#include "inference/unbinned/pdf/spline.hpp"

#include <algorithm>

#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::spline {

using namespace pdf::detail;

namespace {

// +1 for +0 and above, -1 for -0 and below, NaN for NaN (never equal to another sign).
double sign_of(double v) {
  // Passing NaN through makes the equality test in fritsch_carlson_slopes fail, so such a knot
  // gets slope 0.
  if (std::isnan(v)) return v;
  return std::signbit(v) ? -1.0 : 1.0;
}

// Unnormalised mass of interval i.
double interval_mass(std::span<const double> x, std::span<const double> y, std::span<const double> m, std::size_t i) {
  const double h = x[i + 1] - x[i];
  // Exact integral of the Hermite cubic: the trapezoid plus a slope correction that vanishes for
  // equal slopes. For h = 2, y = 1 and 3, slopes 1 and 1, it is 2 * (2 + 0) = 4.
  return h * ((y[i] + y[i + 1]) / 2.0 + h * (m[i] - m[i + 1]) / 12.0);
}

// The Hermite cubic of an interval at local t in [0, 1].
inline double hermite(double t, double h, double y0, double y1, double m0, double m1) {
  // The slopes are per unit of x while t runs over [0, 1], hence the factor h on both slope terms.
  // t = 0 yields y0 and t = 1 yields y1.
  const double omt = 1.0 - t;
  return omt * omt * (1.0 + 2.0 * t) * y0 + h * t * omt * omt * m0 + t * t * (3.0 - 2.0 * t) * y1 +
         h * t * t * (t - 1.0) * m1;
}

}  // namespace

// Starts from averaged secants and then limits them interval by interval. x must be strictly
// increasing and y at least as long as x; fewer than two points give zero slopes.
std::vector<double> fritsch_carlson_slopes(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  std::vector<double> m(n, 0.0);
  if (n < 2) return m;
  std::vector<double> d(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) d[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // A change of direction marks a local extremum, where a nonzero slope would make the cubic
  // overshoot the knot.
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = sign_of(d[i - 1]) == sign_of(d[i]) ? (d[i - 1] + d[i]) / 2.0 : 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // A flat interval needs zero slopes at both ends to stay flat, and the ratios below would
    // divide by almost zero.
    if (std::abs(d[i]) < 1e-30) {
      m[i] = 0.0;
      m[i + 1] = 0.0;
      continue;
    }
    const double a = m[i] / d[i], b = m[i + 1] / d[i];
    const double s = a * a + b * b;
    // Pulls the slope ratios back onto the circle of radius 3, inside which the cubic is monotone.
    // Secants 1 and 9 start with slopes 1, 5, 9; in the first interval s = 26, so the first two
    // become about 0.59 and 2.94. Later steps only shrink a shared slope, so intervals already
    // handled stay within the limit.
    if (s > 9.0) {
      const double tau = 3.0 / std::sqrt(s);
      m[i] = tau * a * d[i];
      m[i + 1] = tau * b * d[i];
    }
  }
  return m;
}

double integrate_cubic_hermite(std::span<const double> x, std::span<const double> y, std::span<const double> m) {
  const std::size_t n = std::min({x.size(), y.size(), m.size()});
  double total = 0.0;
  // Writing i + 1 < n avoids unsigned wrap-around for empty input, which sums to 0.
  for (std::size_t i = 0; i + 1 < n; ++i) total += interval_mass(x, y, m, i);
  return total;
}

Result<SplinePdf> SplinePdf::from_knots(std::string observable, std::vector<double> knots_x,
                                        std::vector<double> knots_y) {
  const std::size_t n = knots_x.size();
  if (n < 2) return validation_error("SplinePdf requires at least 2 knots");
  if (knots_y.size() != n)
    return validation_error(format("SplinePdf: knots_x length ({}) != knots_y length ({})", n, knots_y.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const double xi = knots_x[i], yi = knots_y[i];
    // Must precede the order check below, whose comparison is false for NaN and would let it
    // through.
    if (!std::isfinite(xi) || !std::isfinite(yi))
      return validation_error(format("SplinePdf: knot {} has non-finite value (x={}, y={})", i, xi, yi));
    // With positive knots and a monotone cubic between them, the density stays positive and its
    // logarithm exists.
    if (yi <= 0.0)
      return validation_error(format("SplinePdf: knot {} has non-positive density y={} (must be > 0)", i, yi));
  }
  for (std::size_t j = 1; j < n; ++j)
    if (knots_x[j] <= knots_x[j - 1])
      return validation_error(format("SplinePdf: knots_x must be strictly increasing, but x[{}]={} >= x[{}]={}", j - 1,
                                     knots_x[j - 1], j, knots_x[j]));
  SplinePdf p;
  p.slopes_ = fritsch_carlson_slopes(knots_x, knots_y);
  // Computed before the knot vectors are moved into the members below.
  const double integral = integrate_cubic_hermite(knots_x, knots_y, p.slopes_);
  p.log_norm_ = std::log(integral);
  if (!std::isfinite(p.log_norm_)) return validation_error("SplinePdf: normalization integral is not finite");
  p.observable_ = std::move(observable);
  p.knots_x_ = std::move(knots_x);
  p.knots_y_ = std::move(knots_y);
  {
    const auto lk = EdgeLookup::make(p.knots_x_);
    p.lookup_e0_ = lk.e0;
    p.lookup_inv_width_ = lk.inv_width;
    p.lookup_uniform_ = lk.uniform;
  }
  return p;
}

double SplinePdf::value(double x) const {
  const std::size_t n = knots_x_.size();
  if (x <= knots_x_[0]) return knots_y_[0];
  if (x >= knots_x_[n - 1]) return knots_y_[n - 1];
  // NaN falls through both tests and lands on the floor below.
  if (std::isnan(x)) return kMinNormal;
  std::size_t k = EdgeLookup{lookup_e0_, lookup_inv_width_, lookup_uniform_}.upper(knots_x_, x);
  k = k == 0 ? 0 : k - 1;
  // Keeps k + 1 a valid knot. With knots 0, 1, 3 and x = 2, interval 1 gives h = 2 and t = 0.5.
  if (k > n - 2) k = n - 2;
  const double h = knots_x_[k + 1] - knots_x_[k];
  const double t = (x - knots_x_[k]) / h;
  const double v = hermite(t, h, knots_y_[k], knots_y_[k + 1], slopes_[k], slopes_[k + 1]);
  // The floor keeps the logarithm finite; a NaN also ends up here, as the comparison is false.
  return v > kMinNormal ? v : kMinNormal;
}

Status SplinePdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                 std::span<double> out) const {
  if (!params.empty()) return validation_error(format("SplinePdf expects 0 params, got {}", params.size()));
  TL_TRY_VOID(check_out("SplinePdf", events.n_events(), out.size()));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  const std::size_t n = col->size();
  // Values are gathered in a fixed stack block so that the logarithms are taken together without a
  // heap allocation; the last block may be shorter.
  double v[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    for (std::size_t i = 0; i < m; ++i) v[i] = value((*col)[start + i]);
    log_block(v, out.data() + start, m);
    for (std::size_t i = 0; i < m; ++i) out[start + i] -= log_norm_;
  }
  return {};
}

Status SplinePdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                      std::span<double> out_logp, std::span<double> out_grad) const {
  if (!out_grad.empty())
    return validation_error(format("SplinePdf out_grad must be empty (n_params=0), got len={}", out_grad.size()));
  // The parameter count and the length of out_logp are checked there.
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> SplinePdf::sample(std::span<const double> params, std::uint64_t n_events,
                                     std::span<const Bounds> support, Rng& rng) const {
  if (!params.empty()) return validation_error(format("SplinePdf expects 0 params, got {}", params.size()));
  if (support.size() != 1)
    return validation_error(format("SplinePdf sample expects 1D support, got {}D", support.size()));
  const std::size_t n = knots_x_.size();
  const double z = std::exp(log_norm_);
  std::vector<double> cdf(n, 0.0), mass(n - 1);
  for (std::size_t j = 1; j < n; ++j) {
    mass[j - 1] = interval_mass(knots_x_, knots_y_, slopes_, j - 1);
    cdf[j] = cdf[j - 1] + mass[j - 1] / z;
  }
  // Removes the rounding error of the running sum, so that the table ends exactly at 1.
  cdf[n - 1] = 1.0;
  // 4-point Gauss-Legendre rule for the partial integral of an interval.
  static constexpr double kNodes[4] = {-0.8611363115940526, -0.33998104358485626, 0.33998104358485626,
                                       0.8611363115940526};
  static constexpr double kWeights[4] = {0.34785484513745385, 0.6521451548625461, 0.6521451548625461,
                                         0.34785484513745385};
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u = uniform(rng);
    const std::size_t c = static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    // Steps back from the first entry above u to the interval that holds it. For cdf 0, 0.25, 1
    // and u = 0.625, c = 2 and i = 1, so frac = 0.5 and the target is half of mass[1].
    const std::size_t i = std::min(n - 2, c == 0 ? 0 : c - 1);
    const double span_c = cdf[i + 1] - cdf[i];
    const double frac = span_c > 0.0 ? (u - cdf[i]) / span_c : 0.5;
    const double target = frac * mass[i];
    const double x0 = knots_x_[i], h = knots_x_[i + 1] - x0;
    const double y0 = knots_y_[i], y1 = knots_y_[i + 1], m0 = slopes_[i], m1 = slopes_[i + 1];
    double lo = x0, hi = knots_x_[i + 1];
    const double eps = std::max(std::abs(h), 1.0) * 1e-14;
    // The partial mass grows with mid because the cubic is positive, so bisection applies. For h =
    // 1 it stops after 47 halvings; the cap ends it where doubles near the knots are spaced wider
    // than eps.
    for (int it = 0; it < 50; ++it) {
      const double mid = 0.5 * (lo + hi);
      const double s = clamp_to((mid - x0) / h, 0.0, 1.0);
      double partial = 0.0;
      if (s >= 1e-30) {
        double acc = 0.0;
        // Maps the nodes from [-1, 1] to [0, s]. Four points integrate a cubic exactly up to
        // rounding, so partial agrees with interval_mass at s = 1.
        for (int q = 0; q < 4; ++q) acc += kWeights[q] * hermite(s / 2.0 + (s / 2.0) * kNodes[q], h, y0, y1, m0, m1);
        partial = h * (s / 2.0) * acc;
      }
      if (partial < target)
        lo = mid;
      else
        hi = mid;
      if (hi - lo < eps) break;
    }
    draws.push_back(0.5 * (lo + hi));
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::spline
