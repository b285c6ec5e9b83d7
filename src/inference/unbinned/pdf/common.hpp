// Shared pieces of the one-dimensional densities: the checks every batch call makes in the
// same order, the standard normal functions and the uniform draw.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"
#include "inference/unbinned/pdf.hpp"
#include "inference/unbinned/vmath.hpp"
#include "support/special.hpp"

namespace tl_unbinned::pdf::detail {

using tl_core::computation_error;
using tl_core::validation_error;
using tl_unbinned::detail::format;
using vmath::exp_block;
using vmath::log_block;

inline constexpr double kMinNormal = 2.2250738585072014e-308;
inline constexpr double kLnMinNormal = -708.3964185322641;
inline constexpr double kLnSqrt2Pi = 0.9189385332046727;
inline constexpr double kSqrt2Pi = 2.5066282746310002;
inline constexpr double kSqrt2 = 1.4142135623730951;
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t kMaxProposals = 100001;

// Phi(z) = erfc(-z / sqrt 2) / 2; erfc gives 0 at +inf, 2 at -inf and NaN for NaN.
inline double phi_cdf(double z) { return 0.5 * std::erfc(-z / kSqrt2); }
inline double phi_pdf(double z) { return std::exp(-kLnSqrt2Pi - 0.5 * z * z); }
// erfc^-1 with the ends mapped to +-inf before the library call.
inline double erfc_inv(double q) {
  if (q <= 0.0) return kInf;
  if (q >= 2.0) return -kInf;
  return tl_support::special::erfc_inv(q);
}
// Standard normal quantile -sqrt2 * erfc^-1(2p).
inline double normal_quantile(double p) { return -kSqrt2 * erfc_inv(2.0 * p); }

// u = (r + 0.5) * 2^-64 from the next 64-bit output; 0 < u <= 1.
inline double uniform(Rng& rng) {
  const double r = static_cast<double>(rng.next_u64());
  return (r + 0.5) * 0x1p-64;
}

inline double clamp_to(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// "X out length mismatch: expected {}, got {}"; the name is built only for the refusal.
inline Status check_out(std::string_view type, std::size_t n_events, std::size_t len) {
  if (len == n_events) return {};
  return tl_core::check_length({}, format("{} out", type), len, n_events);
}
inline Status check_out_grad(std::string_view type, std::size_t n_events, std::size_t logp_len, std::size_t grad_len,
                             std::size_t n_params) {
  if (logp_len != n_events) return tl_core::check_length({}, format("{} out_logp", type), logp_len, n_events);
  if (grad_len != logp_len * n_params)
    return tl_core::check_length({}, format("{} out_grad", type), grad_len, logp_len * n_params);
  return {};
}

struct Column1d {
  std::span<const double> x;
  double low = 0.0;
  double high = 0.0;
};

// Column, bounds and (unless skipped) low < high of one observable.
inline Result<Column1d> column_and_bounds(const EventStore& events, const std::string& name, bool check_order = true) {
  auto col = events.column(name);
  if (!col) return validation_error(format("missing column '{}'", name));
  auto b = events.bounds(name);
  if (!b) return validation_error(format("missing bounds for '{}'", name));
  if (check_order && !(b->first < b->second))
    return validation_error(
        format("invalid bounds for '{}': expected low < high, got ({}, {})", name, b->first, b->second));
  return Column1d{*col, b->first, b->second};
}

// The support checks shared by the parametric samplers.
inline Status check_support_count(std::string_view type, std::span<const Bounds> support) {
  if (support.size() != 1)
    return validation_error(format("{} sample expects 1D support, got {}", type, support.size()));
  return {};
}
inline Status check_finite_support(std::string_view type, Bounds s) {
  if (!(std::isfinite(s.first) && std::isfinite(s.second) && s.first < s.second))
    return validation_error(
        format("{} sample requires finite support with low < high, got ({}, {})", type, s.first, s.second));
  return {};
}

// One observable, one column of draws, no weights.
inline Result<EventStore> store_of_draws(const std::string& name, Bounds support, std::vector<double> draws) {
  std::vector<ObservableSpec> specs{ObservableSpec::branch(name, support)};
  std::vector<EventStore::Column> cols;
  cols.emplace_back(name, std::move(draws));
  return EventStore::from_columns(std::move(specs), std::move(cols), std::nullopt);
}

// Safe reservation for a draw count from outside: the store holds them all anyway, but a
// huge request must not reserve before the first draw can fail.
inline std::size_t reserve_hint(std::uint64_t n) { return static_cast<std::size_t>(n < (1u << 24) ? n : (1u << 24)); }

}  // namespace tl_unbinned::pdf::detail

namespace tl_unbinned::pdf::detail {

// Trapezoid cumulative table over an equal grid: c[0] = 0, c[i] = c[i-1] + max(dx (y[i-1] + y[i]) / 2, 0).
// Returns the total before normalising (the table is divided by it when positive and finite).
inline double trapezoid_cdf(std::span<const double> y, double dx, std::vector<double>& c) {
  c.assign(y.size(), 0.0);
  for (std::size_t i = 1; i < y.size(); ++i) c[i] = c[i - 1] + std::max(dx * (y[i - 1] + y[i]) / 2.0, 0.0);
  const double total = c.empty() ? 0.0 : c.back();
  if (total > 0.0 && std::isfinite(total))
    for (double& v : c) v /= total;
  return total;
}

// The grid point where the normalised table reaches u, linear inside a cell.
inline double invert_table(std::span<const double> xs, std::span<const double> c, double u) {
  const std::size_t k = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), u) - c.begin());
  if (k == 0) return xs[0];
  if (k >= c.size()) return xs[c.size() - 1];
  if (c[k] > c[k - 1]) return xs[k - 1] + (u - c[k - 1]) * (xs[k] - xs[k - 1]) / (c[k] - c[k - 1]);
  return xs[k - 1];
}

}  // namespace tl_unbinned::pdf::detail

namespace tl_unbinned::pdf::detail {

// ln Z of a Gaussian kernel at c of bandwidth 1/inv_h truncated to [low, high], with the
// floor ln(smallest normal) when the mass is not positive.
inline double kernel_log_mass(double c, double inv_h, double low, double high) {
  const double z = phi_cdf((high - c) * inv_h) - phi_cdf((low - c) * inv_h);
  return (std::isfinite(z) && z > 0.0) ? std::log(z) : kLnMinNormal;
}

inline Status check_support_match(std::string_view type, std::string_view what, double low, double high, Bounds b) {
  if (std::abs(b.first - low) > 1e-12 || std::abs(b.second - high) > 1e-12)
    return validation_error(
        format("{} support mismatch: pdf=[{}, {}], {}=({}, {})", type, low, high, what, b.first, b.second));
  return {};
}

// One draw of a Gaussian kernel at c truncated to [low, high] by the inverse CDF.
inline Result<double> truncated_kernel_draw(std::string_view type, double c, double h, double low, double high,
                                            double u2) {
  double plo = phi_cdf((low - c) / h), phi = phi_cdf((high - c) / h);
  if (!(plo < phi) || !std::isfinite(plo) || !std::isfinite(phi))
    return validation_error(
        format("{} sample kernel has invalid truncated CDF range: Phi(z_low)={}, Phi(z_high)={}", type, plo, phi));
  plo = clamp_to(plo, 1e-15, 1.0 - 1e-15);
  phi = clamp_to(phi, 1e-15, 1.0 - 1e-15);
  if (plo >= phi)
    return validation_error(
        format("{} sample kernel has degenerate truncated CDF range after clamping: [{}, {}]", type, plo, phi));
  const double p = plo + (phi - plo) * u2;
  return clamp_to(c + h * normal_quantile(p), low, high);
}

}  // namespace tl_unbinned::pdf::detail

namespace tl_unbinned::pdf::detail {

// Two-pass log-sum-exp over kernels t_j = log_coef[j] - z_j^2 / 2 - ln sqrt(2 pi); writes
// e_j = exp(t_j - m) into `e` and returns (m, s), or the density's error.
struct Lse {
  double m = 0.0;
  double s = 0.0;
};
// t_j = log_coef[j] - z_j^2 / 2 - ln sqrt(2 pi) of every kernel into t; returns their
// maximum (-inf when every t_j is -inf). Four running maxima keep the loop free of one long
// dependency chain; the maximum itself does not depend on the order.
inline double kernel_terms(double x, const double* centers, const double* log_coef, double inv_h, double* t,
                           std::size_t n) {
  double m[4] = {-kInf, -kInf, -kInf, -kInf};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const double z = (x - centers[j + l]) * inv_h;
      t[j + l] = log_coef[j + l] - 0.5 * z * z - kLnSqrt2Pi;
      m[l] = t[j + l] > m[l] ? t[j + l] : m[l];
    }
  }
  for (; j < n; ++j) {
    const double z = (x - centers[j]) * inv_h;
    t[j] = log_coef[j] - 0.5 * z * z - kLnSqrt2Pi;
    m[0] = t[j] > m[0] ? t[j] : m[0];
  }
  const double a = m[0] > m[1] ? m[0] : m[1], b = m[2] > m[3] ? m[2] : m[3];
  return a > b ? a : b;
}

// Sum of a * b over n entries (b = nullptr: of a alone), in four partial sums combined as
// (s0 + s1) + (s2 + s3).
inline double sum4(const double* a, const double* b, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = 0;
  if (b) {
    for (; j + 4 <= n; j += 4)
      for (std::size_t l = 0; l < 4; ++l) s[l] += a[j + l] * b[j + l];
    for (; j < n; ++j) s[0] += a[j] * b[j];
  } else {
    for (; j + 4 <= n; j += 4)
      for (std::size_t l = 0; l < 4; ++l) s[l] += a[j + l];
    for (; j < n; ++j) s[0] += a[j];
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Two-pass log-sum-exp over the kernels at x: e_j = exp(t_j - m) into e, returns (m, s).
inline Result<Lse> kernel_lse(std::string_view type, double x, std::span<const double> centers,
                              std::span<const double> log_coef, double inv_h, std::span<double> e) {
  if (!std::isfinite(x)) return validation_error(format("{} requires finite x", type));
  const std::size_t n = centers.size();
  const double m = kernel_terms(x, centers.data(), log_coef.data(), inv_h, e.data(), n);
  if (!std::isfinite(m)) return validation_error(format("{} failed to compute kernel logsumexp (all -inf)", type));
  for (std::size_t j = 0; j < n; ++j) e[j] -= m;
  exp_block(e.data(), e.data(), n);
  const double s = sum4(e.data(), nullptr, n);
  if (!std::isfinite(s) || !(s > 0.0))
    return validation_error(format("{} kernel sum underflow/NaN for x={}: s_sum={}", type, x, s));
  return Lse{m, s};
}

// Kernel-major (i * s_count + s) to parameter-major (s * n + i).
inline std::vector<double> transpose(std::span<const double> d, std::size_t n, std::size_t s_count) {
  std::vector<double> t(d.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < s_count; ++s) t[s * n + i] = d[i * s_count + s];
  return t;
}

}  // namespace tl_unbinned::pdf::detail

namespace tl_unbinned::pdf::detail {

// Interval lookup over sorted edges without mispredicted branches: a direct index for
// (nearly) equal spacing, corrected against the edges themselves, else a branchless
// bisection. Stores no pointer, so the owning density may be copied freely.
struct EdgeLookup {
  double e0 = 0.0;
  double inv_width = 0.0;
  bool uniform = false;

  static EdgeLookup make(std::span<const double> e) {
    EdgeLookup l;
    const std::size_t n = e.size();
    if (n < 2) return l;
    const double w = (e[n - 1] - e[0]) / static_cast<double>(n - 1);
    bool uniform = w > 0.0 && std::isfinite(w);
    for (std::size_t i = 0; uniform && i + 1 < n; ++i) uniform = std::abs((e[i + 1] - e[i]) - w) <= 1e-6 * w;
    l.e0 = e[0];
    l.inv_width = uniform ? 1.0 / w : 0.0;
    l.uniform = uniform;
    return l;
  }

  // Number of edges <= x (std::upper_bound's position) for a finite x.
  std::size_t upper(std::span<const double> e, double x) const {
    const std::size_t n = e.size();
    if (uniform) {
      const double g = std::floor((x - e0) * inv_width) + 1.0;
      std::size_t k = g <= 0.0 ? 0 : (g >= static_cast<double>(n) ? n : static_cast<std::size_t>(g));
      while (k < n && e[k] <= x) ++k;
      while (k > 0 && e[k - 1] > x) --k;
      return k;
    }
    const double* base = e.data();
    std::size_t len = n;
    while (len > 1) {
      const std::size_t half = len / 2;
      base = base[half - 1] <= x ? base + half : base;
      len -= half;
    }
    return static_cast<std::size_t>(base - e.data()) + (len == 1 && base[0] <= x ? 1 : 0);
  }
};

// Events are taken in blocks of kBlock so that logarithms run through the vectorised kernel
// (within 1 ulp of std::log) from stack buffers.
inline constexpr std::size_t kBlock = 256;

}  // namespace tl_unbinned::pdf::detail
