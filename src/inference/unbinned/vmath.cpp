/*
 * Forwards each block call to one of two builds of the same span routine, avx2 when the wide-lane
 * check passes and portable otherwise.
 */
#include "inference/unbinned/vmath.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "compute/lanes.hpp"

namespace tl_unbinned::vmath {

namespace {
// The lanes include reads this name, so it must be defined first.
#define TL_LANE_BODY "inference/unbinned/vmath_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY
}  // namespace

void exp_block(const double* x, double* out, std::size_t n) {
  if (tl_compute::simd::lanes::wide()) return avx2::exp_span(x, out, n);
  portable::exp_span(x, out, n);
}

void log_block(const double* x, double* out, std::size_t n) {
  if (tl_compute::simd::lanes::wide()) return avx2::log_span(x, out, n);
  portable::log_span(x, out, n);
}

}  // namespace tl_unbinned::vmath
