// Bernoulli regression with the logit link. Its combined value-and-gradient evaluation has two
// paths computing the same quantities: a scalar walk over blocks of four rows, and a dense
// matrix-vector path for wide designs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  static Result<LogisticRegressionModel> create(tl_core::RowMajorView x, std::vector<std::uint8_t> y,
                                                bool include_intercept);

  std::size_t dim() const noexcept { return x_.p + (include_intercept_ ? 1 : 0); }
  std::vector<std::string> parameter_names() const { return coefficient_names(x_.p, include_intercept_); }
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const { return std::vector<double>(dim(), 0.0); }
  std::vector<double> parameter_scales() const { return coefficient_scales(x_, include_intercept_); }
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;

  template <class P>
  Result<double> nll_grad_prepared(P& /*prepared*/, std::span<const double> params, std::span<double> grad) const {
    return nll_grad(params, grad);
  }
  Result<double> nll_grad(std::span<const double> params, std::span<double> grad) const;

  // Warnings that the coefficients at params diverge instead of reaching a finite maximum: the
  // responses are separated by a linear predictor (perfectly, or up to rows on the separating
  // hyperplane), so the likelihood keeps rising along a direction of zero curvature. A full fit
  // that ends with one is not converged. Empty for anything else, invalid params included.
  std::vector<std::string> divergence_warnings(std::span<const double> params) const;

  // Whether nll_grad takes the matrix-vector path, for the current MAMS chain hint.
  bool uses_matvec_path() const noexcept;

  // Re-reads the environment variable into the model; copies carry the flag, and evaluations
  // read only the flag, never the environment (getenv on a worker thread would race with a
  // Python thread setting os.environ). Call only on a thread that holds the interpreter lock
  // (the bindings do so when a model is copied for an engine run).
  void refresh_env_flag() const noexcept;
  bool matvec_disabled() const noexcept { return matvec_disabled_.get(); }

  const DenseX& x() const noexcept { return x_; }
  const std::vector<std::uint8_t>& y() const noexcept { return response_->y; }
  bool include_intercept() const noexcept { return include_intercept_; }

 private:
  LogisticRegressionModel() = default;
  Status check(std::span<const double> params) const;
  // Value (when Loss) and gradient of rows [lo, hi); the gradient is overwritten.
  template <bool Loss>
  double scalar_rows(std::size_t lo, std::size_t hi, std::span<const double> params, std::span<double> grad) const;
  template <bool Loss>
  double matvec_rows(std::size_t lo, std::size_t hi, std::span<const double> params, std::span<double> grad) const;
  template <bool Loss>
  double evaluate(std::span<const double> params, std::span<double> grad) const;

  // The response as given and as doubles for the evaluations. Never changed after create,
  // so copies share it as they share the design: a model copy for a batch of fits touches
  // none of the n rows (the copies are made on the caller's thread, one per fit).
  struct Response {
    std::vector<std::uint8_t> y;
    std::vector<double> yf;
  };

  DenseX x_;
  std::shared_ptr<const Response> response_ = std::make_shared<const Response>();
  bool include_intercept_ = true;
  // A cache of the environment, refreshable on a shared model: relaxed atomic, copied by value.
  struct Flag {
    std::atomic<bool> v{false};
    Flag() = default;
    Flag(const Flag& o) noexcept : v(o.get()) {}
    Flag& operator=(const Flag& o) noexcept {
      v.store(o.get(), std::memory_order_relaxed);
      return *this;
    }
    bool get() const noexcept { return v.load(std::memory_order_relaxed); }
  };
  mutable Flag matvec_disabled_;
};

static_assert(tl_core::LogDensityModel<LogisticRegressionModel>);

}  // namespace tl_inference::regression
