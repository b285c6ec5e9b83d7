// Python presentation of fit results.
#pragma once

#include <pybind11/pybind11.h>

#include "core/types.hpp"
#include "inference/optimizer.hpp"

namespace tl_py {

struct PyFitResult {
  tl_core::FitResult r;
};

struct PyFitMinimumResult {
  tl_inference::optimizer::OptimizationResult r;
};

pybind11::object make_fit_result(tl_core::FitResult r);
pybind11::object make_fit_minimum_result(tl_inference::optimizer::OptimizationResult r);

}  // namespace tl_py
