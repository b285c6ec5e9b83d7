// Correlation matrix of fitted parameters (row-major rows), with an optional covariance carried
// along. Reading accepts rows of any length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::corr {

struct CorrArtifact {
  std::string schema_version;
  CorrMeta meta;
  std::vector<std::string> parameter_names;
  std::vector<std::vector<double>> corr;
  std::optional<std::vector<std::vector<double>>> covariance;

  bool operator==(const CorrArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<CorrArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("CorrArtifact", field("schema_version", &CorrArtifact::schema_version),
                             field("meta", &CorrArtifact::meta),
                             field("parameter_names", &CorrArtifact::parameter_names),
                             field("corr", &CorrArtifact::corr), field("covariance", &CorrArtifact::covariance)));
}

}  // namespace tl_viz::corr
