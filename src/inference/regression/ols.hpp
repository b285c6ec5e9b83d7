// Closed-form ordinary least squares through the normal equations (XᵀX)·β = Xᵀy.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::regression {

// The coefficients in the linear model's parameter order (intercept first when included).
// Only an exactly zero pivot of the LU factor is reported as singular.
tl_core::Result<std::vector<double>> ols_fit(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept);

}  // namespace tl_inference::regression
