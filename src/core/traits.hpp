// The model interface every statistical model implements, and the generic helpers
// (prepared form, fused value+gradient) the algorithms use to reach it.
//
// A model type M provides, all const and safe to call concurrently:
//   std::size_t dim() const;
//   std::vector<std::string> parameter_names() const;
//   std::vector<std::pair<double,double>> parameter_bounds() const;   // lower == upper: fixed
//   std::vector<double> parameter_init() const;
//   Result<double> nll(std::span<const double> x) const;
//   Status grad_nll(std::span<const double> x, std::span<double> grad) const;   // grad.size() == dim()
// and optionally
//   static constexpr bool prefers_fused_nll_grad = true;
//   P prepared() const;            // P offers Result<double> nll(std::span<const double>)
//   Result<double> nll_grad_prepared(P& prepared, std::span<const double> x, std::span<double> grad) const;
//   std::vector<std::string> divergence_warnings(std::span<const double> x) const;  // see below
// The gradient is written into caller-owned storage so that hot loops allocate nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tl_core {

using Bounds = std::vector<std::pair<double, double>>;

template <class M>
concept LogDensityModel = requires(const M& m, std::span<const double> x, std::span<double> g) {
  { m.dim() } -> std::convertible_to<std::size_t>;
  { m.parameter_names() } -> std::convertible_to<std::vector<std::string>>;
  { m.parameter_bounds() } -> std::convertible_to<Bounds>;
  { m.parameter_init() } -> std::convertible_to<std::vector<double>>;
  { m.nll(x) } -> std::same_as<Result<double>>;
  { m.grad_nll(x, g) } -> std::same_as<Status>;
};

template <class M>
constexpr bool prefers_fused_nll_grad() {
  if constexpr (requires { M::prefers_fused_nll_grad; }) {
    return M::prefers_fused_nll_grad;
  } else {
    return false;
  }
}

// Default prepared form: the model itself.
template <class M>
struct DefaultPrepared {
  const M* model;
  Result<double> nll(std::span<const double> x) const { return model->nll(x); }
};

template <class M>
auto make_prepared(const M& m) {
  if constexpr (requires { m.prepared(); }) {
    return m.prepared();
  } else {
    return DefaultPrepared<M>{&m};
  }
}

template <class M>
using PreparedOf = decltype(make_prepared(std::declval<const M&>()));

// True when the model builds a prepared form of its own (its grad_nll would build it again on
// every call); false for models that are their own prepared form.
template <class M>
constexpr bool has_own_prepared() {
  return requires(const M& m) { m.prepared(); };
}

// Value and gradient together. The default evaluates the prepared value first and
// calls grad_nll only when the value succeeded.
template <class M, class P>
Result<double> nll_grad_prepared(const M& m, P& prepared, std::span<const double> x, std::span<double> grad) {
  if constexpr (requires { m.nll_grad_prepared(prepared, x, grad); }) {
    return m.nll_grad_prepared(prepared, x, grad);
  } else {
    auto v = prepared.nll(x);
    if (!v) return v;
    auto g = m.grad_nll(x, grad);
    if (!g) return fail(std::move(g).error());
    return v;
  }
}

// The natural width of each parameter (a constraint width, say), which preconditions the
// minimisation; empty for models that offer none (they are searched in their own coordinates).
template <class M>
std::vector<double> parameter_scales(const M& m) {
  if constexpr (requires {
                  { m.parameter_scales() } -> std::convertible_to<std::vector<double>>;
                }) {
    return m.parameter_scales();
  } else {
    return {};
  }
}

// Why a minimum reached at x is no finite optimum of the model (its estimates diverge, as
// under separation); empty for models that cannot tell. A full fit reports them as warnings
// and is then not converged.
template <class M>
std::vector<std::string> divergence_warnings(const M& m, std::span<const double> x) {
  if constexpr (requires {
                  { m.divergence_warnings(x) } -> std::convertible_to<std::vector<std::string>>;
                }) {
    return m.divergence_warnings(x);
  } else {
    return {};
  }
}

// Convenience for non-hot callers: gradient as a new vector.
template <class M>
Result<std::vector<double>> grad_nll_vec(const M& m, std::span<const double> x) {
  std::vector<double> g(m.dim(), 0.0);
  auto s = m.grad_nll(x, g);
  if (!s) return fail(std::move(s).error());
  return g;
}

}  // namespace tl_core
