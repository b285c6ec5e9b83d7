// Cluster-robust (sandwich) standard errors of an OLS fit, with the finite-sample factor
// G/(G−1)·(n−1)/(n−df_absorbed−k).
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::econometrics::panel {

// x: n × k design, residuals: n values, xtx_inv: k × k inverse of XᵀX, cluster_labels: n
// labels. A negative or not-a-number variance gives a standard error of 0. Inputs of other
// shapes are refused with Error::Validation.
tl_core::Result<std::vector<double>> cluster_robust_se(const Eigen::MatrixXd& x, std::span<const double> residuals,
                                                       const Eigen::MatrixXd& xtx_inv,
                                                       std::span<const std::uint64_t> cluster_labels,
                                                       std::uint64_t df_absorbed);

}  // namespace tl_inference::econometrics::panel
