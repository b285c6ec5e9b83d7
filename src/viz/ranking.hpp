// Impact ranking in column form: row i is element i of each array, rows counted by `names`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::ranking {

struct RankingArtifact {
  std::vector<std::string> names;
  std::vector<double> delta_mu_up;
  std::vector<double> delta_mu_down;
  std::vector<double> pull;
  std::vector<double> constraint;

  bool operator==(const RankingArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<RankingArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("RankingArtifact", field("names", &RankingArtifact::names),
                             field("delta_mu_up", &RankingArtifact::delta_mu_up),
                             field("delta_mu_down", &RankingArtifact::delta_mu_down),
                             field("pull", &RankingArtifact::pull), field("constraint", &RankingArtifact::constraint)));
}

}  // namespace tl_viz::ranking
