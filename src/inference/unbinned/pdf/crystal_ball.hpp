// Gaussian cores with power-law tails, truncated to the observable's bounds:
// CrystalBallPdf (mu, sigma, alpha, n) has a low-side tail, DoubleCrystalBallPdf
// (mu, sigma, alpha_l, n_l, alpha_r, n_r) one on each side.
#pragma once

#include <string>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::crystal_ball {

// The constants of one tail in the standardised variable t: ln f = log_a - n ln(b -+ t).
struct CbTail {
  double alpha = 0.0;
  double n = 0.0;
  double log_a = 0.0;  // n ln(n / alpha) - alpha^2 / 2
  double b = 0.0;      // n / alpha - alpha

  static CbTail make(double alpha, double n);

  struct WithDerivatives {
    double integral = 0.0;
    double d_alpha = 0.0;
    double d_n = 0.0;
  };
  // Integral of A (B - t)^-n over [t1, t2] (left tail) or of A (B + t)^-n (right tail).
  static Result<double> integral_left(const CbTail& tail, double t1, double t2);
  static Result<double> integral_right(const CbTail& tail, double t1, double t2);
  // The same with the derivatives in alpha and n at fixed limits.
  static Result<WithDerivatives> integral_and_derivatives_left(const CbTail& tail, double t1, double t2);
  static Result<WithDerivatives> integral_and_derivatives_right(const CbTail& tail, double t1, double t2);
};

class CrystalBallPdf final : public UnbinnedPdf {
 public:
  explicit CrystalBallPdf(std::string observable) : observable_(std::move(observable)) {}

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 4; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "crystal_ball"; }
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

class DoubleCrystalBallPdf final : public UnbinnedPdf {
 public:
  explicit DoubleCrystalBallPdf(std::string observable) : observable_(std::move(observable)) {}

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 6; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

}  // namespace tl_unbinned::pdf::crystal_ball
