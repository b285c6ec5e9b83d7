// Argument converters of the survival classes and functions: times, event flags,
// event codes, group labels and censoring kinds. One-dimensional contiguous NumPy arrays of
// the matching type are copied straight from their buffer; anything else is read item by item.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inference/survival/censoring.hpp"

namespace tl_py::survival_args {

namespace py = pybind11;

// Floats; str and non-sequences refused with TypeError naming the argument.
std::vector<double> times(py::handle obj, const char* name);
// Rows of floats (a design matrix); a 2-D C-contiguous float64 array is read from its buffer.
std::vector<std::vector<double>> rows(py::handle obj, const char* name);
// Python or NumPy booleans, or numbers equal to 0 or 1; 1 for true.
std::vector<std::uint8_t> flags(py::handle obj, const char* name);
// Non-negative integers below 2^32 (OverflowError otherwise).
std::vector<std::uint32_t> codes(py::handle obj, const char* name);
std::vector<std::int64_t> labels_i64(py::handle obj, const char* name);
std::vector<std::uint64_t> labels_u64(py::handle obj, const char* name);
std::uint32_t code(py::handle obj, const char* name);
// A sequence of str (converted only; parse_kinds reads them).
std::vector<std::string> censor_texts(py::handle obj, const char* name);
// The texts parsed in order; the first unknown text raises ValueError with the error's
// display text.
std::vector<tl_inference::survival::CensoringType> parse_kinds(const std::vector<std::string>& texts);

}  // namespace tl_py::survival_args
