// Competing-risks estimators. Each subject has a time and an event code: 0 censored, any other
// code a failure from the cause with that number; the target cause is greater than 0 and every
// other non-zero code is a competing cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "support/special.hpp"

namespace tl_inference::competing_risks {

using tl_core::Result;

struct FineGrayResult {
  std::vector<double> coefficients;
  std::vector<double> se;  // model-based: √diag of the inverse observed information
  std::vector<double> z;
  std::vector<double> p_values;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;  // subjects failing from the target cause
  double log_likelihood = 0.0;
};

struct FgPartialLoglik {
  std::vector<double> grad_nll;  // minus the score
  double loglik = 0.0;
  std::vector<double> hessian;  // p × p row-major, of the log partial likelihood
};

// Fine-Gray proportional subdistribution hazards fit by Newton's method (step capped at 5 in
// max-norm, coefficients clamped to [-20, 20], at most 50 iterations). Stopping without
// convergence, clamping and a non-finite step are logged as warnings.
Result<FineGrayResult> fine_gray_fit(std::span<const double> times, std::span<const std::uint32_t> events,
                                     tl_core::RowMajorView x, std::uint32_t target_cause);

// The weighted Breslow partial likelihood at beta. order: the subjects in sorted order;
// x: centred covariates, one row of p per subject; g: the left-limit censoring survival per
// sorted position.
FgPartialLoglik fg_partial_loglik(std::span<const std::size_t> order, std::span<const double> times,
                                  std::span<const std::uint32_t> events, tl_core::RowMajorView x,
                                  std::span<const double> beta, std::uint32_t target_cause, std::span<const double> g);

// Gauss-Jordan inverse with partial pivoting of a p × p row-major matrix. Never fails: a pivot
// below 1e-30 in magnitude gets 1e-6 added, and a column whose pivot stays that small is left
// as it is.
std::vector<double> invert_sym(std::span<const double> a, std::size_t p);

struct CumulativeIncidencePoint {
  double time = 0.0;
  double cif = 0.0;
  double se = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
};

struct CumulativeIncidenceEstimate {
  std::vector<CumulativeIncidencePoint> points;  // one per time with target failures
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::uint32_t target_cause = 0;
};

// Aalen-Johansen cumulative incidence of the target cause, its delta-method standard error
// (Gray 1988, the variance cmprsk's cuminc reports) and a normal interval clipped to [0, 1].
Result<CumulativeIncidenceEstimate> cumulative_incidence(std::span<const double> times,
                                                         std::span<const std::uint32_t> events,
                                                         std::uint32_t target_cause, double conf_level);

using tl_support::special::as_normal_quantile;

struct GrayTestResult {
  double statistic = 0.0;
  std::uint64_t df = 0;
  double p_value = 1.0;
};

// At most this many groups (largest label + 1): the covariance is a K × K matrix.
inline constexpr std::uint64_t kMaxGrayGroups = 1024;
// At most this much work, K·(K - 1)² per time with failures, for the covariance.
inline constexpr double kMaxGrayWork = 4294967296.0;

// Gray's K-sample test of equal subdistribution hazards of the target cause across groups
// 0..K-1, K = largest label + 1, with weight 1 (rho = 0): the statistic, degrees of freedom
// and p-value that cmprsk's cuminc reports in its Tests. NaN times are refused; other times
// are taken as they are.
Result<GrayTestResult> gray_test(std::span<const double> times, std::span<const std::uint32_t> events,
                                 std::span<const std::uint64_t> groups, std::uint32_t target_cause);

}  // namespace tl_inference::competing_risks
