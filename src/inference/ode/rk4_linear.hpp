// Fixed-step classical RK4 for dy/dt = A y, with a shortened last step that lands on t1.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "inference/ode/solution.hpp"

namespace tl_inference::ode {

// out = m x, accumulated from 0 in increasing column; n is the length of x.
void matvec(const Eigen::MatrixXd& m, std::span<const double> x, std::span<double> out);

tl_core::Result<OdeSolution> rk4_linear(const Eigen::MatrixXd& a, std::span<const double> y0, double t0, double t1,
                                        double dt, std::uint64_t max_steps);

}  // namespace tl_inference::ode
