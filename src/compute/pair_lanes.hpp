// Two lanes of doubles (GCC vector extension: SSE2 on x86-64, NEON on Arm) with their loads,
// stores and lane masks, for element-wise passes in which each lane rounds as the scalar
// operation would. Header only, so that the loops over them inline into their callers.
#pragma once

#include <cstring>

namespace tl_compute::simd::lanes {

typedef double V2 __attribute__((vector_size(16)));
// A lane mask of V2 (all ones or zeros per lane), and the bits of a V2.
typedef long long M2 __attribute__((vector_size(16)));

inline V2 load(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }
inline V2 splat(double x) { return V2{x, x}; }

}  // namespace tl_compute::simd::lanes
