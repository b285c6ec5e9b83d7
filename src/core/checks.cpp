/*
 * Builds the refusals of the argument checks and runs those checks that are not inline in the
 * header. Each refusal ends in fail_with, which joins function, name and rule into one message and
 * picks the kind of error from a flag. A passing check returns an empty Status before any text is
 * built, and the span forms apply the scalar check in order, stopping at the first failure.
 */
#include "core/checks.hpp"

#include <cmath>
#include <string>

#include "support/numtext.hpp"

namespace tl_core {

namespace {

std::string subject(std::string_view function, std::string_view name) {
  std::string out;
  if (!function.empty()) {
    out.append(function);
    out.append(": ");
  }
  out.append(name);
  return out;
}

// The rule is appended with no separator, so each caller's rule text begins with its own space.
Status fail_with(std::string_view function, std::string_view name, std::string_view rule, bool non_finite) {
  std::string m = subject(function, name);
  m.append(rule);
  return fail(non_finite ? Error::non_finite(std::move(m)) : Error::validation(std::move(m)));
}

}  // namespace

namespace checks_detail {

Status not_finite(std::string_view function, std::string_view name, FiniteText text) {
  return fail_with(function, name, text == FiniteText::MustBe ? " must be finite" : " must contain only finite values",
                   true);
}

Status length_mismatch(std::string_view function, std::string_view name, std::size_t got, std::size_t expected,
                       bool counts) {
  if (!counts) return fail_with(function, name, " length mismatch", false);
  return fail_with(function, name,
                   " length mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got), false);
}

Status parameter_count(std::string_view function, std::size_t got, std::size_t dim) {
  // The name slot carries the first half of the sentence: got 3 and dim 5 under "nll" read "nll:
  // expected 5 parameters, got 3". The temporary strings live until the call returns, so the views
  // stay valid.
  return fail_with(function, "expected " + std::to_string(dim), " parameters, got " + std::to_string(got), false);
}

Status gradient_length(std::string_view function, std::size_t got, std::size_t dim) {
  return fail_with(function, "gradient buffer length " + std::to_string(got), " != model.dim() " + std::to_string(dim),
                   false);
}

Status not_positive_shown(std::string_view function, std::string_view name, double v) {
  return fail_with(function, name, " must be finite and > 0, got " + tl_support::fmt_float(v), !std::isfinite(v));
}

}  // namespace checks_detail

Status check_positive_finite(std::string_view function, std::string_view name, double v) {
  // The isfinite test is what stops +inf, which would pass v > 0.0; NaN fails both.
  if (std::isfinite(v) && v > 0.0) return {};
  return fail_with(function, name, " must be finite and > 0", !std::isfinite(v));
}

Status check_positive_finite(std::string_view function, std::string_view name, std::span<const double> v) {
  // An empty span passes, and the refusal does not say which element failed.
  for (double x : v) TL_TRY_VOID(check_positive_finite(function, name, x));
  return {};
}

Status check_nonnegative_finite(std::string_view function, std::string_view name, double v) {
  if (std::isfinite(v) && v >= 0.0) return {};
  return fail_with(function, name, " must be finite and >= 0", !std::isfinite(v));
}

Status check_nonnegative_finite(std::string_view function, std::string_view name, std::span<const double> v) {
  for (double x : v) TL_TRY_VOID(check_nonnegative_finite(function, name, x));
  return {};
}

Status check_open_interval(std::string_view function, std::string_view name, double v, double lower, double upper) {
  // Both bounds are excluded. NaN makes each comparison false, so it falls through to the flagged
  // refusal.
  if (v > lower && v < upper) return {};
  return fail_with(function, name,
                   " must be in (" + tl_support::fmt_float(lower) + ", " + tl_support::fmt_float(upper) + ")",
                   !std::isfinite(v));
}

Status check_index(std::string_view function, std::string_view name, std::size_t index, std::size_t size) {
  // With size 0 every index is refused; index 3 of size 3 reads "out of range: 3 >= 3".
  if (index < size) return {};
  return fail_with(function, name, " out of range: " + std::to_string(index) + " >= " + std::to_string(size), false);
}

}  // namespace tl_core
