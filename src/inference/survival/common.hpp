// What the survival models and estimators share: the checks of right-censored input and of a
// parameter vector, and the sort key that orders times by the IEEE total order.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "support/numeric.hpp"

namespace tl_inference::survival {

using tl_core::Result;
using tl_core::Status;

// In order: "times must be non-empty", "times/events length mismatch: {} vs {}" (the length of
// times first), "times must be finite and >= 0" (-0.0 passes).
Status check_right_censored(std::span<const double> times, std::size_t n_events);

// The NLL of a million rows keeps about full precision, so that a minimiser can still compare
// values near the minimum.
using tl_support::all_finite;
using tl_support::CompensatedSum;

// Unsigned key with the order of the IEEE-754 total order (-0.0 before +0.0).
inline std::uint64_t total_order_key(double x) noexcept {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// The value whose total_order_key is k.
inline double from_total_order_key(std::uint64_t k) noexcept {
  return std::bit_cast<double>((k >> 63) != 0 ? k ^ (std::uint64_t{1} << 63) : ~k);
}

// A row reduced to what the right-censored estimators read: its time as an order-preserving
// key and a small payload (event flag, group index).
struct KeyedRow {
  std::uint64_t key;
  std::uint32_t payload;
};

// Key of a finite time >= 0: the bits of the time, with -0.0 read as +0.0, so that equal keys
// are exactly the times that compare equal.
inline std::uint64_t nonnegative_time_key(double t) noexcept { return std::bit_cast<std::uint64_t>(t + 0.0); }

// Sorts rows by key, ascending and stable (LSD radix sort, 11-bit digits; a digit that every
// row shares costs no pass; large inputs run each pass on the pool). scratch is resized to
// rows.size().
void radix_sort(std::vector<KeyedRow>& rows, std::vector<KeyedRow>& scratch);

}  // namespace tl_inference::survival
