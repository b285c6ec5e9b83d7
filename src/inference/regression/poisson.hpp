// Poisson regression with the log link: y_i ~ Poisson(exp(η_i)). The negative log-likelihood
// leaves out Σ log y_i!. Non-finite parameters give the value 1e300 and a zero gradient, so
// that a fitter's line search backs off instead of stopping.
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

class PoissonRegressionModel {
 public:
  static Result<PoissonRegressionModel> create(tl_core::RowMajorView x, std::vector<std::uint64_t> y,
                                               bool include_intercept,
                                               std::optional<std::vector<double>> offset = std::nullopt);

  std::size_t dim() const noexcept { return data_.n_coef(); }
  std::vector<std::string> parameter_names() const { return coefficient_names(data_.x.p, data_.include_intercept); }
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const { return data_.coefficient_init(); }
  std::vector<double> parameter_scales() const { return coefficient_scales(data_.x, data_.include_intercept); }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  double eta(std::size_t i, std::span<const double> params) const noexcept { return data_.eta(i, params); }
  const CountData& data() const noexcept { return data_; }

 private:
  explicit PoissonRegressionModel(CountData d) : data_(std::move(d)) {}
  CountData data_;
};

static_assert(tl_core::LogDensityModel<PoissonRegressionModel>);

}  // namespace tl_inference::regression
