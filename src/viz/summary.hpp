// Several fits of one parameter of interest side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::summary {

// One fit, shown as one row beside the others.
struct SummaryEntry {
  std::string label;
  double mu_hat = 0.0;
  double sigma = 0.0;
  // Values of different fits can be compared only if they share the same data and likelihood
  // definition, constant terms included.
  double nll = 0.0;
  // An entry with false here still carries its numbers, so code using mu_hat or sigma has to look
  // at this flag itself.
  bool converged = false;

  bool operator==(const SummaryEntry&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SummaryEntry>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("SummaryEntry", field("label", &SummaryEntry::label),
                             field("mu_hat", &SummaryEntry::mu_hat), field("sigma", &SummaryEntry::sigma),
                             field("nll", &SummaryEntry::nll), field("converged", &SummaryEntry::converged)));
}

struct SummaryArtifact {
  std::string schema_version;
  SummaryMeta meta;
  // List order is preserved and is part of equality, so sorting the entries yields a different
  // artifact.
  std::vector<SummaryEntry> entries;

  bool operator==(const SummaryArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SummaryArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("SummaryArtifact", field("schema_version", &SummaryArtifact::schema_version),
                             field("meta", &SummaryArtifact::meta), field("entries", &SummaryArtifact::entries)));
}

}  // namespace tl_viz::summary
