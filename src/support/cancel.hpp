// The process-wide request to stop: set by the binding layer when the user interrupts a long
// call, tested by the engine's long loops once per item (one relaxed load), which then end
// their current item and return a cancellation error.
#pragma once

#include <atomic>

namespace tl_support::cancel {

namespace detail {
inline std::atomic<bool> requested_flag{false};
}  // namespace detail

// True once a stop was requested and until it is cleared.
inline bool requested() noexcept { return detail::requested_flag.load(std::memory_order_relaxed); }

inline void request() noexcept { detail::requested_flag.store(true, std::memory_order_relaxed); }

inline void clear() noexcept { detail::requested_flag.store(false, std::memory_order_relaxed); }

}  // namespace tl_support::cancel
