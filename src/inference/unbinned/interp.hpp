// Template interpolation in one nuisance parameter, shared by the morphing densities.
#pragma once

#include <utility>

#include "core/error.hpp"

namespace tl_unbinned::interp {

// Code0: piecewise linear; Code4p: a sixth-order polynomial inside |alpha| <= 1, linear outside.
enum class HistoSysInterpCode : unsigned char { Code0, Code4p };

// (value, d value / d alpha) at alpha between the down (-1), nominal (0) and up (+1) templates.
tl_core::Result<std::pair<double, double>> histosys_interp(HistoSysInterpCode code, double alpha, double down,
                                                           double nominal, double up);

}  // namespace tl_unbinned::interp
