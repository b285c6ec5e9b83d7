// ODE pharmacokinetic models (transit absorption, Michaelis-Menten elimination, TMDD) and their
// solve under bolus, oral and infusion doses: the state is integrated segment by segment
// between dose and observation times with the chosen adaptive solver.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/dosing.hpp"

namespace tl_inference::ode_pk {

using dosing::DoseEvent;
using dosing::DoseRoute;

// max(x, 0) with NaN giving 0.
inline double nonneg(double x) { return x > 0.0 ? x : 0.0; }

struct MichaelisMentenPkOde {
  std::size_t n_cpt = 1;
  double vmax = 0.0, km = 0.0, v1 = 0.0, q = 0.0, v2 = 0.0;

  std::size_t ndim() const { return n_cpt; }
  void rhs(double, std::span<const double> y, std::span<double> dy) const {
    const double c1 = nonneg(y[0]) / v1;
    const double e = vmax * c1 / (c1 + km);
    if (n_cpt == 1) {
      dy[0] = -e;
      return;
    }
    const double c2 = nonneg(y[1]) / v2;
    const double f = q * (c1 - c2);
    dy[0] = -e - f;
    dy[1] = f;
  }
};

struct ParameterizedTransitOde {
  std::size_t n_transit = 0, n_cpt = 1;
  double ktr = 0.0, cl = 0.0, v1 = 0.0, q = 0.0, v2 = 0.0;

  std::size_t ndim() const { return n_transit + n_cpt; }
  void rhs(double, std::span<const double> y, std::span<double> dy) const {
    const std::size_t n = n_transit;
    const double k10 = cl / v1;
    double input = 0.0;
    if (n > 0) {
      dy[0] = y[0] * (-ktr);
      for (std::size_t i = 1; i < n; ++i) dy[i] = ktr * (y[i - 1] - y[i]);
      input = ktr * y[n - 1];
    }
    if (n_cpt == 1) {
      dy[n] = input - k10 * y[n];
      return;
    }
    const double k12 = q / v1, k21 = q / v2;
    dy[n] = ((input - k10 * y[n]) - k12 * y[n]) + k21 * y[n + 1];
    dy[n + 1] = k12 * y[n] - k21 * y[n + 1];
  }
};

struct TmddOde {
  double kon = 0.0, koff = 0.0, kel = 0.0, ksyn = 0.0, kdeg = 0.0, kint = 0.0, v = 0.0;

  std::size_t ndim() const { return 3; }
  void rhs(double, std::span<const double> y, std::span<double> dy) const {
    const double l = nonneg(y[0]), r = nonneg(y[1]), p = nonneg(y[2]);
    const double binding = r * (l * kon), release = p * koff;
    dy[0] = (release - binding) - l * kel;
    dy[1] = release + ((ksyn - r * kdeg) - binding);
    dy[2] = (binding - release) - p * kint;
  }
};

// Zero-order input rates (one per state) added to an inner system, for one segment.
template <class S>
struct InfusionWrapper {
  const S& inner;
  std::span<const double> rates;

  std::size_t ndim() const { return inner.ndim(); }
  void rhs(double t, std::span<const double> y, std::span<double> dy) const {
    inner.rhs(t, y, dy);
    const std::size_t n = std::min(rates.size(), dy.size());
    for (std::size_t i = 0; i < n; ++i) dy[i] = rates[i] + dy[i];
  }
};

using OdePkSystem = std::variant<MichaelisMentenPkOde, ParameterizedTransitOde, TmddOde>;

struct OdePkModel {
  OdePkSystem system;
  std::size_t dose_compartment = 0;
  std::size_t obs_compartment = 0;
  std::size_t ndim() const;
};

inline constexpr std::size_t kMaxTransit = 1000;

// "transit_1cpt", "transit_2cpt", "mm_1cpt", "mm_2cpt", "tmdd" (exact names). Errors carry the
// message alone (the Python layer raises it without a prefix).
tl_core::Result<OdePkModel> build_ode_system(std::string_view model_type, std::span<const double> params);
// "iv", "iv_bolus", "oral", "oral_f<F>", "infusion_<D>[h...]" (ASCII case-insensitive).
tl_core::Result<DoseRoute> parse_dose_route_ode(std::string_view route);

enum class OdeSolverType : std::uint8_t { Rk45, Esdirk4, Lsoda };
tl_core::Result<OdeSolverType> parse_ode_solver_type(std::string_view solver);

// A decimal float: optional sign, digits with an optional point, optional exponent, or
// inf / infinity / nan; nothing else (no blanks, no hex).
bool parse_decimal(std::string_view text, double& out);

struct OdePkResult {
  std::vector<double> concentrations;
  std::vector<std::vector<double>> states;
  std::vector<double> times;
  double auc = 0.0;
  double cmax = 0.0;
  double tmax = 0.0;
};

struct OdePkSolver {
  OdePkSystem system;
  double rtol = 1e-8;
  double atol = 1e-10;
  std::uint64_t max_steps = 10000;
  double h0 = 0.01;
  OdeSolverType solver = OdeSolverType::Rk45;

  tl_core::Result<OdePkResult> solve(std::span<const DoseEvent> doses, std::span<const double> obs_times,
                                     std::size_t dose_compartment, std::size_t obs_compartment) const;
};

tl_core::Result<double> ode_pk_nll(const OdePkSolver& solver, std::span<const DoseEvent> doses,
                                   std::span<const double> obs_times, std::span<const double> obs_values, double sigma,
                                   std::size_t dose_compartment, std::size_t obs_compartment);

}  // namespace tl_inference::ode_pk
