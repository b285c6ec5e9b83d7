// Bernoulli regression with the logit link. Its combined value-and-gradient evaluation has two
// paths computing the same quantities: a scalar walk over blocks of four rows, and a dense
// matrix-vector path for wide designs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::regression {

// Environment variable that, when present with any value, keeps the matrix-vector path off.
inline constexpr const char* kDisableGlmNdarrayEnv = "TALVORIS_DISABLE_GLM_NDARRAY";

class LogisticRegressionModel {
 public:
  static constexpr bool prefers_fused_nll_grad = true;

  // Reads the environment variable once (the caller's thread holds the interpreter lock in the
  // bindings, so no Python thread changes the environment meanwhile).
  static Result<LogisticRegressionModel> create(std::vector<std::vector<double>> x, std::vector<std::uint8_t> y,
                                                bool include_intercept);

  std::size_t dim() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  std::vector<std::string> parameter_names() const { return coefficient_names(x_.p, include_intercept_); }
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  template <class P>
  Result<double> nll_grad_prepared(P& /*prepared*/, std::span<const double> params, std::span<double> grad) const {
    return nll_grad(params, grad);
  }
  Result<double> nll_grad(std::span<const double> params, std::span<double> grad) const;

  // Whether nll_grad takes the matrix-vector path, for the current MAMS chain hint.
  bool uses_matvec_path() const noexcept;

  // Re-reads the environment variable into the model. Call only where no other thread can be
  // changing the environment (the bindings call it under the interpreter lock when copying).
  void refresh_env_flag() noexcept;
  void set_matvec_disabled(bool disabled) noexcept { matvec_disabled_ = disabled; }
  bool matvec_disabled() const noexcept { return matvec_disabled_; }

  const DenseX& x() const noexcept { return x_; }
  const std::vector<std::uint8_t>& y() const noexcept { return y_; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  LogisticRegressionModel() = default;
  Status check(std::span<const double> params) const;
  double nll_grad_scalar(std::span<const double> params, std::span<double> grad) const;
  double nll_grad_matvec(std::span<const double> params, std::span<double> grad) const;

  DenseX x_;
  std::vector<std::uint8_t> y_;
  std::vector<double> yf_;
  bool include_intercept_ = true;
  bool matvec_disabled_ = false;
};

static_assert(tl_core::LogDensityModel<LogisticRegressionModel>);

}  // namespace tl_inference::regression
