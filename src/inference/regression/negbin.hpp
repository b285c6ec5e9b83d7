// NB2 negative-binomial regression: mean μ_i = exp(η_i), variance μ_i + α·μ_i², with
// "log_alpha" = log α as the last parameter, bounded to (−10, 8). The negative
// log-likelihood leaves out Σ log y_i!; non-finite parameters give 1e300 and a zero gradient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/counts.hpp"

namespace tl_inference::regression {

class NegativeBinomialRegressionModel {
 public:
  static Result<NegativeBinomialRegressionModel> create(tl_core::RowMajorView x, std::vector<std::uint64_t> y,
                                                        bool include_intercept,
                                                        std::optional<std::vector<double>> offset = std::nullopt);

  std::size_t dim() const noexcept { return data_.n_coef() + 1; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  // Coefficients as for the Poisson model; log_alpha by the method of moments.
  std::vector<double> parameter_init() const;
  // The coefficients' widths, then 1 for log_alpha.
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  double eta(std::size_t i, std::span<const double> params) const noexcept { return data_.eta(i, params); }
  const CountData& data() const noexcept { return data_; }

 private:
  explicit NegativeBinomialRegressionModel(CountData d) : data_(std::move(d)) {}
  CountData data_;
};

static_assert(tl_core::LogDensityModel<NegativeBinomialRegressionModel>);

}  // namespace tl_inference::regression
