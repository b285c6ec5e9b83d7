// Delay from ad exposure to conversion as an exponential with rate λ: fitted by maximum
// likelihood from a histogram of observed delays, it scales a count observed after a window
// up to the expected total.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace tl_inference::ads {

// Bucket k covers delays in (upper of bucket k-1, upper], the first starting at 0; weight is
// the number of conversions in it.
struct LagBucket {
  double upper = 0.0;
  double weight = 0.0;
};

class DelayCorrectionModel {
 public:
  static tl_core::Result<DelayCorrectionModel> create(double lambda, std::optional<double> lambda_se = std::nullopt);
  static tl_core::Result<DelayCorrectionModel> fit_from_weighted_lag_buckets(std::span<const LagBucket> buckets);

  double lambda() const noexcept { return lambda_; }
  std::optional<double> lambda_se() const noexcept { return lambda_se_; }

  // Share of all conversions seen after window_days.
  tl_core::Result<double> observed_fraction(double window_days) const;
  // (expected total, standard error): the count as Poisson plus λ's uncertainty.
  tl_core::Result<std::pair<double, double>> correct(double observed_count, double window_days) const;

 private:
  DelayCorrectionModel(double lambda, std::optional<double> se) : lambda_(lambda), lambda_se_(se) {}
  double lambda_;
  std::optional<double> lambda_se_;
};

}  // namespace tl_inference::ads
