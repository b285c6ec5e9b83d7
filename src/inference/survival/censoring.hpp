// Censoring kinds of interval-censored survival data and the check every interval-censored
// model runs on its rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/survival/common.hpp"

namespace tl_inference::survival {

enum class CensoringType : std::uint8_t {
  Exact = 0,     // event at time_lower
  Right = 1,     // no event up to time_lower
  Left = 2,      // event at or before time_upper
  Interval = 3,  // event in (time_lower, time_upper]
};

// "exact", "right", "left" or "interval", byte for byte; otherwise
// "unknown censoring type: '{}'" with the text unchanged.
Result<CensoringType> parse_censoring_type(std::string_view text);
// The texts in order; the first failure is returned and later texts are not looked at.
Result<std::vector<CensoringType>> parse_censoring_types(std::span<const std::string> texts);

// Non-empty, equal lengths, finite times on every row, and each row's rule for its kind.
Status validate_interval_data(std::span<const double> time_lower, std::span<const double> time_upper,
                              std::span<const CensoringType> censor_type);

}  // namespace tl_inference::survival
