// Lane code compiled once per instruction set, each copy in a namespace of its own inside the
// including scope (an anonymous namespace of the kernel's file):
//   portable  two lanes, the baseline set
//   avx2      four lanes, AVX2 without fused multiply-add (element-wise passes: their values
//             must not depend on the width)
//   avx2fma   four lanes, AVX2 and FMA (the fast-log sums)
// Each copy holds the lane primitives of compute/simd_lanes.inl and then, when the includer
// defines TL_LANE_BODY (a header name), that file: a family's own passes over the same
// primitives. Include compute/lanes.hpp first.

namespace portable {
constexpr std::size_t kLanes = 2;
constexpr bool kFma = false;
typedef double Vd __attribute__((vector_size(16)));
typedef std::uint64_t Vu __attribute__((vector_size(16)));
typedef std::int64_t Vi __attribute__((vector_size(16)));
inline Vd madd(Vd a, Vd b, Vd c) { return a * b + c; }
#include "compute/simd_lanes.inl"
#ifdef TL_LANE_BODY
#include TL_LANE_BODY
#endif
}  // namespace portable

#if TL_HAVE_AVX2_LANES
TL_TARGET_PUSH_AVX2
namespace avx2 {
constexpr std::size_t kLanes = 4;
constexpr bool kFma = false;
typedef double Vd __attribute__((vector_size(32)));
typedef std::uint64_t Vu __attribute__((vector_size(32)));
typedef std::int64_t Vi __attribute__((vector_size(32)));
inline Vd madd(Vd a, Vd b, Vd c) { return a * b + c; }
#include "compute/simd_lanes.inl"
#ifdef TL_LANE_BODY
#include TL_LANE_BODY
#endif
}  // namespace avx2
TL_TARGET_POP

TL_TARGET_PUSH_AVX2_FMA
namespace avx2fma {
constexpr std::size_t kLanes = 4;
constexpr bool kFma = true;
typedef double Vd __attribute__((vector_size(32)));
typedef std::uint64_t Vu __attribute__((vector_size(32)));
typedef std::int64_t Vi __attribute__((vector_size(32)));
inline Vd madd(Vd a, Vd b, Vd c) { return _mm256_fmadd_pd(a, b, c); }
#include "compute/simd_lanes.inl"
#ifdef TL_LANE_BODY
#include TL_LANE_BODY
#endif
}  // namespace avx2fma
TL_TARGET_POP
#else
// Without the four-lane sets their names stand for the portable copy, so that a kernel's
// dispatch (`if (lanes::wide()) avx2::f(...); else portable::f(...);`) needs no guard of its
// own: lanes::wide() is then always false.
namespace avx2 = portable;
namespace avx2fma = portable;
#endif
