// Runs a test body with a chosen instruction set of the lane code and restores the previous
// one.
#pragma once

#include "compute/simd.hpp"

namespace lane_test {

namespace simd = tl_compute::simd;

// Selects an instruction set for the lane code and restores the previous one.
class IsaGuard {
 public:
  explicit IsaGuard(simd::LaneIsa isa) : saved_(simd::lane_isa()), ok_(simd::set_lane_isa(isa)) {}
  ~IsaGuard() { simd::set_lane_isa(saved_); }
  bool ok() const { return ok_; }

 private:
  simd::LaneIsa saved_;
  bool ok_;
};

inline const simd::LaneIsa kIsas[] = {simd::LaneIsa::Portable, simd::LaneIsa::Avx2Fma};

// Every set, for kernels with an eight-lane form.
inline const simd::LaneIsa kAllIsas[] = {simd::LaneIsa::Portable, simd::LaneIsa::Avx2Fma, simd::LaneIsa::Avx512};

inline const char* isa_name(simd::LaneIsa isa) {
  return isa == simd::LaneIsa::Portable ? "portable" : isa == simd::LaneIsa::Avx2Fma ? "avx2+fma" : "avx512";
}

}  // namespace lane_test
