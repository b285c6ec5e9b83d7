// Reference densities with closed forms, used as targets for the fitters and samplers: the
// standard normal, Neal's funnel in its centred and non-centred forms, and the mean of
// Gaussian data with known spread. Immutable after construction; safe to evaluate from
// many threads at once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"

namespace tl_inference::reference {

using tl_core::Result;
using tl_core::Status;

// Largest dimension accepted by the dimension-only models: every evaluation and every
// per-parameter list is proportional to it.
inline constexpr std::size_t kMaxDim = 100'000'000;

// nll = ½ Σ x_i², no normalising constant. Parameters x0, x1, ...
class StdNormalModel {
 public:
  // "dim must be >= 1"
  static Result<StdNormalModel> create(std::size_t dim);

  std::size_t dim() const noexcept { return dim_; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> x) const;
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;

 private:
  explicit StdNormalModel(std::size_t dim) : dim_(dim) {}
  std::size_t dim_;
};

// Neal's funnel: y ~ Normal(0, 3²), x_i | y ~ Normal(0, e^y), fully normalised.
// Parameters y, x[1], ..., x[d-1].
class FunnelModel {
 public:
  // "FunnelModel requires d >= 2"
  static Result<FunnelModel> create(std::size_t dim);

  std::size_t dim() const noexcept { return dim_; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> x) const;
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;

 private:
  explicit FunnelModel(std::size_t dim) : dim_(dim) {}
  std::size_t dim_;
};

// The funnel written in (v, z) with x_i = z_i e^{v/2}; no normalising constants.
// Parameters v, z[1], ..., z[d-1].
class FunnelNcpModel {
 public:
  // "FunnelNcpModel requires d >= 2"
  static Result<FunnelNcpModel> create(std::size_t dim);

  std::size_t dim() const noexcept { return dim_; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> x) const;
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;

 private:
  explicit FunnelNcpModel(std::size_t dim) : dim_(dim) {}
  std::size_t dim_;
};

// Mean μ of data y_i ~ Normal(μ, σ²) with σ known: nll = Σ inv_var · ½ · (y_i − μ)².
// One parameter "mu", started at the data mean.
class GaussianMeanModel {
 public:
  // "y must be non-empty", then "sigma must be finite and > 0"
  static Result<GaussianMeanModel> create(std::vector<double> y, double sigma);

  std::size_t dim() const noexcept { return 1; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> x) const;
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;

  const std::vector<double>& y() const noexcept { return y_; }
  double inv_var() const noexcept { return inv_var_; }
  double y_mean() const noexcept { return y_mean_; }

 private:
  GaussianMeanModel(std::vector<double> y, double inv_var, double y_mean)
      : y_(std::move(y)), inv_var_(inv_var), y_mean_(y_mean) {}
  std::vector<double> y_;
  double inv_var_;
  double y_mean_;
};

static_assert(tl_core::LogDensityModel<StdNormalModel>);
static_assert(tl_core::LogDensityModel<FunnelModel>);
static_assert(tl_core::LogDensityModel<FunnelNcpModel>);
static_assert(tl_core::LogDensityModel<GaussianMeanModel>);

}  // namespace tl_inference::reference
