// A table of event yields: per channel the observed yield, each sample before and after the
// fit, and the totals (not compared with the sample sums).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::yields {

// One sample's yield on both sides of the fit, so the effect of the fit can be read from one row:
// 40 before and 44 after is a rise of 10 percent.
struct YieldsSample {
  std::string name;
  double prefit = 0.0;
  double postfit = 0.0;  // the value shown

  bool operator==(const YieldsSample&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<YieldsSample>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("YieldsSample", field("name", &YieldsSample::name), field("prefit", &YieldsSample::prefit),
                             field("postfit", &YieldsSample::postfit)));
}

struct YieldsChannel {
  std::string channel_name;
  // A required number even for a blinded channel, so code that shows it must look at
  // data_is_blinded first.
  double data = 0.0;
  // Absent and false mean the same for display but are unequal under operator==, so a round trip
  // must not turn one into the other.
  std::optional<bool> data_is_blinded;  // absent counts as false
  std::vector<YieldsSample> samples;
  // Samples of 40 and 60 beside a total of 101 stay as they are; the total is not rebuilt from the
  // list.
  double total_prefit = 0.0;
  double total_postfit = 0.0;

  bool operator==(const YieldsChannel&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<YieldsChannel>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "YieldsChannel", field("channel_name", &YieldsChannel::channel_name), field("data", &YieldsChannel::data),
      field("data_is_blinded", &YieldsChannel::data_is_blinded), field("samples", &YieldsChannel::samples),
      field("total_prefit", &YieldsChannel::total_prefit), field("total_postfit", &YieldsChannel::total_postfit)));
}

struct YieldsArtifact {
  std::string schema_version;
  YieldsMeta meta;
  // Channel order is kept and takes part in equality.
  std::vector<YieldsChannel> channels;

  bool operator==(const YieldsArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<YieldsArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("YieldsArtifact", field("schema_version", &YieldsArtifact::schema_version),
                             field("meta", &YieldsArtifact::meta), field("channels", &YieldsArtifact::channels)));
}

}  // namespace tl_viz::yields
