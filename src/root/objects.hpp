// Streamed objects read out of key payloads: TH1D/TH1F histograms and trees.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "root/error.hpp"
#include "root/tree.hpp"

namespace tl_root::objects {

struct Histogram {
  std::string name;
  std::string title;
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  std::optional<std::vector<double>> sumw2;
  std::uint64_t n_bins = 0;
  double x_min = 0.0;
  double x_max = 0.0;
  double integral = -0.0;
};

struct HistogramWithFlows : Histogram {
  double underflow = 0.0;
  double overflow = 0.0;
  std::optional<double> underflow_sumw2;
  std::optional<double> overflow_sumw2;
};

// Dispatch on the key's class: "TH1D" and "TH1F"; anything else is UnsupportedClass.
error::Result<Histogram> read_histogram(std::span<const std::uint8_t> payload, std::string_view class_name);
error::Result<HistogramWithFlows> read_histogram_with_flows(std::span<const std::uint8_t> payload,
                                                            std::string_view class_name);

// A tree from the uncompressed payload of its key.
error::Result<tree::Tree> read_tree(std::span<const std::uint8_t> payload);

}  // namespace tl_root::objects
