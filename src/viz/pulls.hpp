// Nuisance-parameter pulls: one row per parameter, drawn in list order as pull ± constraint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::pulls {

// The optional fields keep "not given" apart from a real 0.0. pull and constraint are required
// numbers of their own and are not derived here from the prefit and postfit values.
struct PullEntry {
  std::string name;
  std::string kind;
  std::optional<std::string> group;
  std::optional<double> prefit_center;
  std::optional<double> prefit_sigma;
  std::optional<double> postfit_center;
  std::optional<double> postfit_sigma;
  // Centre of the drawn bar: pull 0.5 with constraint 0.8 spans -0.3 to 1.3.
  double pull = 0.0;
  double constraint = 0.0;  // half-width of the error bar

  // Two empty optionals are equal, while an empty one differs from one holding 0.0 or an empty
  // string.
  bool operator==(const PullEntry&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<PullEntry>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "PullEntry", field("name", &PullEntry::name), field("kind", &PullEntry::kind), field("group", &PullEntry::group),
      field("prefit_center", &PullEntry::prefit_center), field("prefit_sigma", &PullEntry::prefit_sigma),
      field("postfit_center", &PullEntry::postfit_center), field("postfit_sigma", &PullEntry::postfit_sigma),
      field("pull", &PullEntry::pull), field("constraint", &PullEntry::constraint)));
}

struct PullsArtifact {
  std::string schema_version;
  PullsMeta meta;
  // Carried as text only; it triggers no sorting here, so entries must already be in the order
  // wanted on the plot.
  std::optional<std::string> ordering_policy;
  std::vector<PullEntry> entries;

  bool operator==(const PullsArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<PullsArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "PullsArtifact", field("schema_version", &PullsArtifact::schema_version), field("meta", &PullsArtifact::meta),
      field("ordering_policy", &PullsArtifact::ordering_policy), field("entries", &PullsArtifact::entries)));
}

}  // namespace tl_viz::pulls
