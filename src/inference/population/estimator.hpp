// The FOCE-family population estimator: one entry for FOCE/FOCEI (the reference fit with its
// Newton phase and covariance step for the one-compartment oral model, the generic driver for
// every other compartment model), FO, iterative two-stage and importance-sampling EM, and the
// regimen, transform, occasion and time-varying-covariate variants. A fit checks its request
// before any work and returns a FoceFit or a validation error.
#pragma once

#include "core/error.hpp"
#include "inference/population/request.hpp"

namespace tl_inference::foce {

// The rules over a request that do not belong to one method, in this order: the number of
// theta values of the model, the number of omega_init values (without omega_matrix), which
// extensions combine, and which models and methods take each. Their texts are the front
// end's refusals as they stand.
tl_core::Status check_request(const FoceRequest& request);

class FoceEstimator {
 public:
  // check_request, Omega's start, then the method's own checks and its fit on the request's
  // compartment form.
  tl_core::Result<FoceFit> fit(const FoceRequest& request) const;
};

}  // namespace tl_inference::foce
