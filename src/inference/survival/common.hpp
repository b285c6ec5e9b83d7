// What the survival models and estimators share: the checks of right-censored input and of a
// parameter vector, and the sort key that orders times by the IEEE total order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace tl_inference::survival {

using tl_core::Result;
using tl_core::Status;

// In order: "times must be non-empty", "times/events length mismatch: {} vs {}" (the length of
// times first), "times must be finite and >= 0" (-0.0 passes).
Status check_right_censored(std::span<const double> times, std::size_t n_events);

// "params length mismatch" unless params.size() == dim.
Status check_params(std::span<const double> params, std::size_t dim);

// Refuses a caller's gradient buffer of the wrong length instead of writing past it.
Status check_grad_buffer(std::span<const double> grad, std::size_t dim);

bool all_finite(std::span<const double> v) noexcept;

// Unsigned key with the order of the IEEE-754 total order (-0.0 before +0.0).
inline std::uint64_t total_order_key(double x) noexcept {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

}  // namespace tl_inference::survival
