// Fixed-step RK4 for the fixed-delay system dy/dt = A y(t) + B y(t - tau) with the constant
// pre-history y(s) = y_history for s <= t0, by the method of steps (dt <= tau, so every
// delayed value lies in the part already computed).
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/ode/solution.hpp"

namespace tl_inference::ode_dde {

// The state at time s: y_history for s <= t0 (or no records), else linear interpolation
// between the bracketing records, clamped to the first and last record.
std::vector<double> interp_history(std::span<const double> times, const ode::StateRows& states,
                                   std::span<const double> y_history, double s, double t0);

tl_core::Result<ode::OdeSolution> rk4_linear_dde(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b,
                                                 std::span<const double> y0, std::span<const double> y_history,
                                                 double t0, double t1, double tau, double dt, std::uint64_t max_steps);

}  // namespace tl_inference::ode_dde
