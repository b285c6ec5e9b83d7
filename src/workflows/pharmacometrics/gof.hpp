// Goodness of fit of a population PK model: population and individual predictions of every
// observation with their weighted residuals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/pk/error_model.hpp"
#include "workflows/pharmacometrics/conc_model.hpp"

namespace tl_inference::vpc {

struct GofRecord {
  std::uint64_t subject = 0;
  double time = 0.0;
  double dv = 0.0;
  double pred = 0.0;   // eta = 0
  double ipred = 0.0;  // the subject's eta
  double iwres = 0.0;  // (dv - ipred) / SD(ipred)
  // (dv - pred) / SD(pred): a population-weighted residual, no conditional linearisation.
  double cwres = 0.0;
};

// One record per observation in input order. Checks: theta count, equal lengths, one dose per
// eta vector, every subject index below the number of eta vectors, every eta vector at least
// as long as theta.
tl_core::Result<std::vector<GofRecord>> gof_pk(PkModelKind kind, std::span<const double> times,
                                               std::span<const double> y, std::span<const std::uint64_t> subject_idx,
                                               std::span<const double> doses, double f, std::span<const double> theta,
                                               std::span<const std::vector<double>> etas, const pk::ErrorModel& em);

}  // namespace tl_inference::vpc
