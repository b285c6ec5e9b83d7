// Parametric systems dy/dt = f(t, y, p) for forward sensitivities, and their default
// central-difference Jacobians. Jacobians are row-major blocks: jac_y n x n, jac_params n x np.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <span>
#include <vector>

namespace tl_inference::ode_adaptive {

template <class S>
concept ParamOdeSystem =
    requires(const S& s, double t, std::span<const double> y, std::span<const double> p, std::span<double> out) {
      { s.ndim() } -> std::convertible_to<std::size_t>;
      { s.nparams() } -> std::convertible_to<std::size_t>;
      s.rhs_param(t, y, p, out);
    };

// Systems with their own Jacobians; jac is all zero on entry.
template <class S>
concept ParamOdeSystemWithJacY =
    ParamOdeSystem<S> && requires(const S& s, double t, std::span<const double> y, std::span<const double> p,
                                  std::span<double> jac) { s.jac_y(t, y, p, jac); };
template <class S>
concept ParamOdeSystemWithJacParams =
    ParamOdeSystem<S> && requires(const S& s, double t, std::span<const double> y, std::span<const double> p,
                                  std::span<double> jac) { s.jac_params(t, y, p, jac); };

// Scratch of the default Jacobians, owned by the caller so that evaluations allocate nothing.
struct ParamJacobianScratch {
  std::vector<double> y, p, f_plus, f_minus;
  ParamJacobianScratch(std::size_t n, std::size_t np) : y(n), p(np), f_plus(n), f_minus(n) {}
};

// df/dy by central differences, step (|y_j| + 1) 1e-8, the upward perturbation first: 2n
// rhs_param evaluations.
template <ParamOdeSystem S>
void default_jac_y(const S& sys, double t, std::span<const double> y, std::span<const double> p, std::span<double> jac,
                   ParamJacobianScratch& w) {
  const std::size_t n = y.size();
  std::copy(y.begin(), y.end(), w.y.begin());
  for (std::size_t j = 0; j < n; ++j) {
    const double s = w.y[j];
    const double h = (std::fabs(s) + 1.0) * 1e-8;
    w.y[j] = s + h;
    sys.rhs_param(t, std::span<const double>(w.y), p, std::span<double>(w.f_plus));
    w.y[j] = s - h;
    sys.rhs_param(t, std::span<const double>(w.y), p, std::span<double>(w.f_minus));
    w.y[j] = s;
    for (std::size_t i = 0; i < n; ++i) jac[i * n + j] = (w.f_plus[i] - w.f_minus[i]) / (h + h);
  }
}

// df/dp the same way over the parameters: 2 np evaluations.
template <ParamOdeSystem S>
void default_jac_params(const S& sys, double t, std::span<const double> y, std::span<const double> p,
                        std::span<double> jac, ParamJacobianScratch& w) {
  const std::size_t n = y.size();
  const std::size_t np = p.size();
  std::copy(p.begin(), p.end(), w.p.begin());
  for (std::size_t k = 0; k < np; ++k) {
    const double s = w.p[k];
    const double h = (std::fabs(s) + 1.0) * 1e-8;
    w.p[k] = s + h;
    sys.rhs_param(t, y, std::span<const double>(w.p), std::span<double>(w.f_plus));
    w.p[k] = s - h;
    sys.rhs_param(t, y, std::span<const double>(w.p), std::span<double>(w.f_minus));
    w.p[k] = s;
    for (std::size_t i = 0; i < n; ++i) jac[i * np + k] = (w.f_plus[i] - w.f_minus[i]) / (h + h);
  }
}

template <ParamOdeSystem S>
void param_jac_y(const S& sys, double t, std::span<const double> y, std::span<const double> p, std::span<double> jac,
                 ParamJacobianScratch& w) {
  if constexpr (ParamOdeSystemWithJacY<S>) {
    (void)w;
    sys.jac_y(t, y, p, jac);
  } else {
    default_jac_y(sys, t, y, p, jac, w);
  }
}

template <ParamOdeSystem S>
void param_jac_params(const S& sys, double t, std::span<const double> y, std::span<const double> p,
                      std::span<double> jac, ParamJacobianScratch& w) {
  if constexpr (ParamOdeSystemWithJacParams<S>) {
    (void)w;
    sys.jac_params(t, y, p, jac);
  } else {
    default_jac_params(sys, t, y, p, jac, w);
  }
}

}  // namespace tl_inference::ode_adaptive
