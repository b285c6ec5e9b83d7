// Process-wide performance hints: advisory values that choose between computation paths
// computing the same quantity, never read for correctness, sizes or indices.
#pragma once

#include <atomic>
#include <cstdint>

namespace tl_inference::perf_hints {

// The chain count of the multi-chain MAMS run that started last and has not yet finished
// its chains; 0 when none is running. Written only by that run, relaxed ordering.
inline std::atomic<std::uint64_t> MAMS_CHAIN_HINT{0};

}  // namespace tl_inference::perf_hints
