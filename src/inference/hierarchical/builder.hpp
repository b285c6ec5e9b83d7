// Hierarchical generalized linear models composed step by step: a Gaussian, Poisson (log link,
// optional offset) or Bernoulli (logit link) likelihood over a dense design matrix, optionally
// an inferred Gaussian scale with a log-normal prior, a random intercept and a random slope per
// group (centred or non-centred), or instead a correlated intercept-slope pair with an LKJ
// prior on the correlation.
//
// The negative log density leaves out every normalising constant. Scales are parameters on
// their natural positive scale and the correlation is the correlation itself: no Jacobian terms
// are added, the samplers' transforms handle the bounds.
//
// Parameter layout: intercept (if any), one coefficient per column, sigma_y (inferred scale),
// then either the correlated block (mu_alpha, mu_u_beta, tau_alpha, tau_u_beta,
// rho_alpha_u_beta, then the 2G standardised effects in pairs) or the random intercept (mean,
// scale, G effects) followed by the random slope (mean, scale, G effects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/regression/regression.hpp"

namespace tl_inference::builder {

using tl_core::Result;
using tl_core::Status;

// The regression design matrix, built by design_from_rows with the builder's own messages.
using DenseX = regression::DenseX;

// Checks, in order: at least one row ("X must be non-empty (n>0)"), at least one column,
// then each row in full (length, then values) before the next one.
Result<DenseX> design_from_rows(tl_core::RowMajorView rows);

struct NormalPrior {
  double mu = 0.0;
  double sigma = 1.0;
  Status validate() const;
};

enum class LikelihoodKind { Gaussian, GaussianObsSigma, BernoulliLogit, PoissonLog };

// The observation model and its responses (only the vector of the kind is set).
struct Likelihood {
  LikelihoodKind kind = LikelihoodKind::Gaussian;
  std::shared_ptr<const std::vector<double>> y_real;          // Gaussian kinds
  std::shared_ptr<const std::vector<std::uint8_t>> y_binary;  // BernoulliLogit
  std::shared_ptr<const std::vector<std::uint64_t>> y_count;  // PoissonLog
  std::shared_ptr<const std::vector<double>> offset;          // PoissonLog, may be absent
  std::size_t sigma_y_pos = 0;                                // GaussianObsSigma
  double logsigma_y_prior_m = 0.0;
  double logsigma_y_prior_s = 0.0;

  std::size_t y_len() const noexcept;
};

// A random intercept per group (and the common part of a random slope).
struct RandomIntercept {
  std::shared_ptr<const std::vector<std::uint64_t>> group_idx;
  std::uint64_t n_groups = 0;
  std::size_t mean_pos = 0;
  std::size_t scale_pos = 0;
  std::size_t first_effect_pos = 0;
  NormalPrior mean_prior{0.0, 1.0};
  double logsigma_prior_m = 0.0;
  double logsigma_prior_s = 0.5;
  bool non_centered = false;

  Status validate(std::size_t n) const;
};

// A random slope per group on column feature_idx.
struct RandomSlope : RandomIntercept {
  std::uint64_t feature_idx = 0;

  Status validate(std::size_t n, std::size_t p) const;
};

// A bivariate normal intercept-slope pair per group, by standardised effects (a_g, b_g).
struct CorrelatedInterceptSlope {
  std::shared_ptr<const std::vector<std::uint64_t>> group_idx;
  std::uint64_t feature_idx = 0;
  std::uint64_t n_groups = 0;
  double lkj_eta = 1.0;
  std::size_t mu_alpha_pos = 0;
  std::size_t mu_u_pos = 0;
  std::size_t tau_alpha_pos = 0;
  std::size_t tau_u_pos = 0;
  std::size_t rho_pos = 0;
  std::size_t first_effect_pos = 0;
  NormalPrior mu_alpha_prior{0.0, 1.0};
  NormalPrior mu_u_prior{0.0, 1.0};
  double logsigma_tau_alpha_m = 0.0;
  double logsigma_tau_alpha_s = 0.5;
  double logsigma_tau_u_m = 0.0;
  double logsigma_tau_u_s = 0.5;

  Status validate(std::size_t n, std::size_t p) const;
};

// What a builder collects and a built model holds.
struct ModelParts {
  Likelihood likelihood;
  DenseX x;
  std::optional<RandomIntercept> random_intercept;
  std::optional<RandomSlope> random_slope;
  std::optional<CorrelatedInterceptSlope> correlated;
  NormalPrior coef_prior{0.0, 10.0};
  bool include_intercept = true;
  bool penalize_intercept = false;

  // Recomputes every parameter position from the blocks present.
  void layout();
  std::size_t dim() const noexcept;
  Status validate() const;
};

class ComposedGlmModel {
 public:
  std::size_t dim() const noexcept { return dim_; }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // The numbers of nll and grad_nll from one pass over the rows.
  Result<double> nll_grad_prepared(const tl_core::DefaultPrepared<ComposedGlmModel>& prepared,
                                   std::span<const double> params, std::span<double> grad) const;

  // The coefficients (the p entries after the intercept) and the intercept (0 without one),
  // after checking the length and finiteness of params.
  struct EtaComponents {
    std::span<const double> coefficients;
    double intercept = 0.0;
  };
  Result<EtaComponents> eta_components(std::span<const double> params) const;

  // The whole composition, as build checks it; every evaluation runs it again.
  Status validate() const { return parts_.validate(); }
  const ModelParts& parts() const noexcept { return parts_; }

 private:
  friend class ModelBuilder;
  explicit ComposedGlmModel(ModelParts parts) : parts_(std::move(parts)), dim_(parts_.dim()) {}
  template <bool kValue, bool kGrad>
  Result<double> evaluate(std::span<const double> params, std::span<double> grad) const;

  ModelParts parts_;
  std::size_t dim_ = 0;
};

static_assert(tl_core::LogDensityModel<ComposedGlmModel>);

// Each step takes the builder over and returns it updated, or the first error.
class ModelBuilder {
 public:
  static Result<ModelBuilder> linear_regression(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept);
  static Result<ModelBuilder> poisson_regression(tl_core::RowMajorView x, std::vector<std::uint64_t> y,
                                                 bool include_intercept,
                                                 std::optional<std::vector<double>> offset = std::nullopt);
  static Result<ModelBuilder> logistic_regression(tl_core::RowMajorView x, std::vector<std::uint8_t> y,
                                                  bool include_intercept);

  Result<ModelBuilder> with_coef_prior(double mu, double sigma) &&;
  Result<ModelBuilder> with_penalize_intercept(bool flag) &&;
  Result<ModelBuilder> with_gaussian_obs_sigma_prior_lognormal(double m, double s) &&;
  Result<ModelBuilder> with_random_intercept(std::vector<std::uint64_t> group_idx, std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_random_intercept_non_centered(bool flag) &&;
  Result<ModelBuilder> with_random_slope(std::uint64_t feature_idx, std::vector<std::uint64_t> group_idx,
                                         std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_random_slope_non_centered(bool flag) &&;
  Result<ModelBuilder> with_correlated_random_intercept_slope(std::uint64_t feature_idx,
                                                              std::vector<std::uint64_t> group_idx,
                                                              std::uint64_t n_groups) &&;
  Result<ModelBuilder> with_correlated_lkj_eta(double eta) &&;
  Result<ComposedGlmModel> build() &&;

  const ModelParts& parts() const noexcept { return parts_; }

 private:
  ModelBuilder() = default;
  ModelParts parts_;
};

}  // namespace tl_inference::builder
