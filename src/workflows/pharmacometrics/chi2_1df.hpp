// The chi-square (1 df) tail and critical value of the covariate search, through the
// three-term rational erfc approximation (Abramowitz and Stegun 7.1.25, absolute error about
// 2.5e-5), so that the search's thresholds are 3.8419834511002735 (0.05) and 6.638238037353078
// (0.01).
#pragma once

namespace tl_inference::scm {

// P(chi2_1 > x); 1 for x <= 0.
double chi2_sf_1df(double x);
// The x with chi2_sf_1df(x) = alpha: 60 bisections on [0, 30].
double chi2_critical_1df(double alpha);

}  // namespace tl_inference::scm
