// Pseudo-Voigt line shape: a Lorentzian of half-width gamma and a Gaussian of width sigma
// mixed with the Thompson-Cox-Hastings weight; parameters (mu, sigma, gamma). The normaliser
// is closed-form, and the gradient exact (the weight's derivatives included).
#pragma once

#include <string>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::voigtian {

class VoigtianPdf final : public UnbinnedPdf {
 public:
  explicit VoigtianPdf(std::string observable) : observable_(std::move(observable)) {}

  // Mixture weight of the Lorentzian.
  static double eta(double sigma, double gamma);
  // The unnormalised mixture (unit integral over the whole line).
  static double voigt_unnorm(double x, double mu, double sigma, double gamma);
  // ln of the mixture's integral over [low, high], in closed form.
  static Result<double> log_norm(double low, double high, double mu, double sigma, double gamma);

  const std::string& observable() const noexcept { return observable_; }
  std::size_t n_params() const override { return 3; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  std::string observable_;
};

}  // namespace tl_unbinned::pdf::voigtian
