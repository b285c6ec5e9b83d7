/*
 * Maps bounded parameters to unconstrained coordinates and back, one element at a time, with the
 * derivatives that a change of variables needs. choose_bijector picks a kind from a bound pair,
 * and ParameterTransform stores one bijector per pair in the order given, so entry i of an input
 * vector belongs to pair i. The logistic helpers keep the argument of exp at or below zero, so it
 * cannot overflow. The vector methods stop at the shortest length involved instead of reporting a
 * mismatch.
 */
#include "prob/transforms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tl_prob::transforms {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Smallest gap passed on to the logarithm; ln(1e-15) is about -34.5, so a value on the upper bound
// or on the softplus shift still gets a finite coordinate.
constexpr double kGapFloor = 1e-15;

// Logistic value without overflow for any z.
inline double logistic(double z) {
  // With e = exp(-|z|), s is sigma(|z|) and e * s is sigma(-|z|): for z = -2, e = 0.1353, s =
  // 0.8808 and the result is 0.1192.
  const double e = std::exp(-std::fabs(z));
  const double s = 1.0 / (e + 1.0);
  return z >= 0.0 ? s : e * s;
}

// ln sigma(z)
inline double log_logistic(double z) { return z >= 0.0 ? -std::log1p(std::exp(-z)) : z - std::log1p(std::exp(z)); }

// ln(1 - sigma(z))
inline double log1m_logistic(double z) { return z > 0.0 ? -z - std::log1p(std::exp(-z)) : -std::log1p(std::exp(z)); }

}  // namespace

Bijector Bijector::sigmoid(double lower, double upper) {
  const double width = upper - lower;
  return {.kind = BijectorKind::Sigmoid, .lower = lower, .upper = upper, .width = width, .log_width = std::log(width)};
}

double Bijector::forward(double z) const {
  switch (kind) {
    case BijectorKind::Identity:
      return z;
    case BijectorKind::Exp:
      return std::exp(z);
    case BijectorKind::LowerBounded:
      return std::exp(z) + lower;
    case BijectorKind::UpperBounded:
      return upper - std::exp(z);
    case BijectorKind::Softplus:
      // Equal to ln(1 + e^z), but z = 1000 gives 1000 here, where e^1000 would overflow.
      return shift + (std::fmax(z, 0.0) + std::log1p(std::exp(-std::fabs(z))));
    case BijectorKind::Sigmoid:
      return lower + logistic(z) * width;
  }
  return z;
}

double Bijector::inverse(double theta) const {
  switch (kind) {
    case BijectorKind::Identity:
      return theta;
    case BijectorKind::Exp:
      return std::log(theta);
    case BijectorKind::LowerBounded:
      return std::log(theta - lower);
    case BijectorKind::UpperBounded:
      return std::log(std::fmax(upper - theta, kGapFloor));
    case BijectorKind::Softplus: {
      const double y = std::fmax(theta - shift, kGapFloor);
      // Inverts softplus as ln(e^y - 1). Above 20 this differs from y by about 2e-9 at most, and
      // returning y keeps expm1 from overflowing.
      return y > 20.0 ? y : std::log(std::expm1(y));
    }
    case BijectorKind::Sigmoid: {
      const double u = (theta - lower) / width;
      // An infinite or NaN theta gives NaN, while a finite one on or past a bound gives the
      // infinity of that side. With bounds 0 and 10, theta = 2.5 gives u = 0.25 and ln 0.25 - ln
      // 0.75 = -1.0986.
      if (!std::isfinite(u)) return kNaN;
      if (u <= 0.0) return -kInf;
      if (u >= 1.0) return kInf;
      return std::log(u) - std::log1p(-u);
    }
  }
  return theta;
}

double Bijector::log_abs_det_jacobian(double z) const {
  switch (kind) {
    case BijectorKind::Identity:
      return 0.0;
    case BijectorKind::Exp:
    case BijectorKind::LowerBounded:
    case BijectorKind::UpperBounded:
      return z;
    case BijectorKind::Softplus:
      return log_logistic(z);
    case BijectorKind::Sigmoid:
      // Adds logarithms instead of taking the logarithm of jacobian(z): at z = 40 sigma rounds to
      // 1 and 1 - s to 0, yet this sum still gives about log_width - 40.
      return (log_width + log_logistic(z)) + log1m_logistic(z);
  }
  return 0.0;
}

double Bijector::grad_log_abs_det_jacobian(double z) const {
  switch (kind) {
    case BijectorKind::Identity:
      return 0.0;
    case BijectorKind::Exp:
    case BijectorKind::LowerBounded:
    case BijectorKind::UpperBounded:
      return 1.0;
    case BijectorKind::Softplus: {
      const double e = std::exp(-std::fabs(z));
      const double s = 1.0 / (e + 1.0);
      return z > 0.0 ? e * s : s;
    }
    case BijectorKind::Sigmoid: {
      const double s = logistic(z);
      return 1.0 - (s + s);
    }
  }
  return 0.0;
}

double Bijector::jacobian(double z) const {
  switch (kind) {
    case BijectorKind::Identity:
      return 1.0;
    case BijectorKind::Exp:
    case BijectorKind::LowerBounded:
      return std::exp(z);
    case BijectorKind::UpperBounded:
      return -std::exp(z);
    case BijectorKind::Softplus:
      return logistic(z);
    case BijectorKind::Sigmoid: {
      const double s = logistic(z);
      return (1.0 - s) * (s * width);
    }
  }
  return 1.0;
}

// A NaN bound counts as absent on its side. Pairs that leave no interval, such as (2, 1) or (3,
// 3), become Identity without an error.
Bijector choose_bijector(double l, double u, bool use_softplus) {
  if (l == -kInf || std::isnan(l)) {
    return std::isfinite(u) ? Bijector::upper_bounded(u) : Bijector::identity();
  }
  if (u == kInf || std::isnan(u)) {
    if (l == kInf) return Bijector::identity();
    if (l != 0.0) return Bijector::lower_bounded(l);
    return use_softplus ? Bijector::softplus(0.0) : Bijector::exp();
  }
  if (l == kInf) return Bijector::identity();
  if (u <= l) return Bijector::identity();
  return Bijector::sigmoid(l, u);
}

ParameterTransform ParameterTransform::from_bounds_with_options(std::span<const std::pair<double, double>> bounds,
                                                                bool use_softplus) {
  ParameterTransform t;
  t.bijectors_.reserve(bounds.size());
  for (const auto& [l, u] : bounds) {
    t.bijectors_.push_back(choose_bijector(l, u, use_softplus));
    // The flag follows the bounds and not the chosen kind: (2, 1) gets an Identity bijector yet
    // still clears it.
    if (!(l == -kInf && u == kInf)) t.is_identity_ = false;
  }
  return t;
}

std::size_t ParameterTransform::forward_into(std::span<const double> z, std::span<double> out) const {
  const std::size_t n = std::min({bijectors_.size(), z.size(), out.size()});
  for (std::size_t i = 0; i < n; ++i) out[i] = bijectors_[i].forward(z[i]);
  return n;
}

std::size_t ParameterTransform::inverse_into(std::span<const double> theta, std::span<double> out) const {
  const std::size_t n = std::min({bijectors_.size(), theta.size(), out.size()});
  for (std::size_t i = 0; i < n; ++i) out[i] = bijectors_[i].inverse(theta[i]);
  return n;
}

std::vector<double> ParameterTransform::forward(std::span<const double> z) const {
  std::vector<double> out(std::min(bijectors_.size(), z.size()));
  forward_into(z, out);
  return out;
}

std::vector<double> ParameterTransform::jacobian_diag(std::span<const double> z) const {
  std::vector<double> out(std::min(bijectors_.size(), z.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bijectors_[i].jacobian(z[i]);
  return out;
}

std::vector<double> ParameterTransform::grad_log_abs_det_jacobian(std::span<const double> z) const {
  std::vector<double> out(std::min(bijectors_.size(), z.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bijectors_[i].grad_log_abs_det_jacobian(z[i]);
  return out;
}

}  // namespace tl_prob::transforms
