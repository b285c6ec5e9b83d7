#include "inference/survival/common.hpp"

#include <cmath>
#include <string>

namespace tl_inference::survival {

Status check_right_censored(std::span<const double> times, std::size_t n_events) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (n_events != times.size()) {
    return tl_core::validation_error("times/events length mismatch: " + std::to_string(times.size()) + " vs " +
                                     std::to_string(n_events));
  }
  for (double t : times) {
    if (!std::isfinite(t) || t < 0.0) return tl_core::validation_error("times must be finite and >= 0");
  }
  return {};
}

Status check_params(std::span<const double> params, std::size_t dim) {
  if (params.size() != dim) return tl_core::validation_error("params length mismatch");
  return {};
}

Status check_grad_buffer(std::span<const double> grad, std::size_t dim) {
  if (grad.size() != dim) {
    return tl_core::validation_error("gradient buffer length " + std::to_string(grad.size()) + " != model.dim() " +
                                     std::to_string(dim));
  }
  return {};
}

bool all_finite(std::span<const double> v) noexcept {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace tl_inference::survival
