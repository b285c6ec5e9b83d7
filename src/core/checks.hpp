// The named argument checks every family uses. A message reads "<function>: <name> <rule>",
// or "<name> <rule>" when the function is empty, so that one check keeps each family's wording.
// Checks that fail on a NaN or an infinity return the flagged non-finite refusal
// (Error::non_finite), which posterior targets read as a point outside the support.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "support/numeric.hpp"

namespace tl_core {

// How a finiteness check words its refusal.
enum class FiniteText : unsigned char {
  ContainsOnly,  // "<name> must contain only finite values"
  MustBe,        // "<name> must be finite"
};

namespace checks_detail {
// The refusals, built out of line so that a passing check costs a comparison.
[[gnu::cold]] Status not_finite(std::string_view function, std::string_view name, FiniteText text);
[[gnu::cold]] Status length_mismatch(std::string_view function, std::string_view name, std::size_t got,
                                     std::size_t expected, bool counts);
[[gnu::cold]] Status parameter_count(std::string_view function, std::size_t got, std::size_t dim);
[[gnu::cold]] Status gradient_length(std::string_view function, std::size_t got, std::size_t dim);
[[gnu::cold]] Status not_positive_shown(std::string_view function, std::string_view name, double v);
}  // namespace checks_detail

// Refuses a NaN or infinite value, flagged as a non-finite refusal.
inline Status check_finite(std::string_view function, std::string_view name, std::span<const double> v,
                           FiniteText text = FiniteText::ContainsOnly) {
  if (tl_support::all_finite(v)) return {};
  return checks_detail::not_finite(function, name, text);
}
inline Status check_finite(std::string_view function, std::string_view name, double v,
                           FiniteText text = FiniteText::ContainsOnly) {
  if (std::isfinite(v)) return {};
  return checks_detail::not_finite(function, name, text);
}

// A refusal worded by the caller: the flagged non-finite refusal when the offending value was
// NaN or infinite, an ordinary validation error otherwise.
inline std::unexpected<Error> refusal(bool non_finite, std::string message) {
  return fail(non_finite ? Error::non_finite(std::move(message)) : Error::validation(std::move(message)));
}

// "<name> must be finite and > 0".
Status check_positive_finite(std::string_view function, std::string_view name, double v);
Status check_positive_finite(std::string_view function, std::string_view name, std::span<const double> v);
// "<name> must be finite and > 0, got <v>", the value in shortest decimal form; a passing
// value costs one comparison.
inline Status check_positive_finite_shown(std::string_view function, std::string_view name, double v) {
  if (tl_support::positive_finite(v)) return {};
  return checks_detail::not_positive_shown(function, name, v);
}
// "<name> must be finite and >= 0" (-0.0 passes).
Status check_nonnegative_finite(std::string_view function, std::string_view name, double v);
Status check_nonnegative_finite(std::string_view function, std::string_view name, std::span<const double> v);

// How a length check words its refusal.
enum class LengthText : unsigned char {
  Counts,  // "<name> length mismatch: expected {expected}, got {got}"
  Bare,    // "<name> length mismatch"
};
inline Status check_length(std::string_view function, std::string_view name, std::size_t got, std::size_t expected,
                           LengthText text = LengthText::Counts) {
  if (got == expected) return {};
  return checks_detail::length_mismatch(function, name, got, expected, text == LengthText::Counts);
}

// The model interface's length checks: "expected {dim} parameters, got {got}" and
// "gradient buffer length {got} != model.dim() {dim}".
inline Status check_parameter_count(std::string_view function, std::size_t got, std::size_t dim) {
  if (got == dim) return {};
  return checks_detail::parameter_count(function, got, dim);
}
inline Status check_gradient_length(std::string_view function, std::size_t got, std::size_t dim) {
  if (got == dim) return {};
  return checks_detail::gradient_length(function, got, dim);
}

// "<name> must be in (<lower>, <upper>)", the bounds in shortest decimal form; NaN fails.
Status check_open_interval(std::string_view function, std::string_view name, double v, double lower, double upper);

// "<name> out of range: {index} >= {size}".
Status check_index(std::string_view function, std::string_view name, std::size_t index, std::size_t size);

}  // namespace tl_core
