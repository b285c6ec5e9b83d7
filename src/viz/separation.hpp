// Normalised signal and background shapes per channel with a separation figure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::separation {

// One channel with two shapes over the same edges: element i of signal_shape and of
// background_shape describe the same bin, between edges i and i + 1. Three edges therefore go with
// two values in each shape.
struct SeparationChannelArtifact {
  std::string channel_name;
  std::vector<double> bin_edges;
  std::vector<double> signal_shape;
  std::vector<double> background_shape;
  // Taken from the input, not computed from the two shapes, so whoever changes a shape must supply
  // a matching figure too.
  double separation = 0.0;

  bool operator==(const SeparationChannelArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SeparationChannelArtifact>) {
  using namespace tl_support::json_read;
  // Field order is the position order of the array form, where signal_shape and background_shape
  // would swap silently if their lines were exchanged, both being lists of doubles.
  return whole_arrays(record("SeparationChannelArtifact",
                             field("channel_name", &SeparationChannelArtifact::channel_name),
                             field("bin_edges", &SeparationChannelArtifact::bin_edges),
                             field("signal_shape", &SeparationChannelArtifact::signal_shape),
                             field("background_shape", &SeparationChannelArtifact::background_shape),
                             field("separation", &SeparationChannelArtifact::separation)));
}

struct SeparationArtifact {
  std::string schema_version;
  std::vector<SeparationChannelArtifact> channels;

  bool operator==(const SeparationArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SeparationArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("SeparationArtifact", field("schema_version", &SeparationArtifact::schema_version),
                             field("channels", &SeparationArtifact::channels)));
}

}  // namespace tl_viz::separation
