// Profile likelihood scan: the profile of a model over values of its parameter of interest
// (q_mu per point, warm-started fits sharing one scratch, cold starts and jittered restarts in
// parity mode). The scan template is defined in profile_scan_impl.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/estimators/mle.hpp"

namespace tl_inference::profile_likelihood {

// Diagnostics of the fit chosen at one scan point.
struct ProfilePointDiag {
  std::vector<double> params;
  std::string message;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  double initial_cost = 0.0;
  std::optional<double> grad_l2;  // absent when the optimizer reported no final gradient
};

struct ProfilePoint {
  double mu = 0.0;
  double q_mu = 0.0;
  double nll_mu = 0.0;
  bool converged = false;
  std::uint64_t n_iter = 0;
  std::optional<ProfilePointDiag> diag;
};

struct ProfileLikelihoodScan {
  std::vector<ProfilePoint> points;
  std::size_t poi_index = 0;
  double mu_hat = 0.0;
  double nll_hat = 0.0;
};

// Environment keys of the scan and their parsers (nullopt: use the default).
inline constexpr const char* kRestartsEnv = "TALVORIS_PROFILE_SCAN_RESTARTS";
inline constexpr const char* kJitterScaleEnv = "TALVORIS_PROFILE_SCAN_JITTER_SCALE";
inline constexpr std::uint64_t kDefaultRestarts = 4;
inline constexpr double kDefaultJitterScale = 0.05;
// An optional '+' and decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_restarts(std::string_view text);
// Decimal or exponent form with an optional sign, or inf, infinity, nan in any case.
std::optional<double> parse_jitter_scale(std::string_view text);

// Start point of restart r (from 1) at mu: theta_hat with the POI at mu, every other
// parameter moved by a deterministic jitter of relative size `scale` and clamped to its bounds.
std::vector<double> jittered_start(std::span<const double> theta_hat, std::size_t poi_index, double mu,
                                   std::span<const std::pair<double, double>> bounds, std::uint64_t restart,
                                   double scale);

// Profile of q_mu over mu_values (in request order) with one fit scratch, each point warm-started
// from the last converged one. With parity on, each point also runs a cold fit from the
// free fit and jittered restarts (counts and size from the environment), keeping the best.
template <class M>
tl_core::Result<ProfileLikelihoodScan> scan_impl(const mle::MaximumLikelihoodEstimator& mle, const M& model,
                                                 std::span<const double> mu_values, bool parity,
                                                 bool return_diagnostics);

// The environment's restart count (parity mode only) and jitter scale.
std::uint64_t restarts_from_env(bool parity);
double jitter_scale_from_env();

}  // namespace tl_inference::profile_likelihood
