// Stores that go past the cache (non-temporal) where the machine has them, plain stores
// elsewhere (and under the thread sanitizer, which cannot see them). Either way the value
// stored is the same; only the cache traffic differs. Header only, so that a store inlines
// into its loop.
#pragma once

#include <bit>

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#include <immintrin.h>
#define TL_COMPUTE_STREAM_STORES 1
#endif

namespace tl_compute::simd {

// *out = v; written past the cache when Streaming and the machine has such stores.
template <bool Streaming>
inline void put_double(double* out, double v) {
#if defined(TL_COMPUTE_STREAM_STORES)
  if constexpr (Streaming) {
    _mm_stream_si64(reinterpret_cast<long long*>(out), std::bit_cast<long long>(v));
    return;
  }
#endif
  *out = v;
}

// Orders the streaming stores before every later store (a no-op for plain ones).
template <bool Streaming>
inline void stream_fence() {
#if defined(TL_COMPUTE_STREAM_STORES)
  if constexpr (Streaming) _mm_sfence();
#endif
}

}  // namespace tl_compute::simd
