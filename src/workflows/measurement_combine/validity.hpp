// Whether the order-eps^2 expansion of the gamma-variance penalty can be trusted at a point:
// c_j = 2 eps_j^2 theta_j' C_j^+ theta_j must stay below 1 for every uncertain systematic.
#pragma once

#include <string_view>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "workflows/measurement_combine/prepared.hpp"
#include "workflows/measurement_combine/result.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kOutsideValidityRadius =
    "analytic perturbative path is outside the Eq. (29)/(60) validity radius";

PerturbativeValidityDiagnostics compute_perturbative_validity(const PreparedSpecShared& shared,
                                                              const std::vector<Eigen::VectorXd>& thetas);
tl_core::Status ensure_perturbative_validity(const PreparedSpecShared& shared,
                                             const std::vector<Eigen::VectorXd>& thetas);

}  // namespace tl_inference::measurement_combine
