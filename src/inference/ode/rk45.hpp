// Explicit Dormand-Prince 5(4) solver with an embedded error estimate (first same as last).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "compute/pair_lanes.hpp"
#include "core/error.hpp"
#include "inference/ode/ode_system.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/solution.hpp"
#include "inference/ode/solve_common.hpp"

namespace tl_inference::ode_adaptive {

namespace rk45_tableau {
inline constexpr double c2 = 1.0 / 5, c3 = 3.0 / 10, c4 = 4.0 / 5, c5 = 8.0 / 9;
inline constexpr double a21 = 1.0 / 5;
inline constexpr double a31 = 3.0 / 40, a32 = 9.0 / 40;
inline constexpr double a41 = 44.0 / 45, a42 = -56.0 / 15, a43 = 32.0 / 9;
inline constexpr double a51 = 19372.0 / 6561, a52 = -25360.0 / 2187, a53 = 64448.0 / 6561, a54 = -212.0 / 729;
inline constexpr double a61 = 9017.0 / 3168, a62 = -355.0 / 33, a63 = 46732.0 / 5247, a64 = 49.0 / 176,
                        a65 = -5103.0 / 18656;
inline constexpr double b1 = 35.0 / 384, b3 = 500.0 / 1113, b4 = 125.0 / 192, b5 = -2187.0 / 6784, b6 = 11.0 / 84;
// Fifth-order weights minus the embedded fourth-order ones.
inline constexpr double e1 = 35.0 / 384 - 5179.0 / 57600, e3 = 500.0 / 1113 - 7571.0 / 16695,
                        e4 = 125.0 / 192 - 393.0 / 640, e5 = -2187.0 / 6784 - -92097.0 / 339200,
                        e6 = 11.0 / 84 - 187.0 / 2100, e7 = 0.0 - 1.0 / 40;
}  // namespace rk45_tableau

// Work vectors of one solve (or of the segments of one driver run); an attempt allocates
// nothing.
struct Rk45Work {
  std::vector<double> y, k1, k2, k3, k4, k5, k6, k7, stage, y5;
  explicit Rk45Work(std::size_t n) : y(n), k1(n), k2(n), k3(n), k4(n), k5(n), k6(n), k7(n), stage(n), y5(n) {}
};

namespace detail {

using Lanes2 = tl_compute::simd::lanes::V2;

template <class T>
inline T load_lanes(const double* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store_lanes(double* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// f.template operator()<T>(i) over i = 0, 2, 4, ... with T = two lanes, then the odd last
// entry with T = double. Element-wise passes only: each entry's arithmetic is the same in
// either form.
template <class F>
[[gnu::always_inline]] inline void for_lanes(std::size_t n, F&& f) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) f.template operator()<Lanes2>(i);
  for (; i < n; ++i) f.template operator()<double>(i);
}

// std::fmax for two values that are not negative (magnitudes): the larger, or the one that
// is not NaN; written out so that it stays inline.
inline double max_magnitude(double a, double b) { return (a > b || b != b) ? a : b; }

using Mask2 = tl_compute::simd::lanes::M2;

inline Lanes2 max_magnitude(Lanes2 a, Lanes2 b) { return (a > b) | (b != b) ? a : b; }

// std::fabs, lane by lane: the sign bit cleared.
inline double abs_lanes(double v) { return std::fabs(v); }
inline Lanes2 abs_lanes(Lanes2 v) {
  Mask2 bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= Mask2{0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// sum += each lane of v, in lane order.
inline void add_in_order(double& sum, double v) { sum += v; }
inline void add_in_order(double& sum, Lanes2 v) {
  sum += v[0];
  sum += v[1];
}

}  // namespace detail

// One attempt of size h from (t, y) with k1 = f(t, y): leaves the candidate y5 and its
// derivative k7 = f(t + h, y5) in work and returns the RMS error norm. Six rhs evaluations.
template <OdeSystem S>
double rk45_step(const S& sys, double t, std::span<const double> y, std::span<const double> k1, double h, double rtol,
                 double atol, Rk45Work& w) {
  using namespace rk45_tableau;
  using detail::for_lanes;
  using detail::load_lanes;
  using detail::store_lanes;
  const std::size_t n = y.size();
  double* Y = w.stage.data();
  const double* y0 = y.data();
  const double* p1 = k1.data();
  const double *p2 = w.k2.data(), *p3 = w.k3.data(), *p4 = w.k4.data(), *p5 = w.k5.data(), *p6 = w.k6.data();
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(Y + i, load_lanes<T>(y0 + i) + h * (a21 * load_lanes<T>(p1 + i)));
  });
  sys.rhs(t + c2 * h, std::span<const double>(w.stage), std::span<double>(w.k2));
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(Y + i, load_lanes<T>(y0 + i) + h * (a31 * load_lanes<T>(p1 + i) + a32 * load_lanes<T>(p2 + i)));
  });
  sys.rhs(t + c3 * h, std::span<const double>(w.stage), std::span<double>(w.k3));
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(Y + i, load_lanes<T>(y0 + i) + h * (a41 * load_lanes<T>(p1 + i) + a42 * load_lanes<T>(p2 + i) +
                                                       a43 * load_lanes<T>(p3 + i)));
  });
  sys.rhs(t + c4 * h, std::span<const double>(w.stage), std::span<double>(w.k4));
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(Y + i, load_lanes<T>(y0 + i) + h * (a51 * load_lanes<T>(p1 + i) + a52 * load_lanes<T>(p2 + i) +
                                                       a53 * load_lanes<T>(p3 + i) + a54 * load_lanes<T>(p4 + i)));
  });
  sys.rhs(t + c5 * h, std::span<const double>(w.stage), std::span<double>(w.k5));
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(Y + i, load_lanes<T>(y0 + i) + h * (a61 * load_lanes<T>(p1 + i) + a62 * load_lanes<T>(p2 + i) +
                                                       a63 * load_lanes<T>(p3 + i) + a64 * load_lanes<T>(p4 + i) +
                                                       a65 * load_lanes<T>(p5 + i)));
  });
  sys.rhs(t + h, std::span<const double>(w.stage), std::span<double>(w.k6));
  double* y5 = w.y5.data();
  for_lanes(n, [&]<class T>(std::size_t i) {
    store_lanes<T>(y5 + i, load_lanes<T>(y0 + i) + h * (b1 * load_lanes<T>(p1 + i) + b3 * load_lanes<T>(p3 + i) +
                                                        b4 * load_lanes<T>(p4 + i) + b5 * load_lanes<T>(p5 + i) +
                                                        b6 * load_lanes<T>(p6 + i)));
  });
  sys.rhs(t + h, std::span<const double>(w.y5), std::span<double>(w.k7));
  // The squared terms go lane by lane, their sum in index order.
  const double* p7 = w.k7.data();
  double sum_sq = 0.0;
  for_lanes(n, [&]<class T>(std::size_t i) {
    using detail::abs_lanes;
    const T sc =
        atol + rtol * detail::max_magnitude(abs_lanes(load_lanes<T>(y0 + i)), abs_lanes(load_lanes<T>(y5 + i)));
    const T e = h *
                (e1 * load_lanes<T>(p1 + i) + e3 * load_lanes<T>(p3 + i) + e4 * load_lanes<T>(p4 + i) +
                 e5 * load_lanes<T>(p5 + i) + e6 * load_lanes<T>(p6 + i) + e7 * load_lanes<T>(p7 + i)) /
                sc;
    detail::add_in_order(sum_sq, e * e);
  });
  return detail::rms(sum_sq, n);
}

namespace detail {

// Step-size factor after an attempt with error norm err: 5 for an exact zero, else
// 0.9 err^(-1/5) within [0.2, 5]; a NaN err gives 5. The bounds take over at
// err = 0.18^5 = 1.8896e-4 and at err = 4.5^5 = 1845.3; a norm clearly beyond either
// (by far more than the rounding of pow and the product could move the factor) gives its
// bound without the power.
inline double rk45_factor(double err) {
  if (err < 1.88e-4) return 5.0;  // an exact zero too
  if (err > 1846.0) return 0.2;   // an infinite err too
  return fmax_inline(fmin_inline(0.9 * std::pow(err, -0.2), 5.0), 0.2);
}

// The attempt loop from (t0, y0) with checked arguments and t1 > t0. Appends every accepted
// point after t0 when dense_output, else only the final one; on failure the caller drops
// what was appended.
template <OdeSystem S>
tl_core::Status rk45_run(const S& sys, std::span<const double> y0, double t0, double t1, const OdeOptions& opts,
                         ode::OdeSolution& out, Rk45Work& w) {
  std::vector<double>& y = w.y;
  std::vector<double>& k1 = w.k1;
  y.assign(y0.begin(), y0.end());
  double t = t0;
  double h = first_step(opts, t1 - t0);
  sys.rhs(t0, y0, std::span<double>(k1));
  std::uint64_t attempts = 0;
  while (t < t1) {
    const double hs = attempt_step(h, t1 - t, opts);
    const double err =
        rk45_step(sys, t, std::span<const double>(y), std::span<const double>(k1), hs, opts.rtol, opts.atol, w);
    if (err <= 1.0) {
      t = t + hs;
      y.swap(w.y5);
      k1.swap(w.k7);
      if (opts.dense_output) out.push(t, y);
      if (t >= t1) break;
    }
    h = fmin_inline(fmax_inline(hs * rk45_factor(err), opts.h_min), opts.h_max);
    if (++attempts >= opts.max_steps) break;
  }
  if (t < t1 - opts.h_min) return tl_core::validation_error(step_budget_message("rk45", opts.max_steps, t, t1));
  if (!opts.dense_output) out.push(t, y);
  return {};
}

}  // namespace detail

// Integrates sys from t0 to t1 (t1 >= t0) with the Dormand-Prince pair.
template <OdeSystem S>
tl_core::Result<ode::OdeSolution> rk45(const S& sys, std::span<const double> y0, double t0, double t1,
                                       const OdeOptions& opts) {
  TL_TRY_VOID(detail::check_solve_args("rk45", sys.ndim(), y0, t0, t1, opts, false));
  ode::OdeSolution out;
  if (t1 - t0 == 0.0 || opts.dense_output) out.push(t0, y0);
  if (t1 - t0 == 0.0) return out;
  Rk45Work work(y0.size());
  TL_TRY_VOID(detail::rk45_run(sys, y0, t0, t1, opts, out, work));
  return out;
}

}  // namespace tl_inference::ode_adaptive
