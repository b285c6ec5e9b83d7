// Uncertainty breakdown by parameter group; `total` is kept as given, not related to the impacts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::uncertainty {

// One group of parameters with its combined impact; n_parameters is a stored count, as the
// parameters themselves are not listed.
struct UncertaintyGroup {
  std::string name;
  double impact = 0.0;
  std::uint64_t n_parameters = 0;

  bool operator==(const UncertaintyGroup&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UncertaintyGroup>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("UncertaintyGroup", field("name", &UncertaintyGroup::name),
                             field("impact", &UncertaintyGroup::impact),
                             field("n_parameters", &UncertaintyGroup::n_parameters)));
}

struct UncertaintyBreakdownArtifact {
  std::string schema_version;
  UncertaintyMeta meta;
  // Plain text that travels with the groups; no grouping is carried out from it here.
  std::string grouping_policy;
  std::vector<UncertaintyGroup> groups;
  // Impacts of 3 and 4 would give 5 when added in quadrature, yet a total of 6 is kept as 6.
  // Correlations between groups can make such a difference legitimate, so it must not be
  // recomputed from the list.
  double total = 0.0;

  bool operator==(const UncertaintyBreakdownArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UncertaintyBreakdownArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "UncertaintyBreakdownArtifact", field("schema_version", &UncertaintyBreakdownArtifact::schema_version),
      field("meta", &UncertaintyBreakdownArtifact::meta),
      field("grouping_policy", &UncertaintyBreakdownArtifact::grouping_policy),
      field("groups", &UncertaintyBreakdownArtifact::groups), field("total", &UncertaintyBreakdownArtifact::total)));
}

}  // namespace tl_viz::uncertainty
