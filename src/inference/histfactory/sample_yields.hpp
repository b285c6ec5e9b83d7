// Internal: the general per-sample path of the expected yields (every modifier in order,
// any record layout), shared by expected_data, the per-sample views and the samples the
// prepared path does not fuse. Defined in expected_data.cpp.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "inference/histfactory/model.hpp"
#include "inference/histfactory/plan.hpp"

namespace tl_translate::pyhf::model::detail {

struct SampleBuffers {
  std::span<double> delta;
  std::span<double> factor;
  std::span<double> base;
  double* store_bd = nullptr;      // optional: base + delta per bin
  double* store_factor = nullptr;  // optional: factor per bin
  // Optional, prepared path: one plan entry per modifier of the sample, and the histosys
  // template combinations the entries point into.
  const detail::ModifierPlan* plan = nullptr;
  const double* histo_data = nullptr;
};

// Adds the sample's yields (base + delta) * factor to out[0 .. base length).
Status accumulate_sample(const HistFactoryModel& m, const ModelSample& s, std::span<const double> x,
                         std::span<double> out, SampleBuffers& buf);

}  // namespace tl_translate::pyhf::model::detail
