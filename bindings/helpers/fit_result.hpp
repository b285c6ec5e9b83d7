// Python presentation of fit results.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/types.hpp"
#include "inference/optimizer/optimizer.hpp"

namespace tl_py {

struct PyFitResult {
  tl_core::FitResult r;
};

struct PyFitMinimumResult {
  tl_inference::optimizer::OptimizationResult r;
};

pybind11::object make_fit_result(tl_core::FitResult r);
pybind11::object make_fit_minimum_result(tl_inference::optimizer::OptimizationResult r);

// The lowest failing index raises ValueError (message after `prefix`); otherwise FitResult
// objects in input order.
pybind11::list make_fit_result_list(std::vector<tl_core::Result<tl_core::FitResult>>&& outcomes, const char* prefix);

// The same from results boxed where they were computed (box_fit_result, usually in a pool
// task without the interpreter lock), so that building the list only wraps each box.
using BoxedFitResult = std::unique_ptr<PyFitResult>;
inline BoxedFitResult box_fit_result(tl_core::FitResult r) {
  return std::make_unique<PyFitResult>(PyFitResult{std::move(r)});
}
pybind11::list make_fit_result_list(std::vector<tl_core::Result<BoxedFitResult>>&& outcomes, const char* prefix);

}  // namespace tl_py
