// Small log-density models shared by the posterior, sampler and MAP tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"

namespace tl_test {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Gaussian with mean mu and precision P (row by row): nll = 0.5 (x - mu)' P (x - mu).
struct GaussianModel {
  std::vector<double> mu;
  // Holds n * n entries and must be symmetric: grad_nll returns P (x - mu), which is the gradient
  // of nll only when P equals its transpose.
  std::vector<double> precision;
  std::vector<std::pair<double, double>> bounds;  // empty: unbounded

  static GaussianModel iid(std::size_t n) {
    GaussianModel m;
    m.mu.assign(n, 0.0);
    m.precision.assign(n * n, 0.0);
    // The identity precision gives independent coordinates of unit variance, with nll = 0.5 |x|^2.
    for (std::size_t i = 0; i < n; ++i) m.precision[i * n + i] = 1.0;
    return m;
  }
  std::size_t dim() const { return mu.size(); }
  std::vector<std::string> parameter_names() const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < dim(); ++i) names.push_back("x" + std::to_string(i));
    return names;
  }
  tl_core::Bounds parameter_bounds() const {
    if (!bounds.empty()) return bounds;
    return tl_core::Bounds(dim(), {-kInf, kInf});
  }
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.5); }
  tl_core::Result<double> nll(std::span<const double> x) const {
    const std::size_t n = dim();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double r = 0.0;
      // Entry i of P (x - mu). For iid(2) at x = (3, 4) the entries are 3 and 4, so s = 9 + 16 =
      // 25 and nll = 12.5.
      for (std::size_t j = 0; j < n; ++j) r += precision[i * n + j] * (x[j] - mu[j]);
      s += (x[i] - mu[i]) * r;
    }
    return 0.5 * s;
  }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const {
    const std::size_t n = dim();
    for (std::size_t i = 0; i < n; ++i) {
      double r = 0.0;
      for (std::size_t j = 0; j < n; ++j) r += precision[i * n + j] * (x[j] - mu[j]);
      g[i] = r;
    }
    return {};
  }
};

// A model assembled from callables, for edge cases.
struct FnModel {
  std::size_t n = 1;
  tl_core::Bounds bounds;
  std::vector<double> init;
  // Both callables must be set before evaluation, because calling an empty std::function throws
  // std::bad_function_call.
  std::function<tl_core::Result<double>(std::span<const double>)> f;
  std::function<tl_core::Status(std::span<const double>, std::span<double>)> g;
  bool unnamed = false;

  std::size_t dim() const { return n; }
  std::vector<std::string> parameter_names() const {
    // The names are either absent, whatever n is, or all the same "p", so they cannot be used to
    // tell parameters apart.
    return unnamed ? std::vector<std::string>{} : std::vector<std::string>(n, "p");
  }
  tl_core::Bounds parameter_bounds() const { return bounds.empty() ? tl_core::Bounds(n, {-kInf, kInf}) : bounds; }
  std::vector<double> parameter_init() const { return init.empty() ? std::vector<double>(n, 0.0) : init; }
  tl_core::Result<double> nll(std::span<const double> x) const { return f(x); }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> out) const { return g(x, out); }
};

// nll = moved_value once x has moved away from the origin (a Computation error instead when
// error_when_moved), else 0; zero gradient.
inline FnModel step_model(std::size_t n, double moved_value, bool error_when_moved = false) {
  FnModel m;
  m.n = n;
  // Capturing by value keeps the level and the flag alive in the returned model after this
  // function has ended.
  m.f = [=](std::span<const double> x) -> tl_core::Result<double> {
    bool moved = false;
    // The test is exact: -0.0 still counts as the origin, while 1e-9 or NaN in a single coordinate
    // counts as moved.
    for (double v : x) moved = moved || v != 0.0;
    if (moved && error_when_moved) return tl_core::computation_error("bad point");
    return moved ? moved_value : 0.0;
  };
  // The gradient stays zero on both sides of the jump, so only the value or the error shows that a
  // point has moved.
  m.g = [](std::span<const double>, std::span<double> g) -> tl_core::Status {
    for (double& v : g) v = 0.0;
    return {};
  };
  return m;
}

}  // namespace tl_test
