/*
 * Converts covariate relationships to and from their names and gives each one's starting
 * coefficient.
 */
#include "workflows/pharmacometrics/scm_records.hpp"

#include <array>

namespace tl_inference::scm {

namespace {
// Indexed by the enum's numeric value, so the order must match ScmRelationship.
constexpr std::array<std::string_view, 3> kNames = {"power", "proportional", "exponential"};
}  // namespace

std::string_view relationship_name(ScmRelationship r) { return kNames[static_cast<std::size_t>(r)]; }

std::optional<ScmRelationship> relationship_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<ScmRelationship>(i);
  }
  return std::nullopt;
}

double initial_coefficient(ScmRelationship r) { return r == ScmRelationship::Power ? 0.75 : 0.0; }

}  // namespace tl_inference::scm
