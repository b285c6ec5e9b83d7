// Normalised prediction discrepancies: each observation scored against values simulated at its
// own design point, every simulated value drawing its own random effects and residual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "workflows/pharmacometrics/conc_model.hpp"

namespace tl_inference::npde {

struct NpdeConfig {
  std::size_t n_sim = 1000;  // at least 10
  std::uint64_t seed = 42;
};

struct NpdeRecord {
  std::uint64_t subject = 0;
  double time = 0.0;
  double dv = 0.0;
  double percentile = 0.0;  // (count + 0.5) / (n_sim + 1) within [1e-12, 1 - 1e-12]
  double npde = 0.0;        // its standard normal quantile
};

struct NpdeResult {
  std::vector<NpdeRecord> records;
  double mean = 0.0;
  double variance = 0.0;  // sample variance (n - 1); 0 for fewer than two records
};

// One generator for the call: observation by observation in input order, and within one
// observation simulation by simulation, the random-effect draws and then one residual draw.
tl_core::Result<NpdeResult> npde_pk(vpc::PkModelKind kind, std::span<const double> times, std::span<const double> y,
                                    std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                    std::span<const double> doses, double f, std::span<const double> theta,
                                    const foce::OmegaMatrix& omega, const pk::ErrorModel& em, const NpdeConfig& config);

}  // namespace tl_inference::npde
