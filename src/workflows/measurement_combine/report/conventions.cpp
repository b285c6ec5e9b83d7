/*
 * Names a shared POI only for a set of exactly one, so empty and mixed sets look alike, and puts a
 * difference the caller has already computed into words.
 */
#include "workflows/measurement_combine/report/conventions.hpp"

#include <cmath>

namespace tl_inference::measurement_combine {

std::optional<std::string> PoiUnion::shared() const {
  if (names_.size() != 1) return std::nullopt;
  return *names_.begin();
}

std::string_view dominance(double difference, double lhs, double rhs) {
  if (std::abs(difference) <= 1e-12) return "tie";
  if (lhs > rhs) return "lhs_higher";
  return "rhs_higher";
}

}  // namespace tl_inference::measurement_combine
