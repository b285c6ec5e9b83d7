#include "inference/regression/logistic.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "inference/mcmc/perf_hints.hpp"

namespace tl_inference::regression {

namespace {

// With e = exp(−|η|): log(1 + exp(η)) − y·η and σ(η) − y, without overflow for any finite η.
inline double exp_term(double eta) noexcept { return std::exp(-std::abs(eta)); }

inline double loss_term(double eta, double e, double y) noexcept {
  return std::max(eta, 0.0) + std::log1p(e) - y * eta;
}

inline double resid_term(double eta, double e, double y) noexcept {
  const double inv = 1.0 / (1.0 + e);
  return (eta >= 0.0 ? inv : e * inv) - y;
}

// The matrix-vector path pays off only for wide designs with enough entries, and stays off
// while many MAMS chains share the cores.
constexpr std::size_t kMatvecMinCols = 64;
constexpr std::uint64_t kMatvecMaxChains = 8;
constexpr std::size_t kMatvecMinEntries = 100;

}  // namespace

Result<LogisticRegressionModel> LogisticRegressionModel::create(tl_core::RowMajorView x, std::vector<std::uint8_t> y,
                                                                bool include_intercept) {
  auto dx = DenseX::from_rows(x);
  if (!dx) return tl_core::fail(std::move(dx).error());
  TL_TRY_VOID(validate_xy_dims(dx->n, dx->p, dx->values().size(), y.size()));
  for (std::uint8_t v : y) {
    if (v > 1) return tl_core::validation_error("y must contain only 0/1 values");
  }
  LogisticRegressionModel m;
  m.x_ = std::move(*dx);
  std::vector<double> yf(y.begin(), y.end());
  m.response_ = std::make_shared<const Response>(Response{std::move(y), std::move(yf)});
  m.include_intercept_ = include_intercept;
  m.refresh_env_flag();
  return m;
}

void LogisticRegressionModel::refresh_env_flag() const noexcept {
  matvec_disabled_.v.store(std::getenv(kDisableGlmNdarrayEnv) != nullptr, std::memory_order_relaxed);
}

tl_core::Bounds LogisticRegressionModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  return tl_core::Bounds(dim(), {-inf, inf});
}

Status LogisticRegressionModel::check(std::span<const double> params) const {
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  return {};
}

Result<double> LogisticRegressionModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(check(params));
  const double* yf = response_->yf.data();
  double sum = 0.0;
  for (std::size_t i = 0; i < x_.n; ++i) {
    const double eta = linear_predictor(x_, i, params, include_intercept_);
    sum += loss_term(eta, exp_term(eta), yf[i]);
  }
  return sum;
}

Status LogisticRegressionModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(check(params));
  evaluate<false>(params, grad);
  return {};
}

std::vector<std::string> LogisticRegressionModel::divergence_warnings(std::span<const double> params) const {
  if (!check(params)) return {};
  const std::size_t n = x_.n;
  const std::size_t p = x_.p;
  const std::size_t d = include_intercept_ ? 1 : 0;
  const auto dim_i = static_cast<Eigen::Index>(p + d);
  const double* yf = response_->yf.data();

  // Every row on the side of its response: the data are separable, and scaling these
  // coefficients up lowers the nll towards 0 without end, whatever the probabilities reached.
  bool all_separated = true;
  for (std::size_t i = 0; i < n && all_separated; ++i) {
    const double eta = linear_predictor(x_, i, params, include_intercept_);
    all_separated = yf[i] > 0.5 ? eta > 0.0 : eta < 0.0;
  }
  if (all_separated) return {"perfect separation detected: coefficients are not identifiable"};

  // Quasi-separation: a direction v with (2y - 1)·z·v >= 0 on every row, > 0 on some (whose
  // fitted probabilities the fit has pushed to 0 or 1) and = 0 on the rest. Along it the
  // curvature vanishes, so v is the Hessian's flattest direction. Columns are taken in units of
  // their widths, so the test does not depend on the units of the covariates.
  const std::vector<double>& widths = *x_.widths;
  Eigen::VectorXd z(dim_i);
  auto scaled_row = [&](std::size_t i) {
    if (d == 1) z(0) = 1.0;
    const double* r = x_.row(i);
    for (std::size_t j = 0; j < p; ++j) z(static_cast<Eigen::Index>(d + j)) = r[j] * widths[j];
  };
  constexpr double kExtreme = 1e-6;  // fitted probability this close to the response
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(dim_i, dim_i);
  std::size_t extreme = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double eta = linear_predictor(x_, i, params, include_intercept_);
    const double e = exp_term(eta);
    const double w = e / ((1.0 + e) * (1.0 + e));
    if (e / (1.0 + e) < kExtreme && (yf[i] > 0.5) == (eta > 0.0)) ++extreme;
    scaled_row(i);
    h.selfadjointView<Eigen::Lower>().rankUpdate(z, w);
  }
  if (extreme == 0 || !h.allFinite()) return {};  // no row pushed to its response
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(h.selfadjointView<Eigen::Lower>());
  if (eig.info() != Eigen::Success) return {};
  const double lmax = eig.eigenvalues()(dim_i - 1);
  if (!(eig.eigenvalues()(0) <= 1e-8 * lmax)) return {};
  const Eigen::VectorXd v = eig.eigenvectors().col(0);
  constexpr double kTied = 1e-5;    // |z·v| below this times |z|: on the hyperplane
  constexpr double kMargin = 1e-3;  // (2y - 1)·z·v above this times |z|: separated
  std::size_t ahead = 0, behind = 0, tied = 0, pushed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    scaled_row(i);
    const double zn = z.norm();
    const double side = (yf[i] > 0.5 ? 1.0 : -1.0) * z.dot(v);
    if (std::abs(side) <= kTied * zn) {
      ++tied;
    } else if (std::abs(side) > kMargin * zn) {
      ++(side > 0.0 ? ahead : behind);
      const double eta = linear_predictor(x_, i, params, include_intercept_);
      const double e = exp_term(eta);
      if (e / (1.0 + e) < kExtreme && (yf[i] > 0.5) == (eta > 0.0)) ++pushed;
    } else {
      return {};  // neither clearly off nor on the hyperplane
    }
  }
  // v is defined up to its sign: every row off the hyperplane must be on the same side of it.
  const std::size_t off = ahead > 0 && behind > 0 ? 0 : ahead + behind;
  if (off == 0 || tied == 0 || pushed != off) return {};
  return {"quasi-separation detected: coefficients are not identifiable"};
}

bool LogisticRegressionModel::uses_matvec_path() const noexcept {
  if (x_.p < kMatvecMinCols) return false;
  if (perf_hints::MAMS_CHAIN_HINT.load(std::memory_order_relaxed) > kMatvecMaxChains) return false;
  std::size_t entries = 0;
  const bool overflow = __builtin_mul_overflow(x_.n, x_.p, &entries);
  if (!overflow && entries < kMatvecMinEntries) return false;
  return !matvec_disabled_.get();
}

Result<double> LogisticRegressionModel::nll_grad(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(check(params));
  return evaluate<true>(params, grad);
}

template <bool Loss>
double LogisticRegressionModel::evaluate(std::span<const double> params, std::span<double> grad) const {
  const bool matvec = uses_matvec_path();
  return sum_row_blocks(x_.n, row_blocks(x_.n, x_.p), grad, [&](std::size_t lo, std::size_t hi, std::span<double> g) {
    return matvec ? matvec_rows<Loss>(lo, hi, params, g) : scalar_rows<Loss>(lo, hi, params, g);
  });
}

template <bool Loss>
double LogisticRegressionModel::scalar_rows(std::size_t lo, std::size_t hi, std::span<const double> params,
                                            std::span<double> grad) const {
  std::fill(grad.begin(), grad.end(), 0.0);
  const double* yf = response_->yf.data();
  const bool ic = include_intercept_;
  const std::size_t d = ic ? 1 : 0;
  const std::size_t p = x_.p;
  double value = 0.0;
  const std::size_t blocked = lo + (hi - lo) / 4 * 4;
  std::size_t i = lo;
  for (; i < blocked; i += 4) {
    const double* r0 = x_.row(i);
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    // Four independent sums side by side (each row still summed in column order), so the
    // additions of different rows overlap instead of waiting on one another.
    double e0 = ic ? params[0] : 0.0;
    double e1 = e0;
    double e2 = e0;
    double e3 = e0;
    for (std::size_t j = 0; j < p; ++j) {
      const double b = params[d + j];
      e0 += r0[j] * b;
      e1 += r1[j] * b;
      e2 += r2[j] * b;
      e3 += r3[j] * b;
    }
    const double x0 = exp_term(e0);
    const double s0 = resid_term(e0, x0, yf[i]);
    const double x1 = exp_term(e1);
    const double s1 = resid_term(e1, x1, yf[i + 1]);
    const double x2 = exp_term(e2);
    const double s2 = resid_term(e2, x2, yf[i + 2]);
    const double x3 = exp_term(e3);
    const double s3 = resid_term(e3, x3, yf[i + 3]);
    if (ic) grad[0] += s0 + s1 + s2 + s3;
    for (std::size_t j = 0; j < p; ++j) grad[d + j] += s0 * r0[j] + s1 * r1[j] + s2 * r2[j] + s3 * r3[j];
    if constexpr (Loss) {
      value += loss_term(e0, x0, yf[i]) + loss_term(e1, x1, yf[i + 1]) + loss_term(e2, x2, yf[i + 2]) +
               loss_term(e3, x3, yf[i + 3]);
    }
  }
  for (; i < hi; ++i) {
    const double eta = linear_predictor(x_, i, params, ic);
    const double e = exp_term(eta);
    const double s = resid_term(eta, e, yf[i]);
    if (ic) grad[0] += s;
    const double* row = x_.row(i);
    for (std::size_t j = 0; j < p; ++j) grad[d + j] += s * row[j];
    if constexpr (Loss) value += loss_term(eta, e, yf[i]);
  }
  return value;
}

template <bool Loss>
double LogisticRegressionModel::matvec_rows(std::size_t lo, std::size_t hi, std::span<const double> params,
                                            std::span<double> grad) const {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto n = static_cast<Eigen::Index>(hi - lo);
  const auto p = static_cast<Eigen::Index>(x_.p);
  const std::size_t d = include_intercept_ ? 1 : 0;
  const double* yf = response_->yf.data();
  const Eigen::Map<const RowMajor> X(x_.row(lo), n, p);
  const Eigen::Map<const Eigen::VectorXd> beta(params.data() + d, p);
  // Per-thread scratch: concurrent chains share the model, and the buffers keep their
  // capacity so repeated evaluations allocate nothing.
  thread_local Eigen::VectorXd eta;
  thread_local Eigen::VectorXd resid;
  eta.resize(n);
  resid.resize(n);
  eta.noalias() = X * beta;
  const double b0 = include_intercept_ ? params[0] : 0.0;
  double value = 0.0;
  double rsum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double e = eta[i] + b0;
    const double y = yf[lo + static_cast<std::size_t>(i)];
    const double ex = exp_term(e);
    if constexpr (Loss) value += loss_term(e, ex, y);
    resid[i] = resid_term(e, ex, y);
    rsum += resid[i];
  }
  Eigen::Map<Eigen::VectorXd> gb(grad.data() + d, p);
  gb.noalias() = X.transpose() * resid;
  if (include_intercept_) grad[0] = rsum;
  return value;
}

}  // namespace tl_inference::regression
