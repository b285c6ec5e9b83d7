/*
 * Turns censoring labels into enum values and checks rows of interval-censored times against the
 * rule of their kind. The parsed kinds are the third input of the row check, so parsing comes
 * first; both steps stop at the first problem and return it as a validation error.
 */
#include "inference/survival/censoring.hpp"

#include <cmath>
#include <string>

namespace tl_inference::survival {

Result<CensoringType> parse_censoring_type(std::string_view text) {
  if (text == "exact") return CensoringType::Exact;
  if (text == "right") return CensoringType::Right;
  if (text == "left") return CensoringType::Left;
  if (text == "interval") return CensoringType::Interval;
  return tl_core::validation_error("unknown censoring type: '" + std::string(text) + "'");
}

Result<std::vector<CensoringType>> parse_censoring_types(std::span<const std::string> texts) {
  std::vector<CensoringType> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(TL_TRY(parse_censoring_type(t)));
  return out;
}

Status validate_interval_data(std::span<const double> time_lower, std::span<const double> time_upper,
                              std::span<const CensoringType> censor_type) {
  const std::size_t n = time_lower.size();
  // Tested before the lengths, so an empty time_lower gives this message even when the other spans
  // hold rows.
  if (n == 0) return tl_core::validation_error("data must be non-empty");
  if (time_upper.size() != n || censor_type.size() != n) {
    return tl_core::validation_error("time_lower/time_upper/censor_type length mismatch");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double lo = time_lower[i];
    const double hi = time_upper[i];
    // Applies to both bounds whatever the kind, so a right-censored row cannot use infinity as its
    // open upper end.
    if (!std::isfinite(lo) || !std::isfinite(hi))
      return tl_core::validation_error("non-finite time at index " + std::to_string(i));
    switch (censor_type[i]) {
      case CensoringType::Exact:
        // Only lo is compared here; zero fails, though a right-censored row may have it.
        if (!(lo > 0.0)) return tl_core::validation_error("exact obs must have time > 0 at index " + std::to_string(i));
        break;
      case CensoringType::Right:
        if (!(lo >= 0.0))
          return tl_core::validation_error("right-censored time must be >= 0 at index " + std::to_string(i));
        break;
      case CensoringType::Left:
        if (!(hi > 0.0))
          return tl_core::validation_error("left-censored time_upper must be > 0 at index " + std::to_string(i));
        break;
      case CensoringType::Interval:
        // The strict upper comparison rejects empty intervals: (0, 2] passes, (2, 2] does not.
        if (!(lo >= 0.0 && lo < hi)) {
          return tl_core::validation_error("interval obs requires 0 <= time_lower < time_upper at index " +
                                           std::to_string(i));
        }
        break;
    }
  }
  return {};
}

}  // namespace tl_inference::survival
