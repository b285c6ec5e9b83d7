// Conversion rates of a population of units (campaigns, ads, experiment cells) as a
// Beta(alpha, beta) distribution: method-of-moments fit, conjugate update and the moments of
// the beta-binomial count of a unit.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace tl_inference::ads {

class BetaBinomialModel {
 public:
  // Both shapes finite and > 0, alpha checked first.
  static tl_core::Result<BetaBinomialModel> create(double alpha, double beta);
  // Pooled mean and the intra-class correlation of the rates, weighted by the sample sizes.
  static tl_core::Result<BetaBinomialModel> fit(std::span<const double> conversion_rates,
                                                std::span<const std::uint64_t> sample_sizes);
  static tl_core::Result<BetaBinomialModel> fit_from_counts(std::span<const std::uint64_t> successes,
                                                            std::span<const std::uint64_t> trials);

  // The conjugate update; the receiver is unchanged.
  tl_core::Result<BetaBinomialModel> posterior(std::uint64_t successes, std::uint64_t trials) const;

  double alpha() const noexcept { return alpha_; }
  double beta() const noexcept { return beta_; }
  double mean() const noexcept;
  double variance() const noexcept;
  // 1 / (alpha + beta + 1): the intra-class correlation of the beta-binomial.
  double overdispersion() const noexcept;
  double predictive_mean(std::uint64_t trials) const noexcept;
  double predictive_variance(std::uint64_t trials) const noexcept;

 private:
  BetaBinomialModel(double alpha, double beta) : alpha_(alpha), beta_(beta) {}
  double alpha_;
  double beta_;
};

}  // namespace tl_inference::ads
