// Group counts that come from outside data. A count is bounded before anything is sized by
// it, so one stray index cannot ask for gigabytes of per-group records or parameters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace tl_inference::groups {

// Any count up to the number of rows is allowed (one group per row at most makes sense),
// and small data sets may still name up to 2^24 groups.
inline constexpr std::uint64_t kMinGroupLimit = 16'777'216;

inline std::uint64_t group_limit(std::size_t n) noexcept {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(n), kMinGroupLimit);
}

// "n_groups must be <= {limit}" when n_groups exceeds the limit for n rows.
inline tl_core::Status check_group_limit(std::uint64_t n_groups, std::size_t n) {
  const std::uint64_t limit = group_limit(n);
  if (n_groups > limit) return tl_core::validation_error("n_groups must be <= " + std::to_string(limit));
  return {};
}

// The largest index plus one (1 for no index), saturating instead of wrapping at 2^64 - 1:
// the saturated count then fails the limit check with its own message.
inline std::uint64_t count_from_indices(std::span<const std::uint64_t> group_idx) noexcept {
  if (group_idx.empty()) return 1;
  const std::uint64_t mx = *std::max_element(group_idx.begin(), group_idx.end());
  return mx == UINT64_MAX ? UINT64_MAX : mx + 1;
}

}  // namespace tl_inference::groups
