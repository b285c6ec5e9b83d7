// Simulation of one clinical trial: a virtual population, each subject's concentrations at the
// observation times blurred by a residual error, and per-subject exposure metrics.
#pragma once

#include "core/error.hpp"
#include "workflows/pharmacometrics/trial_config.hpp"

namespace tl_inference::trial_simulation {

// The population is drawn from `seed`, the residuals from seed + 0x5A5A5A5A (wrapping).
tl_core::Result<TrialResult> simulate_trial(const TrialConfig& config);

}  // namespace tl_inference::trial_simulation
