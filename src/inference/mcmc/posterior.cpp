#include "inference/mcmc/posterior.hpp"

#include "support/numtext.hpp"

namespace tl_inference::posterior {

Status check_prior_width(double width) {
  if (std::isfinite(width) && width > 0.0) return {};
  return tl_core::validation_error("Normal prior width must be finite and > 0, got " + tl_support::fmt_float(width));
}

Error length_error(const char* what, std::size_t dim, std::size_t len) {
  return Error::validation("expected " + std::string(what) + " length = model.dim() = " + std::to_string(dim) +
                           ", got " + std::to_string(len));
}

Status check_all_finite(const char* what, std::span<const double> v) {
  for (double x : v)
    if (!std::isfinite(x)) return tl_core::validation_error(std::string(what) + " must contain only finite values");
  return {};
}

}  // namespace tl_inference::posterior
