// Data against prediction, channel by channel: observed counts with asymmetric errors, the
// stacked samples, the pre- and post-fit totals with optional bands and a ratio panel. Reading
// checks form only: per-bin arrays of different lengths are kept as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"
#include "viz/meta.hpp"

namespace tl_viz::distributions {

// Absolute lower and upper edges of a band, per bin.
struct BandEnvelope {
  // Entry i of lo and of hi describe the same bin. These are edges and not offsets: a total of 10
  // with an error of 2 either way is held as 8 and 12.
  std::vector<double> lo;
  std::vector<double> hi;

  bool operator==(const BandEnvelope&) const = default;
};

// The tag parameter selects this overload by type. Argument-dependent lookup searches the
// namespace of the tagged type, so the function belongs in the same namespace as the struct.
constexpr auto json_record(tl_support::json_read::tag<BandEnvelope>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("BandEnvelope", field("lo", &BandEnvelope::lo), field("hi", &BandEnvelope::hi)));
}

// Free-text names of how the ratio was formed.
struct RatioPolicy {
  std::string numerator;
  std::string denominator;
  std::string zero_policy;

  // Text is compared character by character, so two spellings of the same policy make the records
  // unequal.
  bool operator==(const RatioPolicy&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<RatioPolicy>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("RatioPolicy", field("numerator", &RatioPolicy::numerator),
                             field("denominator", &RatioPolicy::denominator),
                             field("zero_policy", &RatioPolicy::zero_policy)));
}

// One sample's contribution per bin, before and after the fit. Both arrays use the bins of the
// channel that holds the sample, since the series carries no edges of its own.
struct DistributionsSampleSeries {
  std::string name;
  std::vector<double> prefit_y;
  std::vector<double> postfit_y;  // the stacked series

  bool operator==(const DistributionsSampleSeries&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<DistributionsSampleSeries>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("DistributionsSampleSeries", field("name", &DistributionsSampleSeries::name),
                             field("prefit_y", &DistributionsSampleSeries::prefit_y),
                             field("postfit_y", &DistributionsSampleSeries::postfit_y)));
}

// All per-bin arrays here share one binning. By the usual histogram convention bin_edges is one
// longer than they are: three bins need four edges, such as 0, 1, 2, 3. Code that indexes several
// arrays together has to compare their lengths first, because a record that was read successfully
// may still mix them.
struct DistributionsChannelArtifact {
  std::string channel_name;
  std::vector<double> bin_edges;
  std::vector<double> data_y;
  // Lower and upper errors are separate arrays because they may differ within one bin.
  std::vector<double> data_yerr_lo;
  std::vector<double> data_yerr_hi;
  // Absence is kept distinct from an empty string.
  std::optional<std::string> data_error_model;
  // Equality is stricter than this reading: an absent flag and an explicit false compare unequal.
  std::optional<bool> data_is_blinded;             // absent counts as false
  std::vector<DistributionsSampleSeries> samples;  // bottom of the stack first
  // Kept apart from the order of samples, and nothing in the type ties its names to the names
  // found there.
  std::optional<std::vector<std::string>> stack_order;
  std::vector<double> total_prefit_y;
  std::vector<double> total_postfit_y;
  // The three bands are independent optionals, so any one may be present without the others; test
  // each before use.
  std::optional<BandEnvelope> mc_band_prefit;
  std::optional<BandEnvelope> mc_band_postfit;
  std::optional<BandEnvelope> mc_band_postfit_stat;
  RatioPolicy ratio_policy;
  std::vector<double> ratio_y;
  std::vector<double> ratio_yerr_lo;
  std::vector<double> ratio_yerr_hi;
  std::optional<BandEnvelope> ratio_band;
  std::optional<BandEnvelope> ratio_band_stat;

  bool operator==(const DistributionsChannelArtifact&) const = default;
};

// A member added to the struct also needs an entry here. The defaulted comparison picks it up by
// itself, but this description covers just the fields it lists.
constexpr auto json_record(tl_support::json_read::tag<DistributionsChannelArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("DistributionsChannelArtifact",
                             field("channel_name", &DistributionsChannelArtifact::channel_name),
                             field("bin_edges", &DistributionsChannelArtifact::bin_edges),
                             field("data_y", &DistributionsChannelArtifact::data_y),
                             field("data_yerr_lo", &DistributionsChannelArtifact::data_yerr_lo),
                             field("data_yerr_hi", &DistributionsChannelArtifact::data_yerr_hi),
                             field("data_error_model", &DistributionsChannelArtifact::data_error_model),
                             field("data_is_blinded", &DistributionsChannelArtifact::data_is_blinded),
                             field("samples", &DistributionsChannelArtifact::samples),
                             field("stack_order", &DistributionsChannelArtifact::stack_order),
                             field("total_prefit_y", &DistributionsChannelArtifact::total_prefit_y),
                             field("total_postfit_y", &DistributionsChannelArtifact::total_postfit_y),
                             field("mc_band_prefit", &DistributionsChannelArtifact::mc_band_prefit),
                             field("mc_band_postfit", &DistributionsChannelArtifact::mc_band_postfit),
                             field("mc_band_postfit_stat", &DistributionsChannelArtifact::mc_band_postfit_stat),
                             field("ratio_policy", &DistributionsChannelArtifact::ratio_policy),
                             field("ratio_y", &DistributionsChannelArtifact::ratio_y),
                             field("ratio_yerr_lo", &DistributionsChannelArtifact::ratio_yerr_lo),
                             field("ratio_yerr_hi", &DistributionsChannelArtifact::ratio_yerr_hi),
                             field("ratio_band", &DistributionsChannelArtifact::ratio_band),
                             field("ratio_band_stat", &DistributionsChannelArtifact::ratio_band_stat)));
}

// Nesting goes from this record to channels, then to the samples and bands of each channel, and
// each level has its own json_record overload.
struct DistributionsArtifact {
  std::string schema_version;
  DistributionsMeta meta;
  std::vector<DistributionsChannelArtifact> channels;

  // Compares the metadata too, so two artifacts with identical channels but different creation
  // times are unequal.
  bool operator==(const DistributionsArtifact&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<DistributionsArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("DistributionsArtifact", field("schema_version", &DistributionsArtifact::schema_version),
                             field("meta", &DistributionsArtifact::meta),
                             field("channels", &DistributionsArtifact::channels)));
}

}  // namespace tl_viz::distributions
