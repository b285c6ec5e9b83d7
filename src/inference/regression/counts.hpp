// The data layout and constructor shared by the count regressions (Poisson, negative binomial):
// design matrix, unsigned counts, optional per-row offset added to the linear predictor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::regression {

struct CountData {
  DenseX x;
  std::vector<std::uint64_t> y;
  std::optional<std::vector<double>> offset;
  bool include_intercept = true;

  static Result<CountData> create(tl_core::RowMajorView x, std::vector<std::uint64_t> y, bool include_intercept,
                                  std::optional<std::vector<double>> offset);

  std::size_t n_coef() const noexcept { return x.p + (include_intercept ? 1 : 0); }
  // η_i = d·c₀ + Σ_j x_ij·c_{d+j} + o_i.
  double eta(std::size_t i, std::span<const double> c) const noexcept {
    const double e = linear_predictor(x, i, c, include_intercept);
    return offset ? e + (*offset)[i] : e;
  }
  double mean_count() const noexcept;
  // The coefficient starts: the intercept at ln(mean) when the mean is positive, the rest 0.
  std::vector<double> coefficient_init() const;
};

}  // namespace tl_inference::regression
