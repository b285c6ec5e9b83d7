// Template morphing: templates at values of a parameter and the histogram interpolated at a
// target value, over one binning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::morphing {

// One histogram at one parameter value. It has no edges of its own: they are held once in
// MorphingArtifact, so a template can only be placed on an axis together with its artifact.
struct MorphingTemplate {
  double parameter_value = 0.0;
  std::vector<double> bin_contents;
  std::string label;

  // Doubles compare without tolerance, and a NaN in any bin makes a template unequal even to
  // itself.
  bool operator==(const MorphingTemplate&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<MorphingTemplate>) {
  using namespace tl_support::json_read;
  // The array form has no keys, so this field order gives the positions: [1.0, [3, 4], "up"] sets
  // the value, two bins and the label.
  return whole_arrays(record("MorphingTemplate", field("parameter_value", &MorphingTemplate::parameter_value),
                             field("bin_contents", &MorphingTemplate::bin_contents),
                             field("label", &MorphingTemplate::label)));
}

struct MorphingArtifact {
  std::string parameter_label;
  std::string observable_label;
  // Two bins need three edges, as in 0, 1, 2; each bin_contents and interpolated then hold two
  // numbers.
  std::vector<double> bin_edges;
  std::vector<MorphingTemplate> templates;
  std::vector<double> interpolated;
  double target_value = 0.0;
  std::string method;

  bool operator==(const MorphingArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<MorphingArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "MorphingArtifact", field("parameter_label", &MorphingArtifact::parameter_label),
      field("observable_label", &MorphingArtifact::observable_label), field("bin_edges", &MorphingArtifact::bin_edges),
      field("templates", &MorphingArtifact::templates), field("interpolated", &MorphingArtifact::interpolated),
      field("target_value", &MorphingArtifact::target_value), field("method", &MorphingArtifact::method)));
}

}  // namespace tl_viz::morphing
