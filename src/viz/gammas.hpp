// Per-bin multiplicative parameters with their pre- and post-fit values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::gammas {

// One parameter's values and uncertainties before and after the fit. The value is a factor on a
// bin's content: 1.05 scales an expected 200 to 210.
struct GammaEntry {
  std::string name;
  // The channel and the bin are separate optionals, so one may be known without the other.
  std::optional<std::string> channel;
  // An absent index is not the same as bin 0, so test for presence before reading the value.
  std::optional<std::uint64_t> bin_index;
  double prefit_value = 0.0;
  double prefit_sigma = 0.0;
  double postfit_value = 0.0;
  double postfit_sigma = 0.0;

  bool operator==(const GammaEntry&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<GammaEntry>) {
  using namespace tl_support::json_read;
  return whole_arrays(
      record("GammaEntry", field("name", &GammaEntry::name), field("channel", &GammaEntry::channel),
             field("bin_index", &GammaEntry::bin_index), field("prefit_value", &GammaEntry::prefit_value),
             field("prefit_sigma", &GammaEntry::prefit_sigma), field("postfit_value", &GammaEntry::postfit_value),
             field("postfit_sigma", &GammaEntry::postfit_sigma)));
}

// The parameter count in meta is stored separately from entries, and the type does not keep it
// equal to entries.size().
struct GammasArtifact {
  std::string schema_version;
  GammasMeta meta;
  std::vector<GammaEntry> entries;

  bool operator==(const GammasArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<GammasArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("GammasArtifact", field("schema_version", &GammasArtifact::schema_version),
                             field("meta", &GammasArtifact::meta), field("entries", &GammasArtifact::entries)));
}

}  // namespace tl_viz::gammas
