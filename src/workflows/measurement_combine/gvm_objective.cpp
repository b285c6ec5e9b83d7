/*
 * Evaluates the combination's negative log-likelihood and its gradient at one parameter vector.
 * The constructor turns the prepared input into penalty centres, a constant shift of the
 * observations and, when they fit in memory, padded copies of the matrices. Each evaluation forms
 * the residual r, the product w = precision * r, and from w both the value and all gradient
 * entries, after which each systematic adds its penalty. The optimizer's entry points go through a
 * cache, so asking for the value and then the gradient at one point on one thread costs one
 * computation.
 */
#include "workflows/measurement_combine/gvm_objective.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "compute/wide.hpp"

namespace tl_inference::measurement_combine {

namespace {
// Bounds the two loading copies together, counted as 2 * n_pad * np. With 100 measurements n_pad
// is 104, so up to 4194304 / 208 = 20164 parameters still use the copies.
constexpr std::size_t kStackedLoadingMax = std::size_t{1} << 22;  // doubles (32 MiB)
}  // namespace

// Keeps a reference to `prepared`, which must outlive the objective; everything derived here stays
// unchanged afterwards, so evaluations can read it from several threads.
MeasurementCombineObjective::MeasurementCombineObjective(const PreparedSpec& prepared) : prepared_(prepared) {
  const PreparedSpecShared& sh = *prepared.shared;
  centres_.reserve(sh.systematics.size());
  const auto n = static_cast<std::size_t>(prepared.observations.size());
  const auto ni = static_cast<Eigen::Index>(n);
  fixed_shift_ = Eigen::VectorXd::Zero(ni);
  for (const SystematicPrepared& s : sh.systematics) {
    // A centre given per measurement is mapped into the component basis, so that it does not
    // depend on the signs of the eigenvectors.
    Eigen::VectorXd offset = Eigen::VectorXd::Zero(ni);
    // With no components there is nothing to absorb a non-zero aux_mean, so all of it goes into
    // the offset.
    if (s.aux_mean == 0.0 || s.factor.cols() == 0) {
      centres_.push_back(Eigen::VectorXd::Zero(s.factor.cols()));
      if (s.aux_mean != 0.0) offset.setConstant(s.aux_mean);
    } else {
      const Eigen::VectorXd target = Eigen::VectorXd::Constant(ni, s.aux_mean);
      // The decomposition copes with a rank-deficient factor and gives the least-squares solution
      // of smallest norm.
      centres_.push_back(s.factor.completeOrthogonalDecomposition().solve(target));
      // What the components cannot reach is computed only for a factor with fewer columns than
      // measurements; otherwise the offset stays zero.
      if (s.factor.cols() < ni) offset = target - s.factor * centres_.back();
    }
    fixed_shift_ += s.magnitudes.cwiseProduct(offset);
    offsets_.push_back(std::move(offset));
  }
  const std::size_t np = sh.n_params;
  // Rounds up to a multiple of eight: 10 rows become 16, and 16 stay 16.
  const std::size_t n_pad = (n + 7) / 8 * 8, p_pad = (np + 7) / 8 * 8;
  // The test n > 0 has to precede the division, since n_pad is 0 when there are no measurements.
  if (!sh.systematics.empty() && n > 0 && np <= kStackedLoadingMax / (2 * n_pad)) {
    n_pad_ = n_pad;
    p_pad_ = p_pad;
    loading_by_column_.assign(n_pad * np, 0.0);
    loading_by_row_.assign(p_pad * n, 0.0);
    for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
      // [lo, hi) are the slots of this systematic's components in x, so column j - lo of its
      // loading lands in column j of the stacked copy.
      const auto [lo, hi] = sh.theta_ranges[s];
      const Eigen::MatrixXd& l = sh.systematics[s].loading;
      for (std::size_t j = lo; j < hi; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
          const double v = l(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j - lo));
          loading_by_column_[j * n_pad + i] = v;
          loading_by_row_[i * p_pad + j] = v;
        }
      }
    }
    precision_.assign(n_pad * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < n; ++i)
        precision_[j * n_pad + i] = sh.fixed_precision(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    }
  }
}

double gvm_penalty_floor(std::size_t k, double eps) {
  // At q = 0 the penalty is smallest at v = 1 / (1 + 2 k eps^2).
  const double kk = static_cast<double>(k);
  const double e2 = eps * eps;
  // Setting the derivative of a (e^-lam + lam - 1) + (k/2) lam to zero gives e^-lam = 1 + 2 k
  // eps^2, and putting that back gives this line. For k = 1 and eps = 0.5 it is 0.5 - 1.5 ln 1.5,
  // about -0.108. log1p keeps the digits when eps is small; eps must not be zero.
  return 0.5 * kk - (0.5 * kk + 0.25 / e2) * std::log1p(2.0 * kk * e2);
}

std::vector<double> MeasurementCombineObjective::search_scales() const {
  const PreparedSpecShared& sh = *prepared_.shared;
  std::vector<double> scales(sh.n_params, 1.0);
  for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
    // Only log scales get a unit other than 1: eps = 0.1 gives 0.2, and from eps = 0.5 upwards the
    // cap keeps it at 1.
    if (sh.log_scale_indices[s])
      scales[*sh.log_scale_indices[s]] = std::min(2.0 * sh.systematics[s].error_on_error, 1.0);
  }
  return scales;
}

tl_core::Result<double> MeasurementCombineObjective::compute_value_and_gradient(std::span<const double> x,
                                                                                std::span<double> grad) const {
  const PreparedSpecShared& sh = *prepared_.shared;
  if (x.size() != sh.n_params) {
    return tl_core::validation_error("objective parameter length mismatch: got=" + std::to_string(x.size()) +
                                     " expected=" + std::to_string(sh.n_params));
  }
  if (grad.size() != sh.n_params) {
    return tl_core::validation_error("objective gradient length mismatch: got=" + std::to_string(grad.size()) +
                                     " expected=" + std::to_string(sh.n_params));
  }
  const Eigen::Index n = prepared_.observations.size();
  // One buffer holds both work vectors, r in the first n values and w in the next n.
  return scratch_.with(static_cast<std::size_t>(2 * n), [&](std::span<double> buf) -> tl_core::Result<double> {
    Eigen::Map<Eigen::VectorXd> r(buf.data(), n);
    Eigen::Map<Eigen::VectorXd> w(buf.data() + n, n);
    const bool stacked = !loading_by_column_.empty();
    const auto un = static_cast<std::size_t>(n);
    r = prepared_.observations - x[0] * sh.design_vector - fixed_shift_;
    if (stacked) {
      // All of x can be passed as coefficients because the columns at mu and the log scales are
      // zero; r is updated in place.
      tl_compute::wide::accumulate_columns(r.data(), r.data(), loading_by_column_.data(), n_pad_, un, x.size(),
                                           x.data(), -1.0);
    } else {
      for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
        const auto [lo, hi] = sh.theta_ranges[s];
        if (hi > lo) {
          const Eigen::Map<const Eigen::VectorXd> th(x.data() + lo, static_cast<Eigen::Index>(hi - lo));
          r.noalias() -= sh.systematics[s].loading * th;
        }
      }
    }
    double value;
    if (stacked) {
      tl_compute::wide::accumulate_columns(w.data(), nullptr, precision_.data(), n_pad_, un, un, r.data(), 1.0);
      value = 0.5 * tl_compute::wide::dot(r.data(), w.data(), un);
      // Computes -loading^T w for all parameters at once by using the transposed copy. It
      // overwrites the whole gradient, so the mu entry and the penalty terms have to be written
      // after it.
      tl_compute::wide::accumulate_columns(grad.data(), nullptr, loading_by_row_.data(), p_pad_, grad.size(), un,
                                           w.data(), -1.0);
    } else {
      w.noalias() = sh.fixed_precision * r;
      value = 0.5 * r.dot(w);
      std::fill(grad.begin(), grad.end(), 0.0);
    }
    // The derivative along mu is -design^T w, which equals this sum for a design vector of ones.
    grad[0] = -w.sum();
    for (std::size_t s = 0; s < sh.systematics.size(); ++s) {
      const SystematicPrepared& sp = sh.systematics[s];
      const auto [lo, hi] = sh.theta_ranges[s];
      const auto k = static_cast<Eigen::Index>(hi - lo);
      // A systematic without a log scale has lam = 0 and v = 1, which leaves only the quadratic
      // penalty q / 2.
      const double lam = sh.log_scale_indices[s] ? x[*sh.log_scale_indices[s]] : 0.0;
      const double v = std::exp(lam);
      // 1 / (4 eps^2), for example 25 at eps = 0.1. An eps of zero would make this infinite and
      // the value NaN.
      const double a = 0.25 / (sp.error_on_error * sp.error_on_error);
      const double half_k = 0.5 * static_cast<double>(k);
      double q = 0.0;
      if (k > 0) {
        const Eigen::Map<const Eigen::VectorXd> th(x.data() + lo, k);
        Eigen::Map<Eigen::VectorXd> g(grad.data() + lo, k);
        // In the stacked case g already holds the data term, so it must not be computed again.
        if (!stacked) g.noalias() = -(sp.loading.transpose() * w);
        for (Eigen::Index j = 0; j < k; ++j) {
          const double d = th[j] - centres_[s][j];
          q += d * d;
          // Added, not assigned: g already carries the data part of the gradient.
          g[j] += d / v;
        }
      }
      // a/v + (k/2 + a) ln v less its value a at v = 1: a (e^-lam + lam - 1) + (k/2) lam. At small
      // eps the constant a would swallow the data term in double precision.
      const double em1 = std::expm1(-lam);
      value += 0.5 * q / v + a * (em1 + lam) + half_k * lam;
      // Assigned outright, because the data term does not depend on the log scale. At lam = 0 it
      // reduces to (k - q) / 2, so the scale grows when q exceeds k.
      if (sh.log_scale_indices[s]) grad[*sh.log_scale_indices[s]] = half_k - 0.5 * q / v - a * em1;
    }
    return value;
  });
}

tl_core::Result<double> MeasurementCombineObjective::cached(std::span<const double> x, std::span<double> grad,
                                                            bool want_grad) const {
  // A wrong length of x or grad is reported by compute_value_and_gradient, which the cache calls
  // without storing an entry.
  return cache_.get(x, grad, want_grad, prepared_.shared->n_params,
                    [&](std::span<const double> p, std::span<double> g) { return compute_value_and_gradient(p, g); });
}

tl_core::Result<double> MeasurementCombineObjective::eval(std::span<const double> x) const {
  // The empty gradient span is never written: the cache puts the gradient in a buffer of its own,
  // ready for a gradient request at the same point.
  return cached(x, {}, false);
}

tl_core::Status MeasurementCombineObjective::gradient(std::span<const double> x, std::span<double> grad) const {
  TL_TRY(cached(x, grad, true));
  return {};
}

tl_inference::optimizer::ValueAndGradient MeasurementCombineObjective::value_and_gradient(
    std::span<const double> x, std::span<double> grad) const {
  return {cached(x, grad, true), {}};
}

std::size_t MeasurementCombineObjective::n_computations() const { return cache_.n_computations(); }

}  // namespace tl_inference::measurement_combine
