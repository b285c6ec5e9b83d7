// Forward sensitivities: the state y and S = dy/dp (n x np) integrated together, with
// dS/dt = J_y S + J_p and S(t0) = 0, by any of the adaptive solvers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/ode/esdirk4.hpp"
#include "inference/ode/lsoda.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/param_system.hpp"
#include "inference/ode/rk45.hpp"

namespace tl_inference::ode_adaptive {

enum class SensitivitySolver { Rk45, Esdirk4, Lsoda };

struct OdeSensitivitySolution {
  std::vector<double> t;
  std::vector<std::vector<double>> y;
  // sens[k][i][j] = dy_i/dp_j at t[k].
  std::vector<std::vector<std::vector<double>>> sens;
};

// The state followed by np blocks of n: z[n (k + 1) + i] = dy_i/dp_k (parameter-major). Its
// Jacobian is the central-difference default over the whole augmented state. Evaluations
// share scratch, so one instance serves one solve at a time.
template <ParamOdeSystem S>
class AugmentedSensitivitySystem {
 public:
  AugmentedSensitivitySystem(const S& system, std::span<const double> params, std::size_t n_states)
      : system_(system),
        params_(params),
        n_(n_states),
        np_(params.size()),
        jy_(n_ * n_),
        jp_(n_ * np_),
        scratch_(n_, np_) {}

  std::size_t ndim() const { return n_ + n_ * np_; }

  void rhs(double t, std::span<const double> z, std::span<double> dz) const {
    const std::span<const double> y = z.first(n_);
    system_.rhs_param(t, y, params_, dz.first(n_));
    if (np_ == 0) return;
    std::fill(jy_.begin(), jy_.end(), 0.0);
    param_jac_y(system_, t, y, params_, std::span<double>(jy_), scratch_);
    std::fill(jp_.begin(), jp_.end(), 0.0);
    param_jac_params(system_, t, y, params_, std::span<double>(jp_), scratch_);
    // dS_k = J_p[:, k] + J_y S_k, each sum over increasing m; four parameters at a time share
    // a row of J_y so that their independent sums overlap.
    const std::size_t n = n_;
    const double* s_base = z.data() + n;
    double* ds_base = dz.data() + n;
    std::size_t k = 0;
    for (; k + 4 <= np_; k += 4) {
      const double *s0 = s_base + n * k, *s1 = s0 + n, *s2 = s1 + n, *s3 = s2 + n;
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = jy_.data() + i * n;
        const double* jp = jp_.data() + i * np_ + k;
        double a0 = jp[0], a1 = jp[1], a2 = jp[2], a3 = jp[3];
        for (std::size_t m = 0; m < n; ++m) {
          const double r = row[m];
          a0 += r * s0[m];
          a1 += r * s1[m];
          a2 += r * s2[m];
          a3 += r * s3[m];
        }
        ds_base[n * k + i] = a0;
        ds_base[n * (k + 1) + i] = a1;
        ds_base[n * (k + 2) + i] = a2;
        ds_base[n * (k + 3) + i] = a3;
      }
    }
    for (; k < np_; ++k) {
      const double* sk = s_base + n * k;
      for (std::size_t i = 0; i < n; ++i) {
        const double* row = jy_.data() + i * n;
        double a = jp_[i * np_ + k];
        for (std::size_t m = 0; m < n; ++m) a += row[m] * sk[m];
        ds_base[n * k + i] = a;
      }
    }
  }

 private:
  const S& system_;
  std::span<const double> params_;
  std::size_t n_;
  std::size_t np_;
  mutable std::vector<double> jy_, jp_;
  mutable ParamJacobianScratch scratch_;
};

template <ParamOdeSystem S>
tl_core::Result<OdeSensitivitySolution> forward_sensitivity_solve(const S& system, std::span<const double> params,
                                                                  std::span<const double> y0, double t0, double t1,
                                                                  const OdeOptions& opts, SensitivitySolver solver) {
  const std::size_t n = system.ndim();
  const std::size_t np = system.nparams();
  if (params.size() != np) {
    return tl_core::validation_error("forward_sensitivity_solve: params.len()=" + std::to_string(params.size()) +
                                     " != nparams()=" + std::to_string(np));
  }
  if (y0.size() != n) {
    return tl_core::validation_error("forward_sensitivity_solve: y0.len()=" + std::to_string(y0.size()) +
                                     " != ndim()=" + std::to_string(n));
  }
  // J_y is a dense n x n block whatever the solver.
  if (n > kDenseJacobianLimit) {
    return tl_core::validation_error(dense_limit_message("forward_sensitivity_solve", n));
  }
  std::vector<double> z0(n * (1 + np), 0.0);
  std::copy(y0.begin(), y0.end(), z0.begin());
  const AugmentedSensitivitySystem<S> aug(system, params, n);
  const std::span<const double> zs(z0);
  tl_core::Result<ode::OdeSolution> solved = [&]() {
    switch (solver) {
      case SensitivitySolver::Rk45:
        return rk45(aug, zs, t0, t1, opts);
      case SensitivitySolver::Esdirk4:
        return esdirk4(aug, zs, t0, t1, opts);
      case SensitivitySolver::Lsoda:
        break;
    }
    return lsoda(aug, zs, t0, t1, opts);
  }();
  if (!solved) return std::unexpected(std::move(solved).error());
  OdeSensitivitySolution out;
  out.t = std::move(solved->t);
  out.y.reserve(solved->y.size());
  out.sens.reserve(solved->y.size());
  for (std::size_t k = 0; k < solved->y.size(); ++k) {
    const std::span<const double> z = solved->y[k];
    out.y.emplace_back(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::vector<double>> s(n, std::vector<double>(np));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < np; ++j) s[i][j] = z[n * (j + 1) + i];
    }
    out.sens.push_back(std::move(s));
  }
  return out;
}

}  // namespace tl_inference::ode_adaptive
