// Building blocks for kernels written over vector lanes, here and in the model families:
// the two-lane vector with its loads and pair loop, the slice-length checks of every kernel,
// the instruction-set regions of the per-set lane code (compute/lanes_per_isa.inl) and the
// run-time choice between them (set by set_lane_isa, read by every dispatching kernel).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "compute/pair_lanes.hpp"
#include "compute/simd.hpp"
#include "core/error.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define TL_HAVE_AVX2_LANES 1
// Every function defined between a push and its pop is compiled for the named set (GCC's
// target pragma; clang ignores that pragma and takes the target attribute applied to each
// function, lambdas included). Nothing else is: the run-time dispatch picks these functions
// only on a processor that has the set.
#if defined(__clang__)
#define TL_TARGET_PUSH_AVX2 _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define TL_TARGET_PUSH_AVX2_FMA \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
// The pragma's text must stay one string literal.
// clang-format off
#define TL_TARGET_PUSH_AVX512 \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma,avx512f,avx512dq,avx512vl\"))), apply_to = function)")
// clang-format on
#define TL_TARGET_POP _Pragma("clang attribute pop")
#else
#define TL_TARGET_PUSH_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define TL_TARGET_PUSH_AVX2_FMA _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TL_TARGET_PUSH_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma,avx512f,avx512dq,avx512vl\")")
#define TL_TARGET_POP _Pragma("GCC pop_options")
#endif
#else
#define TL_HAVE_AVX2_LANES 0
#endif

namespace tl_compute::simd::lanes {

// Applies fv at every pair of bins (i, i + 1), then the scalar fs at the odd last bin.
template <class FV, class FS>
inline void for_pairs(std::size_t n, FV&& fv, FS&& fs) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) fv(i);
  for (; i < n; ++i) fs(i);
}

// "{kernel}: slice length mismatch: expected {n}, got {a}".
[[gnu::cold, gnu::noinline]] tl_core::Status length_error(const char* kernel, std::size_t n, std::size_t a);

inline tl_core::Status check_same(const char* kernel, std::size_t n, std::size_t a) {
  if (a != n) [[unlikely]]
    return length_error(kernel, n, a);
  return {};
}

// Three slices against the length n of the first, named in one message.
inline tl_core::Status check_lengths(const char* kernel, std::size_t n, std::size_t a, std::size_t b, std::size_t c) {
  if (a != n || b != n || c != n) {
    return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                     ", got " + std::to_string(a) + ", " + std::to_string(b) + ", " +
                                     std::to_string(c));
  }
  return {};
}

// The instruction set of the lane code in use (a LaneIsa value), chosen at load.
extern std::atomic<std::uint8_t> g_isa;

// Whether the four-lane AVX2 code runs (else the portable two-lane code); with AVX-512 in use
// too, where a kernel has no eight-lane form.
inline bool wide() noexcept {
  return g_isa.load(std::memory_order_relaxed) >= static_cast<std::uint8_t>(LaneIsa::Avx2Fma);
}

}  // namespace tl_compute::simd::lanes
