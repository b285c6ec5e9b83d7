// Optional extensions of the population models: static and time-varying
// covariates, inter-occasion variability and random-effect transforms; their checks and the
// rules that apply them. Only the Power relationship changes a parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/population/omega.hpp"

namespace tl_inference::foce {

enum class CovariateRelationshipKind : std::uint8_t { Power, Exponential, Proportional, Categorical };

// Power carries its exponent (default 0.75); the other kinds carry nothing.
struct CovariateRelationship {
  CovariateRelationshipKind kind = CovariateRelationshipKind::Power;
  double exponent = 0.75;

  static CovariateRelationship power(double exponent = 0.75) { return {CovariateRelationshipKind::Power, exponent}; }
};

// A static covariate: one value per subject acting on theta[param_idx].
struct CovariateSpec {
  std::size_t param_idx = 0;
  std::vector<double> values;
  double reference = 1.0;
  CovariateRelationship relationship;
};

// How an estimated covariate effect acts on its parameter at coefficient b: Power
// max(|v / ref|, 1e-10)^b, Proportional 1 + b (v - ref), Exponential e^(b (v - ref)).
enum class EffectShape : std::uint8_t { Power, Proportional, Exponential };

// A static covariate whose coefficient the fit estimates: one value per subject acting on
// theta[param_idx]; the coefficients follow the model's own theta values in effect order.
struct EstimatedCovariate {
  std::size_t param_idx = 0;
  std::vector<double> values;
  double reference = 1.0;
  EffectShape shape = EffectShape::Power;
};

// The factor an estimated effect puts on its parameter for covariate value v at coefficient b.
double effect_factor(EffectShape shape, double value, double reference, double b);

enum class Interpolation : std::uint8_t { Locf, Linear };

// One (time, value) point of a trajectory.
using TrajectoryPoint = std::pair<double, double>;

struct TimeVaryingCovariateSpec {
  std::size_t param_idx = 0;
  // One trajectory per subject, ascending in time.
  std::vector<std::vector<TrajectoryPoint>> trajectories;
  double reference = 1.0;
  CovariateRelationship relationship;
  Interpolation interpolation = Interpolation::Locf;
};

// Inter-occasion variability of the one-compartment oral model: the effect of entry i at
// occasion o is random effect 3 + o * param_indices.size() + i.
struct IovSpec {
  std::vector<std::size_t> param_indices;
  std::vector<std::vector<double>> occasion_start_times;
  std::vector<double> omega_iov_init;

  // K: the longest occasion list, at least 1.
  std::size_t n_occasions() const;
};

enum class RandomEffectTransformKind : std::uint8_t { LogNormal, LogitNormal };

struct RandomEffectTransform {
  RandomEffectTransformKind kind = RandomEffectTransformKind::LogNormal;
  double lower = 0.0;
  double upper = 0.0;

  static RandomEffectTransform log_normal() { return {}; }
  static RandomEffectTransform logit_normal(double lower, double upper) {
    return {RandomEffectTransformKind::LogitNormal, lower, upper};
  }
  // The individual parameter from the population value and the random effect.
  double apply(double theta_pop, double eta) const;
};

tl_core::Status validate_iov_spec(const IovSpec& spec, std::size_t n_subjects);
// diag(SD0, SD1, SD2, omega_iov_init repeated K times).
tl_core::Result<OmegaMatrix> build_iov_omega(std::span<const double> omega_iiv_init, const IovSpec& spec);
// The occasion of time t for a subject's start times: (starts <= t) - 1, within [0, n_occ - 1].
std::size_t occasion_index(std::span<const double> starts, double t, std::size_t n_occ);

std::vector<double> apply_all_covariates(std::span<const double> theta, std::span<const CovariateSpec> specs,
                                         std::size_t subject);

tl_core::Status validate_time_varying_covariates(std::span<const TimeVaryingCovariateSpec> specs,
                                                 std::size_t n_subjects);
std::vector<double> apply_all_time_varying_covariates(std::span<const double> theta,
                                                      std::span<const TimeVaryingCovariateSpec> specs,
                                                      std::size_t subject, double t);
// The value of a trajectory at t under `interpolation` (0 for an empty trajectory).
double trajectory_value(std::span<const TrajectoryPoint> trajectory, double t, Interpolation interpolation);
// The factor a relationship puts on its parameter for covariate value v: (v/ref)^exponent for
// Power with |ref| >= 1e-30, else 1 (the parameter is left unchanged).
double covariate_factor(const CovariateRelationship& relationship, double value, double reference);

tl_core::Status validate_random_effect_transform(const RandomEffectTransform& transform, double theta_pop);

}  // namespace tl_inference::foce
