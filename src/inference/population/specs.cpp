/*
 * Checks the optional population-model settings and turns population values into per-subject,
 * per-time ones. The validate functions report the first problem they meet as a Status. The
 * functions that compute values return plain numbers and have no way to report an error, so
 * time-varying covariates, occasions and transforms should pass their validator first. Covariates
 * act as factors multiplied onto a copy of theta, occasions widen the diagonal random-effect
 * matrix, and a transform joins a population value with its random effect. No state is kept
 * between calls.
 */
#include "inference/population/specs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/numtext.hpp"

namespace tl_inference::foce {

namespace {

std::string num(std::size_t v) { return std::to_string(v); }

// Both branches take exp of a non-positive number, so it stays within [0, 1] and cannot overflow
// for a large |x|. NaN fails the test and comes back as NaN through the second branch.
double sigmoid(double x) {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (1.0 + e);
}

}  // namespace

std::size_t IovSpec::n_occasions() const {
  // Starting at 1 keeps one occasion even when no subject lists any. Subjects with fewer occasions
  // than K still share the matrix sized for K.
  std::size_t k = 1;
  for (const auto& s : occasion_start_times) k = std::max(k, s.size());
  return k;
}

// LogNormal scales theta_pop by e^eta. LogitNormal shifts it on the logit scale, so the result
// stays between the bounds and eta = 0 gives theta_pop back: with bounds 0 and 1 and theta_pop
// 0.2, log(0.2 / 0.8) = -1.386 and its sigmoid is 0.2. This needs lower < upper, which
// validate_random_effect_transform checks.
double RandomEffectTransform::apply(double theta_pop, double eta) const {
  if (kind == RandomEffectTransformKind::LogNormal) return theta_pop * std::exp(eta);
  const double width = upper - lower;
  // The clamp keeps p off 0 and 1, where log(p / (1 - p)) would be infinite and eta would have no
  // effect.
  const double p = std::clamp((theta_pop - lower) / width, 1e-12, 0.999999999999);
  return lower + width * sigmoid(eta + std::log(p / (1.0 - p)));
}

tl_core::Status validate_iov_spec(const IovSpec& spec, std::size_t n_subjects) {
  if (spec.param_indices.empty()) return tl_core::validation_error("IOV param_indices must not be empty");
  // The equal lengths are settled here because the loop below reads omega_iov_init with an index
  // taken from param_indices.
  if (spec.omega_iov_init.size() != spec.param_indices.size()) {
    return tl_core::validation_error("IOV omega_iov_init length " + num(spec.omega_iov_init.size()) +
                                     " must equal param_indices length " + num(spec.param_indices.size()));
  }
  if (spec.occasion_start_times.size() != n_subjects) {
    return tl_core::validation_error("IOV occasion_start_times length " + num(spec.occasion_start_times.size()) +
                                     " != n_subjects " + num(n_subjects));
  }
  for (std::size_t i = 0; i < spec.param_indices.size(); ++i) {
    // Indices 0 to 2 name the model's three parameters. A repeated index is accepted.
    if (spec.param_indices[i] > 2) {
      return tl_core::validation_error("IOV param_indices[" + num(i) + "]=" + num(spec.param_indices[i]) +
                                       " out of range for model with 3 parameters");
    }
    const double w = spec.omega_iov_init[i];
    TL_TRY_VOID(tl_core::check_positive_finite({}, "IOV omega_iov_init[" + num(i) + "]", w));
  }
  for (std::size_t s = 0; s < n_subjects; ++s) {
    const auto& starts = spec.occasion_start_times[s];
    if (starts.empty()) {
      return tl_core::validation_error("IOV occasion_start_times[" + num(s) +
                                       "] must contain at least one occasion start time");
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      // Finiteness comes before the order test, since a comparison with NaN is false and would let
      // it through. The label is built only for a value that fails.
      if (!std::isfinite(starts[k])) {
        return tl_core::check_finite({}, "IOV occasion_start_times[" + num(s) + "][" + num(k) + "]", starts[k],
                                     tl_core::FiniteText::MustBe);
      }
      // Equal neighbouring start times pass; only a decrease is refused.
      if (k > 0 && starts[k] < starts[k - 1]) {
        return tl_core::validation_error("IOV occasion_start_times[" + num(s) + "] must be sorted ascending");
      }
    }
  }
  return {};
}

// Puts the three between-subject SDs first and then one copy of the occasion SDs per occasion,
// matching the random-effect numbering given for IovSpec. With two entries in param_indices and K
// = 2 the diagonal has 3 + 2 * 2 = 7 entries.
tl_core::Result<OmegaMatrix> build_iov_omega(std::span<const double> omega_iiv_init, const IovSpec& spec) {
  std::vector<double> sds;
  for (std::size_t i = 0; i < 3; ++i) {
    // A missing SD is read as NaN, so the check below reports it under its own index instead of
    // reading past the span. Entries after the third are ignored.
    const double w = i < omega_iiv_init.size() ? omega_iiv_init[i] : NAN;
    TL_TRY_VOID(tl_core::check_positive_finite({}, "omega_iiv_init[" + num(i) + "]", w));
    sds.push_back(w);
  }
  const std::size_t k = spec.n_occasions();
  for (std::size_t o = 0; o < k; ++o) sds.insert(sds.end(), spec.omega_iov_init.begin(), spec.omega_iov_init.end());
  return OmegaMatrix::from_diagonal(sds);
}

// Counting the starts at or before t finds the current occasion when they are sorted. With starts
// 0, 24, 48 and t = 30 the count is 2, so the occasion is 1. A time before the first start falls
// into occasion 0, as does any time when n_occ is 0.
std::size_t occasion_index(std::span<const double> starts, double t, std::size_t n_occ) {
  std::size_t count = 0;
  for (const double s : starts) {
    if (s <= t) ++count;
  }
  const std::size_t o = count == 0 ? 0 : count - 1;
  return std::min(o, n_occ == 0 ? std::size_t{0} : n_occ - 1);
}

double effect_factor(EffectShape shape, double value, double reference, double b) {
  switch (shape) {
    case EffectShape::Power: {
      double x = std::fabs(value / reference);
      // The floor keeps a zero ratio from giving an infinite factor with a negative b: at b = -1
      // the factor is capped at 1e10. The negated comparison also catches the NaN from 0 / 0.
      if (!(x > 1e-10)) x = 1e-10;  // NaN too
      return std::pow(x, b);
    }
    case EffectShape::Proportional:
      return 1.0 + b * (value - reference);
    case EffectShape::Exponential:
      return std::exp(b * (value - reference));
  }
  // Reached only by a value outside the enumerators; the parameter is then left as it is.
  return 1.0;
}

double covariate_factor(const CovariateRelationship& relationship, double value, double reference) {
  // Writing the test as a negated >= sends a NaN reference to the neutral factor 1 as well. Unlike
  // in effect_factor, the ratio is neither made absolute nor floored.
  if (relationship.kind != CovariateRelationshipKind::Power || !(std::fabs(reference) >= 1e-30)) return 1.0;
  return std::pow(value / reference, relationship.exponent);
}

// Works on a copy of theta, and specs on the same parameter multiply together. A value of 140
// against reference 70 with exponent 0.75 gives 2^0.75 = 1.68, so a parameter of 10 becomes 16.8.
// Specs with an index beyond theta are skipped, while subject must be a valid index into values.
std::vector<double> apply_all_covariates(std::span<const double> theta, std::span<const CovariateSpec> specs,
                                         std::size_t subject) {
  std::vector<double> p(theta.begin(), theta.end());
  for (const auto& c : specs) {
    if (c.param_idx >= p.size() || c.relationship.kind != CovariateRelationshipKind::Power ||
        !(std::fabs(c.reference) >= 1e-30)) {
      continue;
    }
    p[c.param_idx] = p[c.param_idx] * std::pow(c.values[subject] / c.reference, c.relationship.exponent);
  }
  return p;
}

tl_core::Status validate_time_varying_covariates(std::span<const TimeVaryingCovariateSpec> specs,
                                                 std::size_t n_subjects) {
  for (std::size_t j = 0; j < specs.size(); ++j) {
    const auto& c = specs[j];
    const std::string head = "time-varying covariate[" + num(j) + "]";
    if (c.param_idx > 2) {
      return tl_core::validation_error(head + " param_idx " + num(c.param_idx) +
                                       " out of range for model with 3 parameters");
    }
    if (c.trajectories.size() != n_subjects) {
      return tl_core::validation_error(head + " trajectories length " + num(c.trajectories.size()) + " != n_subjects " +
                                       num(n_subjects));
    }
    TL_TRY_VOID(tl_core::check_finite({}, head + " reference", c.reference, tl_core::FiniteText::MustBe));
    for (std::size_t s = 0; s < n_subjects; ++s) {
      const auto& tr = c.trajectories[s];
      const std::string subj = head + " subject " + num(s);
      if (tr.empty()) return tl_core::validation_error(subj + " trajectory must not be empty");
      for (std::size_t k = 0; k < tr.size(); ++k) {
        if (!std::isfinite(tr[k].first) || !std::isfinite(tr[k].second)) {
          return tl_core::non_finite_error(subj + " point " + num(k) + " must be finite");
        }
        // Repeated times are allowed, for instance to describe a jump; only a step back in time is
        // refused.
        if (k > 0 && tr[k].first < tr[k - 1].first) {
          return tl_core::validation_error(subj + " trajectory must be sorted by time");
        }
      }
    }
  }
  return {};
}

double trajectory_value(std::span<const TrajectoryPoint> tr, double t, Interpolation interpolation) {
  if (tr.empty()) return 0.0;
  // Outside the recorded times the nearest end value is held; nothing is extrapolated.
  if (tr.size() == 1 || t <= tr.front().first) return tr.front().second;
  if (t >= tr.back().first) return tr.back().second;
  std::size_t k = 1;
  while (k < tr.size() && !(t <= tr[k].first)) ++k;
  if (interpolation == Interpolation::Locf) return tr[k - 1].second;
  const double t0 = tr[k - 1].first, t1 = tr[k].first;
  // Points that nearly coincide in time would make the slope below a division by almost zero, so
  // the later value is taken directly.
  if (std::fabs(t1 - t0) < 1e-12) return tr[k].second;
  // Between (0, 70) and (10, 80), t = 5 gives 70 + 0.5 * 10 = 75.
  return tr[k - 1].second + (t - t0) / (t1 - t0) * (tr[k].second - tr[k - 1].second);
}

// Evaluates each trajectory at t, so the result holds for that time only and must be recomputed
// when t changes. A subject without a trajectory leaves the parameter unscaled.
std::vector<double> apply_all_time_varying_covariates(std::span<const double> theta,
                                                      std::span<const TimeVaryingCovariateSpec> specs,
                                                      std::size_t subject, double t) {
  std::vector<double> p(theta.begin(), theta.end());
  for (const auto& c : specs) {
    if (c.param_idx >= p.size() || subject >= c.trajectories.size()) continue;
    const double v = trajectory_value(c.trajectories[subject], t, c.interpolation);
    p[c.param_idx] = p[c.param_idx] * covariate_factor(c.relationship, v, c.reference);
  }
  return p;
}

tl_core::Status validate_random_effect_transform(const RandomEffectTransform& transform, double theta_pop) {
  // Positivity is required for both kinds, so with a negative lower bound LogitNormal still
  // accepts only the positive part of the interval.
  TL_TRY_VOID(tl_core::check_positive_finite({}, "theta_pop", theta_pop));
  if (transform.kind == RandomEffectTransformKind::LogitNormal) {
    if (!std::isfinite(transform.lower) || !std::isfinite(transform.upper) || transform.lower >= transform.upper) {
      return tl_core::validation_error("LogitNormal requires finite bounds with lower < upper");
    }
    // Both ends are excluded because the logit of theta_pop is infinite there.
    if (theta_pop <= transform.lower || theta_pop >= transform.upper) {
      return tl_core::validation_error("theta_pop=" + tl_support::fmt_float(theta_pop) +
                                       " must satisfy lower < theta_pop < upper for LogitNormal");
    }
  }
  return {};
}

}  // namespace tl_inference::foce
