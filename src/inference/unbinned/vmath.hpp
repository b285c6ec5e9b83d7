// Element-wise exponential and logarithm over blocks of doubles, on the widest lanes the
// processor offers (the instruction set chosen by tl_compute at load).
#pragma once

#include <cstddef>

namespace tl_unbinned::vmath {

// out[i] = e^x[i] within about 1 ulp (0 below -745.2, +inf above 709.8, NaN for NaN).
void exp_block(const double* x, double* out, std::size_t n);
// out[i] = ln x[i] within 1 ulp of std::log, with its special values.
void log_block(const double* x, double* out, std::size_t n);

}  // namespace tl_unbinned::vmath
