/*
 * Estimates a Beta distribution of conversion rates from observed units, updates it with new
 * counts and derives its moments. Counts are first turned into rates by fit_from_counts, which
 * hands them to fit; fit works out a pooled mean and a concentration kappa, and create checks the
 * resulting shapes. The posterior also ends in create, so a model reaches the caller only with
 * finite, positive shapes.
 */
#include "inference/ads/beta_binomial.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tl_inference::ads {

using tl_core::validation_error;

tl_core::Result<BetaBinomialModel> BetaBinomialModel::create(double alpha, double beta) {
  if (!std::isfinite(alpha) || !(alpha > 0.0)) return validation_error("alpha must be finite and > 0");
  if (!std::isfinite(beta) || !(beta > 0.0)) return validation_error("beta must be finite and > 0");
  return BetaBinomialModel(alpha, beta);
}

tl_core::Result<BetaBinomialModel> BetaBinomialModel::fit(std::span<const double> p, std::span<const std::uint64_t> n) {
  if (p.empty()) return validation_error("conversion_rates must be non-empty");
  if (p.size() != n.size()) {
    return validation_error("conversion_rates/sample_sizes mismatch: " + std::to_string(p.size()) + " vs " +
                            std::to_string(n.size()));
  }
  // The moment sums below divide by each sample size and by their total, so zeros must be refused
  // first.
  if (std::ranges::any_of(n, [](std::uint64_t v) { return v == 0; })) {
    return validation_error("sample_sizes must be > 0");
  }
  if (std::ranges::any_of(p, [](double v) { return !std::isfinite(v) || v < 0.0 || v > 1.0; })) {
    return validation_error("conversion_rates must be finite and inside [0, 1]");
  }

  constexpr double kFloor = 1e-12;
  double total = 0.0;
  double successes = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double ni = static_cast<double>(n[i]);
    total += ni;
    successes += p[i] * ni;
  }
  // Kept off 0 and 1 so that both shapes come out positive even when no unit, or every unit,
  // converted.
  const double pbar = std::clamp(successes / total, kFloor, 1.0 - kFloor);
  const double q = 1.0 - pbar;
  const double v = pbar * q;
  double rho = kFloor;
  if (v > kFloor) {
    double dispersion = 0.0;
    double binomial = 0.0;
    double scale = 0.0;
    // Under a beta-binomial the expected dispersion is about binomial + rho * scale, which is
    // solved for rho. Two units of 100 trials with rates 0.1 and 0.3 give pbar 0.2, dispersion
    // 0.01, binomial 0.0016 and scale 0.1584, so rho is about 0.053 and kappa about 17.9.
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double ni = static_cast<double>(n[i]);
      const double w = ni / total;
      const double d = p[i] - pbar;
      dispersion += w * d * d;
      binomial += (v * w) / ni;
      scale += (ni - 1.0) * (v * w) / ni;
    }
    // With one trial per unit scale is 0: such data say nothing about rho, which stays at the
    // floor.
    if (scale > kFloor) {
      const double ratio = (dispersion - binomial) / scale;
      // The ratio is negative when the rates vary less than binomial noise would make them. NaN
      // needs its own test because std::max would return it when it comes first.
      rho = std::isnan(ratio) ? kFloor : std::max(ratio, kFloor);
    }
  }
  // Caps the concentration at the number of trials pooled; the minimum of 2 keeps the clamp's
  // bounds in order when the total is 1.
  const double kappa_max = std::max(total, 2.0);
  if (!std::isfinite(rho)) rho = kFloor;
  rho = std::clamp(rho, kFloor, 0.999999);
  const double kappa = std::clamp(1.0 / rho - 1.0, 2.0, kappa_max);
  // The shapes sum to kappa with mean pbar, and overdispersion() then gives back 1 / (kappa + 1).
  return create(pbar * kappa, q * kappa);
}

tl_core::Result<BetaBinomialModel> BetaBinomialModel::fit_from_counts(std::span<const std::uint64_t> s,
                                                                      std::span<const std::uint64_t> t) {
  if (s.empty()) return validation_error("successes must be non-empty");
  if (s.size() != t.size()) {
    return validation_error("successes/trials mismatch: " + std::to_string(s.size()) + " vs " +
                            std::to_string(t.size()));
  }
  std::vector<double> rates(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::string idx = std::to_string(i);
    if (t[i] == 0) return validation_error("trials[" + idx + "] must be > 0");
    if (s[i] > t[i]) {
      return validation_error("successes[" + idx + "] must be <= trials[" + idx + "], got " + std::to_string(s[i]) +
                              " > " + std::to_string(t[i]));
    }
    rates[i] = static_cast<double>(s[i]) / static_cast<double>(t[i]);
  }
  return fit(rates, t);
}

tl_core::Result<BetaBinomialModel> BetaBinomialModel::posterior(std::uint64_t successes, std::uint64_t trials) const {
  // Must precede the unsigned subtraction below, which would wrap to a huge failure count.
  if (trials < successes) {
    return validation_error("successes must be <= trials, got " + std::to_string(successes) + " > " +
                            std::to_string(trials));
  }
  return create(alpha_ + static_cast<double>(successes), beta_ + static_cast<double>(trials - successes));
}

double BetaBinomialModel::mean() const noexcept { return alpha_ / (alpha_ + beta_); }

double BetaBinomialModel::variance() const noexcept {
  const double s = alpha_ + beta_;
  return alpha_ * beta_ / (s * s * (s + 1.0));
}

double BetaBinomialModel::overdispersion() const noexcept { return 1.0 / (alpha_ + beta_ + 1.0); }

double BetaBinomialModel::predictive_mean(std::uint64_t trials) const noexcept {
  return alpha_ / (alpha_ + beta_) * static_cast<double>(trials);
}

double BetaBinomialModel::predictive_variance(std::uint64_t trials) const noexcept {
  const double n = static_cast<double>(trials);
  const double s = alpha_ + beta_;
  // Binomial variance n*p*(1-p) inflated by (s+n)/(s+1). With alpha 2, beta 3 and 10 trials, 2.4
  // grows by 15/6 to 6; for one trial the factor is 1.
  return (alpha_ * n * beta_ * (s + n)) / (s * s * (s + 1.0));
}

}  // namespace tl_inference::ads
