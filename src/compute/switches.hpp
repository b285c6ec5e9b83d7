// Process-wide evaluation switches.
#pragma once

#include <atomic>
#include <cstdint>

namespace tl_compute {

enum class EvalMode : std::uint8_t { Fast = 0, Parity = 1 };

// 0 = fast (initial), 1 = parity. Relaxed atomics: the value is a hint read at the start
// of an evaluation, and concurrent readers must not race.
inline std::atomic<std::uint8_t> EVAL_MODE{0};
// Set by parity mode and never cleared; nothing in this build reads it.
inline std::atomic<std::uint8_t> ACCELERATE_DISABLED{0};

inline EvalMode eval_mode() noexcept {
  return EVAL_MODE.load(std::memory_order_relaxed) == 1 ? EvalMode::Parity : EvalMode::Fast;
}
inline void set_eval_mode(EvalMode m) noexcept {
  if (m == EvalMode::Parity) {
    EVAL_MODE.store(1, std::memory_order_relaxed);
    ACCELERATE_DISABLED.store(1, std::memory_order_relaxed);
  } else {
    EVAL_MODE.store(0, std::memory_order_relaxed);
  }
}

}  // namespace tl_compute
