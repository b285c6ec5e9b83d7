// Decoding of TH1D and TH1F payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "root/error.hpp"
#include "root/objects.hpp"
#include "root/rbuffer.hpp"

namespace tl_root::objects::th1 {

struct Axis {
  std::int32_t n_bins = 0;
  double x_min = 0.0;
  double x_max = 0.0;
  std::vector<double> x_bins;
};

struct Th1Base {
  std::string name;
  std::string title;
  std::int32_t n_cells = 0;
  Axis x_axis;
  std::optional<std::vector<double>> sumw2;
};

// Passes over one versioned object: to its end when it has a byte count, else only its version.
error::Status skip_versioned_object(RBuffer& buf);
error::Result<Axis> read_taxis(RBuffer& buf);
// Members from the TH1 header to the end of TH1 (the cursor is left before fArray).
error::Result<Th1Base> read_th1_base(RBuffer& buf);
error::Result<HistogramWithFlows> read_th1d_with_flows(std::span<const std::uint8_t> payload);
error::Result<HistogramWithFlows> read_th1f_with_flows(std::span<const std::uint8_t> payload);
error::Result<HistogramWithFlows> build_histogram_with_flows(std::string name, std::string title, std::int32_t n_cells,
                                                             const Axis& axis, std::vector<double> cells,
                                                             std::optional<std::vector<double>> sumw2);

}  // namespace tl_root::objects::th1
