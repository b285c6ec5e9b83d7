// One-dimensional bijections between bounded parameters and unconstrained coordinates.
// theta_i = forward_i(z_i), z_i = inverse_i(theta_i).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tl_prob::transforms {

enum class BijectorKind : std::uint8_t { Identity, Exp, Softplus, LowerBounded, UpperBounded, Sigmoid };

// One bijection, chosen once from a bound pair. Fields unused by a kind stay 0.
struct Bijector {
  BijectorKind kind = BijectorKind::Identity;
  double lower = 0.0;      // LowerBounded, Sigmoid
  double upper = 0.0;      // UpperBounded, Sigmoid
  double shift = 0.0;      // Softplus
  double width = 0.0;      // Sigmoid: upper - lower
  double log_width = 0.0;  // Sigmoid: ln(upper - lower)

  static Bijector identity() { return {}; }
  static Bijector exp() { return {.kind = BijectorKind::Exp}; }
  static Bijector softplus(double shift) { return {.kind = BijectorKind::Softplus, .shift = shift}; }
  static Bijector lower_bounded(double lower) { return {.kind = BijectorKind::LowerBounded, .lower = lower}; }
  static Bijector upper_bounded(double upper) { return {.kind = BijectorKind::UpperBounded, .upper = upper}; }
  static Bijector sigmoid(double lower, double upper);

  double forward(double z) const;
  double inverse(double theta) const;
  double log_abs_det_jacobian(double z) const;
  double grad_log_abs_det_jacobian(double z) const;
  double jacobian(double z) const;  // d forward / dz, signed
};

// The bijector for one (lower, upper) pair.
Bijector choose_bijector(double lower, double upper, bool use_softplus);

class ParameterTransform {
 public:
  ParameterTransform() = default;

  static ParameterTransform from_bounds_with_options(std::span<const std::pair<double, double>> bounds,
                                                     bool use_softplus);

  const std::vector<Bijector>& bijectors() const noexcept { return bijectors_; }
  std::size_t size() const noexcept { return bijectors_.size(); }
  // True when every pair is exactly (-inf, +inf); true for no parameters.
  bool is_identity() const noexcept { return is_identity_; }

  // Element-wise operations over min(size(), z.size()) entries.
  std::vector<double> forward(std::span<const double> z) const;
  std::vector<double> jacobian_diag(std::span<const double> z) const;
  std::vector<double> grad_log_abs_det_jacobian(std::span<const double> z) const;

  // Allocation-free forms: write min(size(), z.size(), out.size()) entries, return that count.
  std::size_t forward_into(std::span<const double> z, std::span<double> out) const;
  std::size_t inverse_into(std::span<const double> theta, std::span<double> out) const;

 private:
  std::vector<Bijector> bijectors_;
  bool is_identity_ = true;
};

}  // namespace tl_prob::transforms
