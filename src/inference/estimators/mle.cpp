#include "inference/estimators/mle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "support/linalg.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"

namespace tl_inference::mle {

using tl_core::Status;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kTarget = "tl_inference::mle";

bool valid_variance(double c) { return c > 0.0 && c < kInf; }
}  // namespace

FitDiagnostics diagnostics_from_opt(const OptimizationResult& opt, std::span<const Bound> bounds) {
  FitDiagnostics d;
  d.termination_reason = opt.message;
  if (opt.final_gradient) {
    double sum = 0.0;
    for (double g : *opt.final_gradient) sum += g * g;
    d.final_grad_norm = std::sqrt(sum);
  } else {
    d.final_grad_norm = std::numeric_limits<double>::quiet_NaN();
  }
  d.initial_nll = opt.initial_cost;
  const std::size_t n = std::min(opt.x.size(), bounds.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double x = opt.x[i];
    if (std::min(std::abs(x - bounds[i].first), std::abs(x - bounds[i].second)) < 1e-10) ++d.n_active_bounds;
  }
  d.edm = opt.edm;
  return d;
}

namespace {

// invert_hessian; *unridged tells whether h itself factorised (the first attempt, ridge 0).
std::optional<Eigen::MatrixXd> invert_hessian_impl(const Eigen::MatrixXd& h, bool* unridged) {
  *unridged = false;
  if (h.rows() != h.cols()) return std::nullopt;
  const Eigen::Index n = h.rows();
  double scale = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double a = std::abs(h(i, i));
    if (a > scale) scale = a;  // NaN never wins
  }
  const double base = std::max(scale, 1.0) * 1e-9;

  // Ridges 0, base, 10·base, ..., 1e8·base on one working copy.
  Eigen::MatrixXd a = h;
  double ridge = 0.0;
  for (int attempt = 1;; ++attempt) {
    if (auto l = tl_support::linalg::cholesky_lower(a)) {
      *unridged = attempt == 1;
      return tl_support::linalg::cholesky_inverse(*l);
    }
    if (attempt == 10) break;
    const double next = ridge == 0.0 ? base : ridge * 10.0;
    a.diagonal().array() += next - ridge;
    ridge = next;
  }

  auto c = tl_support::linalg::lu_inverse(a);
  if (!c) return std::nullopt;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!valid_variance((*c)(i, i))) return std::nullopt;
  }
  return c;
}

}  // namespace

std::optional<Eigen::MatrixXd> MaximumLikelihoodEstimator::invert_hessian(const Eigen::MatrixXd& h) {
  bool unridged = false;
  return invert_hessian_impl(h, &unridged);
}

std::vector<double> diagonal_uncertainties(const Eigen::MatrixXd& h) {
  const Eigen::Index n = std::min(h.rows(), h.cols());
  std::vector<double> out(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    const double a = std::abs(h(i, i));
    out[static_cast<std::size_t>(i)] = 1.0 / std::sqrt(a > 1e-12 ? a : 1e-12);
  }
  return out;
}

namespace {

// Whether the Hessian's condition number is provably far below the warning's 1e8, so that the
// spectrum need not be computed: for a positive-definite H, λmax <= tr H and 1/λmin <= tr H⁻¹,
// and the covariance is H⁻¹ itself when H factorises without a ridge (`unridged`, from the
// inversion). A bound of 1e6 leaves the eigenvalue solver's rounding (relative n·eps·cond on
// λmin) far from either warning.
// With scales s (empty: all 1) the bound is that of S·H·S, whose inverse is S⁻¹·H⁻¹·S⁻¹.
bool provably_well_conditioned(const Eigen::MatrixXd& h, const CovarianceEstimate& est, bool unridged,
                               std::span<const double> scales = {}) {
  const Eigen::Index n = h.rows();
  if (n == 0 || h.cols() != n || !est.covariance || est.covariance->size() != static_cast<std::size_t>(n * n)) {
    return false;
  }
  if (!unridged || !h.allFinite() || h != h.transpose()) return false;
  double tr_h = 0.0;
  double tr_c = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double s = scales.empty() ? 1.0 : scales[static_cast<std::size_t>(i)];
    tr_h += h(i, i) * s * s;
    tr_c += (*est.covariance)[static_cast<std::size_t>(i * n + i)] / (s * s);
  }
  const double bound = tr_h * tr_c;
  return tr_h > 0.0 && tr_c > 0.0 && bound <= 1e6;
}

std::vector<std::string> warnings_impl(const Eigen::MatrixXd& h, std::span<const std::string> names,
                                       std::span<const double> uncertainties, bool well_conditioned) {
  std::vector<std::string> warnings;
  const auto n = static_cast<std::size_t>(std::min(h.rows(), h.cols()));
  if (n > 0 && !well_conditioned) {
    double max_sv = 0.0;
    double min_sv = kInf;
    // A matrix with non-finite entries reports no singular values.
    if (h.allFinite()) {
      // The singular values of a symmetric matrix are the magnitudes of its eigenvalues, which
      // the symmetric solver finds in a fraction of an SVD's time (every Hessian of a fit is
      // symmetrised); any other matrix gets the SVD.
      Eigen::VectorXd sv;
      if (h.rows() == h.cols() && h == h.transpose()) {
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(h, Eigen::EigenvaluesOnly);
        if (eig.info() == Eigen::Success) sv = eig.eigenvalues().cwiseAbs();
      }
      if (sv.size() == 0) sv = Eigen::BDCSVD<Eigen::MatrixXd>(h).singularValues();
      for (double s : sv) {
        if (s > max_sv) max_sv = s;
        if (s < min_sv) min_sv = s;
      }
    }
    if (!(min_sv > 0.0)) {
      warnings.emplace_back("Hessian is singular: model is not identifiable");
    } else {
      const double cond = max_sv / min_sv;
      if (cond > 1e8) {
        warnings.push_back("Hessian condition number = " + tl_support::fmt_sci1(cond) +
                           ": model may be poorly identified");
      }
    }
  }
  const std::size_t n2 = std::min({names.size(), n, uncertainties.size()});
  for (std::size_t i = 0; i < n2; ++i) {
    if (!std::isfinite(uncertainties[i])) {
      warnings.push_back("Parameter '" + names[i] + "': uncertainty is " + tl_support::fmt_float(uncertainties[i]));
    }
  }
  const std::size_t n3 = std::min(names.size(), n);
  for (std::size_t i = 0; i < n3; ++i) {
    const auto k = static_cast<Eigen::Index>(i);
    if (std::abs(h(k, k)) < 1e-12) {
      warnings.push_back("Parameter '" + names[i] + "': near-zero Hessian diagonal \u2014 not identifiable");
    }
  }
  return warnings;
}

}  // namespace

std::vector<std::string> identifiability_warnings(const Eigen::MatrixXd& h, std::span<const std::string> names,
                                                  std::span<const double> uncertainties) {
  return warnings_impl(h, names, uncertainties, false);
}

namespace {

// covariance_without_warnings; *unridged as for invert_hessian_impl.
CovarianceEstimate covariance_impl(const Eigen::MatrixXd& h, bool* unridged) {
  CovarianceEstimate est;
  const std::vector<double> diag = diagonal_uncertainties(h);
  const auto c = invert_hessian_impl(h, unridged);
  if (!c) {
    tl_support::log::warn(kTarget, "Hessian inversion failed, using diagonal approximation");
    est.uncertainties = diag;
  } else {
    const std::size_t n = static_cast<std::size_t>(c->rows());
    est.uncertainties.resize(n);
    bool invalid = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = (*c)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
      if (valid_variance(v)) {
        est.uncertainties[i] = std::sqrt(v);
      } else {
        est.uncertainties[i] = diag[i];
        invalid = true;
      }
    }
    if (invalid) {
      tl_support::log::warn(kTarget, "Invalid covariance diagonal; omitting covariance matrix");
    } else {
      est.covariance.emplace(c->data(), c->data() + c->size());  // column-major storage
    }
  }
  return est;
}

}  // namespace

CovarianceEstimate covariance_without_warnings(const Eigen::MatrixXd& h) {
  bool unridged = false;
  return covariance_impl(h, &unridged);
}

CovarianceEstimate covariance_from_hessian(const Eigen::MatrixXd& h, std::span<const std::string> names,
                                           std::span<const double> scales) {
  bool unridged = false;
  CovarianceEstimate est = covariance_impl(h, &unridged);
  const auto n = static_cast<std::size_t>(h.rows());
  bool trivial = true;
  for (double s : scales) trivial = trivial && s == 1.0;
  if (trivial || scales.size() != n || h.cols() != h.rows()) {
    est.warnings = warnings_impl(h, names, est.uncertainties, provably_well_conditioned(h, est, unridged));
    return est;
  }
  // The curvature in the parameters' own units: S·H·S, S = diag(scales).
  const Eigen::Map<const Eigen::VectorXd> s(scales.data(), h.rows());
  const Eigen::MatrixXd hs = s.asDiagonal() * h * s.asDiagonal();
  est.warnings = warnings_impl(hs, names, est.uncertainties, provably_well_conditioned(h, est, unridged, scales));
  return est;
}

namespace detail {

HessianColumn HessianColumn::plan(std::size_t index, double x, std::pair<double, double> bound, double scale) {
  const double h = hessian_step(x, scale);
  const auto [lo, hi] = bound;
  Kind kind = Kind::Central;
  if (!(x - h >= lo && x + h <= hi)) {
    if (x + 2.0 * h <= hi && x >= lo) {
      kind = Kind::Forward;
    } else if (x - 2.0 * h >= lo && x <= hi) {
      kind = Kind::Backward;
    }
  }
  return {index, h, kind};
}

double HessianColumn::offset(int which) const {
  const double k = which == 0 ? 1.0 : 2.0;
  switch (kind) {
    case Kind::Central:
      return which == 0 ? step : -step;
    case Kind::Forward:
      return k * step;
    case Kind::Backward:
      return -k * step;
  }
  return step;
}

double HessianColumn::derivative(double a, double b, double g0) const {
  switch (kind) {
    case Kind::Central:
      return (a - b) / (2.0 * step);
    case Kind::Forward:
      return (4.0 * a - b - 3.0 * g0) / (2.0 * step);
    case Kind::Backward:
      return (3.0 * g0 - 4.0 * a + b) / (2.0 * step);
  }
  return 0.0;
}

tl_core::Result<Eigen::MatrixXd> difference_hessian(std::span<const double> x, std::span<const std::size_t> idx,
                                                    const tl_core::Bounds& bounds, std::span<const double> scales,
                                                    std::size_t n, GradientCallback gradient, bool parallel,
                                                    const SlottedGradient* slotted) {
  const auto k = static_cast<Eigen::Index>(idx.size());
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(k, k);
  if (k == 0) return h;
  std::vector<HessianColumn> plan(idx.size());
  bool one_sided = false;
  for (std::size_t c = 0; c < idx.size(); ++c) {
    const std::size_t i = idx[c];
    plan[c] = HessianColumn::plan(i, x[i], i < bounds.size() ? bounds[i] : std::pair<double, double>{-kInf, kInf},
                                  i < scales.size() ? scales[i] : 1.0);
    one_sided = one_sided || plan[c].kind != HessianColumn::Kind::Central;
  }
  std::vector<double> g0;
  if (one_sided) {
    g0.assign(n, 0.0);
    TL_TRY_VOID(gradient(x, std::span<double>(g0)));
  }
  auto fill_column = [&](Eigen::Index c, std::span<const double> ga, std::span<const double> gb) {
    const HessianColumn& col = plan[static_cast<std::size_t>(c)];
    for (Eigen::Index r = 0; r < k; ++r) {
      const std::size_t j = idx[static_cast<std::size_t>(r)];
      h(r, c) = col.derivative(ga[j], gb[j], g0.empty() ? 0.0 : g0[j]);
    }
  };
  // Points are stepped from x without clamping; the plan keeps them inside the bounds where
  // the bounds leave room.
  std::vector<double> xp(x.begin(), x.end());
  std::vector<double> ga(n, 0.0);
  std::vector<double> gb(n, 0.0);
  auto at_offset = [&](const HessianColumn& col, int which, std::span<double> out) {
    xp[col.index] = x[col.index] + col.offset(which);
    Status st = gradient(std::span<const double>(xp), out);
    xp[col.index] = x[col.index];
    return st;
  };
  const auto started = std::chrono::steady_clock::now();
  TL_TRY_VOID(at_offset(plan[0], 0, std::span<double>(ga)));
  const auto one_gradient = std::chrono::steady_clock::now() - started;
  // The evaluations are independent gradient evaluations of a const model (every model is
  // shared by concurrent sampler chains already). When one gradient costs more than handing
  // work to the pool, they run in parallel; each is computed the same way on any number of
  // threads, and the first failing column (in column order) is the error, as in the serial
  // loop. Inside a pool task or a team the loop stays on this thread (either way below): the
  // pool's threads are busy with the enclosing work, and a share handed to them would only
  // move the model into another core's cache.
  const std::size_t evals = 2 * idx.size();
  const bool pool_free = !tl_support::pool::inside_task() && tl_support::pool::current_team() == nullptr;
  if (parallel && pool_free && k > 1 && one_gradient > std::chrono::microseconds(50)) {
    std::vector<double> grads(evals * n, 0.0);
    std::copy(ga.begin(), ga.end(), grads.begin());
    std::vector<Status> status(evals);
    tl_support::pool::parallel_for_index(evals - 1, [&](std::size_t t) {
      const std::size_t e = t + 1;
      const HessianColumn& col = plan[e / 2];
      std::vector<double> xq(x.begin(), x.end());
      xq[col.index] = x[col.index] + col.offset(static_cast<int>(e % 2));
      status[e] = gradient(std::span<const double>(xq), std::span<double>(grads.data() + e * n, n));
    });
    for (Eigen::Index c = 0; c < k; ++c) {
      const auto e = static_cast<std::size_t>(2 * c);
      TL_TRY_VOID(std::move(status[e]));
      TL_TRY_VOID(std::move(status[e + 1]));
      fill_column(c, std::span<const double>(grads.data() + e * n, n),
                  std::span<const double>(grads.data() + (e + 1) * n, n));
    }
    return symmetrised(std::move(h));
  }
  // A gradient with scratch per task: the evaluations go to the pool when all of them take
  // far longer than handing out a few tasks. Each task takes the next column left (a thread
  // slowed by other work then takes fewer), evaluates its pair into buffers of its own and
  // writes that column; the first failing column (in column order) is the error.
  const std::size_t threads = tl_support::pool::num_threads();
  if (slotted != nullptr && pool_free && k > 1 && threads > 1 &&
      one_gradient * static_cast<long>(evals) > std::chrono::microseconds(500)) {
    // At least two columns a task: a task's scratch costs about as much as a few evaluations.
    const std::size_t tasks = std::min(threads, idx.size() / 2);
    TL_TRY_VOID(slotted->reserve(slotted->context, tasks));
    std::vector<Status> status(idx.size());
    std::atomic<std::size_t> next{0};
    tl_support::pool::parallel_for_index(tasks, [&](std::size_t slot) {
      std::vector<double> xq(x.begin(), x.end()), a(n, 0.0), b(n, 0.0);
      auto eval = [&](const HessianColumn& col, int which, std::span<double> out) {
        xq[col.index] = x[col.index] + col.offset(which);
        Status st = slotted->fn(slotted->context, slot, std::span<const double>(xq), out);
        xq[col.index] = x[col.index];
        return st;
      };
      for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < idx.size();
           c = next.fetch_add(1, std::memory_order_relaxed)) {
        const HessianColumn& col = plan[c];
        // Column 0's first evaluation is the one timed above.
        Status st = c == 0 ? Status{} : eval(col, 0, std::span<double>(a));
        if (st) st = eval(col, 1, std::span<double>(b));
        if (st) fill_column(static_cast<Eigen::Index>(c), c == 0 ? std::span<const double>(ga) : a, b);
        status[c] = std::move(st);
      }
    });
    for (auto& st : status) TL_TRY_VOID(std::move(st));
    return symmetrised(std::move(h));
  }
  for (Eigen::Index c = 0; c < k; ++c) {
    const HessianColumn& col = plan[static_cast<std::size_t>(c)];
    if (c > 0) TL_TRY_VOID(at_offset(col, 0, std::span<double>(ga)));
    TL_TRY_VOID(at_offset(col, 1, std::span<double>(gb)));
    fill_column(c, std::span<const double>(ga), std::span<const double>(gb));
  }
  return symmetrised(std::move(h));
}

CovarianceEstimate expand_free(CovarianceEstimate&& free_est, std::span<const std::size_t> free, std::size_t n) {
  CovarianceEstimate est;
  const std::size_t k = free.size();
  est.uncertainties.assign(n, 0.0);
  for (std::size_t c = 0; c < k && c < free_est.uncertainties.size(); ++c) {
    est.uncertainties[free[c]] = free_est.uncertainties[c];
  }
  if (free_est.covariance && free_est.covariance->size() == k * k) {
    std::vector<double> cov(n * n, 0.0);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t r = 0; r < k; ++r) cov[free[c] * n + free[r]] = (*free_est.covariance)[c * k + r];
    }
    est.covariance = std::move(cov);
  }
  est.warnings = std::move(free_est.warnings);
  return est;
}

tl_core::FitResult assemble_fit(OptimizationResult&& opt, FitDiagnostics&& diag, CovarianceEstimate&& est) {
  tl_core::FitResult r;
  r.parameters = std::move(opt.x);
  r.uncertainties = std::move(est.uncertainties);
  r.covariance = std::move(est.covariance);
  r.nll = opt.fval;
  r.converged = opt.converged;
  r.n_iter = opt.n_iter;
  r.n_fev = opt.n_fev;
  r.n_gev = opt.n_gev;
  r.termination_reason = std::move(diag.termination_reason);
  r.final_grad_norm = diag.final_grad_norm;
  r.initial_nll = diag.initial_nll;
  r.n_active_bounds = diag.n_active_bounds;
  r.edm = diag.edm;
  r.warnings = std::move(est.warnings);
  return r;
}

}  // namespace detail

}  // namespace tl_inference::mle
