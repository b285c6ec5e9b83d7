// Sample composition per channel; the fractions are drawn as given, not recomputed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::pie {

// yield_sum and fraction are two independent inputs, so changing one leaves the other as it was.
struct PieSlice {
  std::string sample_name;
  double yield_sum = 0.0;
  // A slice of yield 30 in a channel of total 120 that arrives with 0.5 stays at 0.5, although the
  // quotient is 0.25.
  double fraction = 0.0;

  bool operator==(const PieSlice&) const = default;
};

// The tag carries no data. It selects the overload, and its template argument brings this
// namespace into argument-dependent lookup, so the function belongs beside its type.
constexpr auto json_record(tl_support::json_read::tag<PieSlice>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("PieSlice", field("sample_name", &PieSlice::sample_name),
                             field("yield_sum", &PieSlice::yield_sum), field("fraction", &PieSlice::fraction)));
}

struct PieChannelArtifact {
  std::string channel_name;
  double total_yield = 0.0;
  // Order is kept and counts in the comparison: the same slices in another order make an unequal
  // channel.
  std::vector<PieSlice> slices;

  bool operator==(const PieChannelArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<PieChannelArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("PieChannelArtifact", field("channel_name", &PieChannelArtifact::channel_name),
                             field("total_yield", &PieChannelArtifact::total_yield),
                             field("slices", &PieChannelArtifact::slices)));
}

struct PieArtifact {
  std::string schema_version;
  std::vector<PieChannelArtifact> channels;

  bool operator==(const PieArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<PieArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("PieArtifact", field("schema_version", &PieArtifact::schema_version),
                             field("channels", &PieArtifact::channels)));
}

}  // namespace tl_viz::pie
