// Cumulative-link models of an ordinal response with K ordered levels 0 … K−1: level k is
// the mass of the latent η + ε between cut points c_{k−1} and c_k, with η = x·β (no
// intercept: the cut points take its place) and ε standard logistic or standard normal.
// The cut points come from unconstrained r: c_0 = r_0, c_j = c_{j−1} + softplus(r_j), so
// every real parameter vector gives non-decreasing cut points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::ordinal {

using tl_core::Result;
using tl_core::Status;
using tl_inference::regression::DenseX;

// Level codes are bytes, so at most 256 levels (255 cut points).
inline constexpr std::size_t kMaxLevels = 256;

enum class Link { Logit, Probit };

// Parameters: beta1 … betap, then cut_raw1 … cut_raw{K−1}; all unbounded.
template <Link L>
class OrderedModel {
 public:
  static Result<OrderedModel> create(tl_core::RowMajorView x, std::vector<std::uint8_t> y, std::uint64_t n_levels);

  // (β, r) views of params: fails on a wrong length or a non-finite entry.
  static Result<std::pair<std::span<const double>, std::span<const double>>> split_params(
      std::size_t p, std::size_t n_levels, std::span<const double> params);

  std::size_t dim() const noexcept { return x_.p + n_levels_ - 1; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // The coefficients' widths, then 1 for each raw cut point.
  std::vector<double> parameter_scales() const;
  // Logit: a row whose log-probability is not finite (two cut points equal in floating
  // point around an observed middle level) is a Computation error. Probit floors the
  // probability at 1e-300 instead and never fails on finite parameters.
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // Value and gradient in one pass over the rows, with the numbers of nll and grad_nll.
  static constexpr bool prefers_fused_nll_grad = true;
  Result<double> nll_grad_prepared(tl_core::DefaultPrepared<OrderedModel>& prepared, std::span<const double> params,
                                   std::span<double> grad) const;

  const DenseX& x() const noexcept { return x_; }
  const std::vector<std::uint8_t>& y() const noexcept { return y_; }
  std::size_t n_levels() const noexcept { return n_levels_; }

 private:
  OrderedModel() = default;
  template <bool kValue, bool kGrad>
  Result<double> evaluate(std::span<const double> params, std::span<double> grad) const;

  DenseX x_;
  std::vector<std::uint8_t> y_;
  std::size_t n_levels_ = 2;
};

using OrderedLogitModel = OrderedModel<Link::Logit>;
using OrderedProbitModel = OrderedModel<Link::Probit>;

extern template class OrderedModel<Link::Logit>;
extern template class OrderedModel<Link::Probit>;

static_assert(tl_core::LogDensityModel<OrderedLogitModel>);
static_assert(tl_core::LogDensityModel<OrderedProbitModel>);

}  // namespace tl_inference::ordinal
