// Gaussian linear mixed model with one grouping factor, a random intercept and optionally an
// independent random slope on one column, by its marginal likelihood (ML or REML).
//
// Within group g: y_g ~ Normal(X_g β, σ²I + τα²11ᵀ [+ τu² z zᵀ]). Each group's covariance is
// inverted and its determinant taken in closed form (Woodbury identity, determinant lemma) from
// the group's residual sums, so no n×n matrix is ever formed; an evaluation is one pass over
// the rows. Parameters: β, then log σ, log τα and (with a slope) log τu, all unbounded.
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

namespace tl_inference::lmm {

using tl_core::Result;
using tl_core::Status;

// A group's residual sums at some β: Σe, Σe², Σ z·e.
struct ResidualSums {
  double s1 = 0.0;
  double s2 = 0.0;
  double sze = 0.0;
};

// One group's fixed summaries (data only).
struct GroupData {
  std::size_t begin = 0;  // first row of the group in the group-ordered copy of the data
  std::size_t end = 0;
  double n_obs = 0.0;
  double sum_z = 0.0;   // Σ z_r, 0 without a random slope
  double sum_z2 = 0.0;  // Σ z_r², 0 without a random slope
};

// The data sorted by group (stably, so each group's rows keep their ascending order), with the
// per-group summaries. Never changes after construction; copies of a model share it.
struct GroupedData {
  std::vector<double> x;  // n×p, rows in group order
  std::vector<double> y;
  std::vector<GroupData> groups;       // one per group index, empty groups included
  std::vector<std::size_t> sorted_at;  // row r of the caller's order is row sorted_at[r] here
};

// REML's per-group Σ d dᵀ (k×k), Σ d and Σ z d, kept when they are small next to the data.
struct RemlSums {
  std::vector<double> gram;
  std::vector<double> s1;
  std::vector<double> sz;
};

class LmmMarginalModel {
 public:
  static Result<LmmMarginalModel> create(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept,
                                         std::vector<std::uint64_t> group_idx, std::uint64_t n_groups,
                                         std::optional<std::uint64_t> random_slope_feature_idx);

  // Switching REML on forms its per-group sums once, where they are kept (see create).
  void set_reml(bool use_reml);
  bool is_reml() const noexcept { return use_reml_; }

  std::size_t n_coef() const noexcept { return p_ + (include_intercept_ ? 1 : 0); }
  bool has_slope() const noexcept { return slope_.has_value(); }
  std::size_t n_groups() const noexcept { return data_->groups.size(); }

  std::size_t dim() const noexcept { return n_coef() + 2 + (has_slope() ? 1 : 0); }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  // A moment estimate: least-squares coefficients, and variance components from the spread of
  // the groups' own fits to the residuals.
  std::vector<double> parameter_init() const;
  // The optimizer's coordinate widths: the residual spread per unit of each column for the
  // coefficients, 1 for the log standard deviations, so that a fit searches in the same
  // coordinates whatever the units of x and y.
  std::vector<double> parameter_scales() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // The value and gradient of nll and grad_nll, sharing the pass over the rows.
  Result<double> nll_grad_prepared(const tl_core::DefaultPrepared<LmmMarginalModel>& prepared,
                                   std::span<const double> params, std::span<double> grad) const;

  // The criterion at β and standard deviations on their natural scale (tau_u present exactly
  // when it is given).
  Result<double> nll_internal(std::span<const double> beta, std::optional<double> tau_u, double sigma,
                              double tau_alpha) const;

 private:
  using Sums = ResidualSums;
  struct Scales {
    double sigma = 0.0;
    double tau_alpha = 0.0;
    std::optional<double> tau_u;
  };

  LmmMarginalModel() = default;
  std::vector<double> least_squares_start(double ybar) const;
  Status unpack(std::span<const double> params, Scales& scales) const;
  // Per-group residual sums at β into `sums` (one slot per group).
  void group_sums(std::span<const double> beta, std::span<Sums> sums) const;
  Result<double> criterion(std::span<const Sums> sums, const Scales& s) const;
  // Group g's Σ d dᵀ, Σ d and Σ z d over its rows of the sorted x (p columns), added to
  // gram (k×k), s1 and sz (k each).
  void add_reml_sums(const double* x, std::size_t p, const GroupData& g, double* gram, double* s1,
                     double* sz) const noexcept;
  // REML's Σ d dᵀ, Σ d and Σ z d of group gi: the kept ones, or formed in `work` (k×k + 2k).
  void reml_group_sums(std::size_t gi, double* work, const double*& gram, const double*& s1, const double*& sz) const;
  // Group gi's M = D⁻¹ + a·ZᵀZ: its one entry without a slope, else its three and det M.
  struct GroupPrecision {
    double m_int = 0.0;
    double m11 = 0.0;
    double m12 = 0.0;
    double m22 = 0.0;
    double det = 0.0;
  };
  // REML, shared by the criterion and its gradient: group gi's XᵀV⁻¹X added to `amat` (k×k)
  // and, when h1 is given, its terms of ∂A/∂log τα to h1 (∂A/∂log τu to h2 with a slope).
  void reml_add_group(std::size_t gi, const GroupPrecision& m, double a, double* work, double* amat, double* h1,
                      double* h2) const;
  // ∂criterion/∂(log σ, log τα[, log τu]) into `out`.
  Status scale_gradient(std::span<const Sums> sums, const Scales& s, std::span<double> out) const;
  Status beta_gradient(std::span<const double> beta, std::span<const Sums> sums, const Scales& s,
                       std::span<double> grad) const;
  // grad empty: the value alone; want_value false: the gradient alone.
  Result<double> value_and_gradient(std::span<const double> params, std::span<double> grad, bool want_value) const;

  double design(const double* row, std::size_t j) const noexcept {
    return include_intercept_ ? (j == 0 ? 1.0 : row[j - 1]) : row[j];
  }

  // Row r of x in the caller's order (the starting values are computed in that order).
  const double* caller_row(std::size_t r) const noexcept { return data_->x.data() + data_->sorted_at[r] * p_; }

  std::size_t n_ = 0;
  std::size_t p_ = 0;
  std::shared_ptr<const std::vector<double>> y_;
  std::shared_ptr<const GroupedData> data_;
  std::shared_ptr<const RemlSums> reml_sums_;  // null: formed during each evaluation
  bool include_intercept_ = true;
  std::optional<std::size_t> slope_;
  bool use_reml_ = false;
};

static_assert(tl_core::LogDensityModel<LmmMarginalModel>);

}  // namespace tl_inference::lmm
