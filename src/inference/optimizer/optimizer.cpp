#include "inference/optimizer/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "compute/wide.hpp"
#include "support/cancel.hpp"
#include "support/numtext.hpp"

namespace tl_inference::optimizer {

using tl_core::Error;
using tl_core::Result;
using tl_core::Status;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// max(|x|, 1) with a NaN x giving 1.
double unit_floor_abs(double x) {
  const double a = std::abs(x);
  return a > 1.0 ? a : 1.0;
}

double sigmoid(double z) {
  if (z >= 0.0) return 1.0 / (std::exp(-z) + 1.0);
  const double e = std::exp(z);
  return e / (e + 1.0);
}

std::span<const double> cspan(const Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }
std::span<double> mspan(Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Objective interface and wrappers

Status central_difference_gradient(const ObjectiveFunction& f, std::span<const double> x, std::span<double> grad) {
  if (grad.size() != x.size()) {
    return tl_core::validation_error("gradient buffer length " + std::to_string(grad.size()) + " != parameter length " +
                                     std::to_string(x.size()));
  }
  if (x.empty()) return {};
  std::vector<double> xp(x.begin(), x.end());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double xi = x[i];
    const double h = unit_floor_abs(xi) * 1e-8;
    xp[i] = xi + h;
    auto f_plus = f.eval(xp);
    if (!f_plus) return tl_core::fail(std::move(f_plus).error());
    xp[i] = xi - h;
    auto f_minus = f.eval(xp);
    if (!f_minus) return tl_core::fail(std::move(f_minus).error());
    xp[i] = xi;
    grad[i] = (*f_plus - *f_minus) / (h + h);
  }
  return {};
}

Status ObjectiveFunction::gradient(std::span<const double> x, std::span<double> grad) const {
  return central_difference_gradient(*this, x, grad);
}

ValueAndGradient ObjectiveFunction::value_and_gradient(std::span<const double> x, std::span<double> grad) const {
  Result<double> value = eval(x);
  if (!value) return {std::move(value), {}};
  return {std::move(value), gradient(x, grad)};
}

Result<std::vector<double>> ObjectiveFunction::gradient_vec(std::span<const double> x) const {
  std::vector<double> g(x.size(), 0.0);
  TL_TRY_VOID(gradient(x, g));
  return g;
}

ReducedObjective::ReducedObjective(std::vector<std::size_t> free_indices,
                                   std::vector<std::pair<std::size_t, double>> fixed, const ObjectiveFunction& inner,
                                   std::size_t n_full)
    : free_indices_(std::move(free_indices)), fixed_(std::move(fixed)), inner_(inner), n_full_(n_full) {
  std::vector<unsigned char> seen(n_full_, 0);
  bool covering = free_indices_.size() + fixed_.size() == n_full_;
  for (const auto& [idx, value] : fixed_) {
    if (!covering) break;
    covering = idx < n_full_ && seen[idx] == 0;
    if (covering) seen[idx] = 1;
  }
  for (std::size_t k = 0; covering && k < free_indices_.size(); ++k) {
    const std::size_t idx = free_indices_[k];
    covering = idx < n_full_ && seen[idx] == 0;
    if (!covering) break;
    seen[idx] = 1;
    if (!runs_.empty() && runs_.back().full + runs_.back().length == idx) {
      ++runs_.back().length;
    } else {
      runs_.push_back({idx, k, 1});
    }
  }
  covering_ = covering;
  if (!covering_) runs_.clear();
}

void ReducedObjective::expand(std::span<const double> z, std::span<double> full) const {
  if (covering_ && full.size() == n_full_ && z.size() >= free_indices_.size()) {
    for (const auto& [idx, value] : fixed_) full[idx] = value;
    for (const Run& r : runs_) std::copy_n(z.data() + r.reduced, r.length, full.data() + r.full);
    return;
  }
  std::fill(full.begin(), full.end(), 0.0);
  for (const auto& [idx, value] : fixed_) {
    if (idx < full.size()) full[idx] = value;
  }
  const std::size_t k_end = std::min(z.size(), free_indices_.size());
  for (std::size_t k = 0; k < k_end; ++k) {
    if (free_indices_[k] < full.size()) full[free_indices_[k]] = z[k];
  }
}

std::vector<double> ReducedObjective::expand(std::span<const double> z) const {
  std::vector<double> full(n_full_);
  expand(z, full);
  return full;
}

Result<double> ReducedObjective::eval(std::span<const double> z) const {
  return scratch_.with(n_full_, [&](std::span<double> full) {
    expand(z, full);
    return inner_.eval(full);
  });
}

void ReducedObjective::gather(std::span<const double> full_grad, std::span<double> grad) const {
  if (covering_ && grad.size() >= free_indices_.size()) {
    for (const Run& r : runs_) std::copy_n(full_grad.data() + r.full, r.length, grad.data() + r.reduced);
    return;
  }
  const std::size_t k_end = std::min(grad.size(), free_indices_.size());
  for (std::size_t k = 0; k < k_end; ++k) grad[k] = free_indices_[k] < n_full_ ? full_grad[free_indices_[k]] : 0.0;
}

Status ReducedObjective::gradient(std::span<const double> z, std::span<double> grad) const {
  return scratch_.with(2 * n_full_, [&](std::span<double> buf) -> Status {
    auto full = buf.first(n_full_);
    auto full_grad = buf.subspan(n_full_);
    expand(z, full);
    TL_TRY_VOID(inner_.gradient(full, full_grad));
    gather(full_grad, grad);
    return {};
  });
}

ValueAndGradient ReducedObjective::value_and_gradient(std::span<const double> z, std::span<double> grad) const {
  return scratch_.with(2 * n_full_, [&](std::span<double> buf) {
    auto full = buf.first(n_full_);
    auto full_grad = buf.subspan(n_full_);
    expand(z, full);
    ValueAndGradient out = inner_.value_and_gradient(full, full_grad);
    if (out.value && out.gradient) gather(full_grad, grad);
    return out;
  });
}

BoundTransform BoundTransform::for_bounds(double lower, double upper) {
  const bool lo = std::isfinite(lower);
  const bool hi = std::isfinite(upper);
  if (lo && hi && lower != upper) return {Kind::Interval, lower, upper};
  if (lo && !hi) return {Kind::Lower, lower, 0.0};
  if (!lo && hi) return {Kind::Upper, upper, 0.0};
  return {Kind::Free, 0.0, 0.0};
}

double BoundTransform::to_x(double z) const {
  switch (kind) {
    case Kind::Free:
      return z;
    case Kind::Interval:
      return a + sigmoid(z) * (b - a);
    case Kind::Lower:
      return a + std::exp(z);
    case Kind::Upper:
      return a - std::exp(z);
  }
  return z;
}

double BoundTransform::dx_dz(double z) const {
  switch (kind) {
    case Kind::Free:
      return 1.0;
    case Kind::Interval: {
      const double s = sigmoid(z);
      return ((b - a) * s) * (1.0 - s);
    }
    case Kind::Lower:
      return std::exp(z);
    case Kind::Upper:
      return -std::exp(z);
  }
  return 1.0;
}

double BoundTransform::to_z(double x) const {
  switch (kind) {
    case Kind::Free:
      return x;
    case Kind::Interval: {
      double u = (x - a) / std::max(b - a, 1e-12);
      if (u < 1e-12) u = 1e-12;
      if (u > 0.999999999999) u = 0.999999999999;
      return std::log(u / (1.0 - u));
    }
    case Kind::Lower:
      return std::log(std::max(x - a, 1e-12));
    case Kind::Upper:
      return std::log(std::max(a - x, 1e-12));
  }
  return x;
}

TransformedObjective::TransformedObjective(std::vector<BoundTransform> transforms, const ObjectiveFunction& inner)
    : transforms_(std::move(transforms)), inner_(inner) {}

void TransformedObjective::to_x(std::span<const double> z, std::span<double> x) const {
  const std::size_t n = std::min({transforms_.size(), z.size(), x.size()});
  for (std::size_t i = 0; i < n; ++i) x[i] = transforms_[i].to_x(z[i]);
}

std::vector<double> TransformedObjective::to_x(std::span<const double> z) const {
  std::vector<double> x(std::min(transforms_.size(), z.size()));
  to_x(z, x);
  return x;
}

Result<double> TransformedObjective::eval(std::span<const double> z) const {
  const std::size_t n = std::min(transforms_.size(), z.size());
  return scratch_.with(n, [&](std::span<double> x) {
    to_x(z, x);
    return inner_.eval(x);
  });
}

void TransformedObjective::chain(std::span<const double> z, std::span<const double> g, std::span<double> grad) const {
  const std::size_t k_end = std::min(g.size(), grad.size());
  for (std::size_t i = 0; i < k_end; ++i) grad[i] = g[i] * transforms_[i].dx_dz(z[i]);
}

Status TransformedObjective::gradient(std::span<const double> z, std::span<double> grad) const {
  const std::size_t n = std::min(transforms_.size(), z.size());
  return scratch_.with(2 * n, [&](std::span<double> buf) -> Status {
    auto x = buf.first(n);
    auto g = buf.subspan(n);
    to_x(z, x);
    TL_TRY_VOID(inner_.gradient(x, g));
    chain(z, g, grad);
    return {};
  });
}

ValueAndGradient TransformedObjective::value_and_gradient(std::span<const double> z, std::span<double> grad) const {
  const std::size_t n = std::min(transforms_.size(), z.size());
  return scratch_.with(2 * n, [&](std::span<double> buf) {
    auto x = buf.first(n);
    auto g = buf.subspan(n);
    to_x(z, x);
    ValueAndGradient out = inner_.value_and_gradient(x, g);
    if (out.value && out.gradient) chain(z, g, grad);
    return out;
  });
}

ScaledObjective::ScaledObjective(std::vector<double> scales, std::span<const Bound> bounds,
                                 const ObjectiveFunction& inner)
    : scales_(std::move(scales)), lo_(scales_.size(), -kInf), hi_(scales_.size(), kInf), inner_(inner) {
  for (std::size_t i = 0; i < std::min(bounds.size(), scales_.size()); ++i) std::tie(lo_[i], hi_[i]) = bounds[i];
}

void ScaledObjective::to_x(std::span<const double> y, std::span<double> x) const {
  const std::size_t n = std::min({y.size(), x.size(), scales_.size()});
  tl_compute::wide::scale_clamp(x.data(), scales_.data(), y.data(), lo_.data(), hi_.data(), n);
}

std::vector<double> ScaledObjective::to_x(std::span<const double> y) const {
  std::vector<double> x(y.begin(), y.end());
  to_x(y, x);
  return x;
}

Result<double> ScaledObjective::eval(std::span<const double> y) const {
  return scratch_.with(y.size(), [&](std::span<double> x) {
    to_x(y, x);
    return inner_.eval(x);
  });
}

void ScaledObjective::chain(std::span<double> grad) const {
  const std::size_t n = std::min(grad.size(), scales_.size());
  for (std::size_t i = 0; i < n; ++i) grad[i] *= scales_[i];
}

Status ScaledObjective::gradient(std::span<const double> y, std::span<double> grad) const {
  return scratch_.with(y.size(), [&](std::span<double> x) -> Status {
    to_x(y, x);
    TL_TRY_VOID(inner_.gradient(x, grad));
    chain(grad);
    return {};
  });
}

ValueAndGradient ScaledObjective::value_and_gradient(std::span<const double> y, std::span<double> grad) const {
  return scratch_.with(y.size(), [&](std::span<double> x) {
    to_x(y, x);
    ValueAndGradient out = inner_.value_and_gradient(x, grad);
    if (out.value && out.gradient) chain(grad);
    return out;
  });
}

void clamp_params_into(std::span<const double> x, std::span<const Bound> bounds, std::span<double> out) {
  const std::size_t n = std::min({x.size(), bounds.size(), out.size()});
  for (std::size_t i = 0; i < n; ++i) {
    double v = x[i];
    if (v < bounds[i].first) v = bounds[i].first;
    if (v > bounds[i].second) v = bounds[i].second;
    out[i] = v;
  }
}

std::vector<double> clamp_params(std::span<const double> x, std::span<const Bound> bounds) {
  std::vector<double> out(std::min(x.size(), bounds.size()));
  clamp_params_into(x, bounds, out);
  return out;
}

Status validate_bounds(std::span<const Bound> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    if (!(lo <= hi) || lo == kInf || hi == -kInf) {
      std::string msg = "Invalid bounds for parameter " + std::to_string(i) + ": (";
      tl_support::append_float(msg, lo);
      msg += ", ";
      tl_support::append_float(msg, hi);
      msg += ")";
      return tl_core::validation_error(std::move(msg));
    }
  }
  return {};
}

BoundedProblem::BoundedProblem(const ObjectiveFunction& objective, std::span<const Bound> bounds,
                               EvalCounters& counters)
    : objective_(objective), counters_(counters), lo_(bounds.size()), hi_(bounds.size()), clamped_(bounds.size()) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    std::tie(lo_[i], hi_[i]) = bounds[i];
    if (lo_[i] > -kInf || hi_[i] < kInf) boxed_ = true;
  }
}

std::span<const double> BoundedProblem::clamp(std::span<const double> p) {
  const std::size_t n = std::min(p.size(), lo_.size());
  if (!boxed_) return p.first(n);  // clamping is the identity
  tl_compute::wide::clamp(clamped_.data(), p.data(), lo_.data(), hi_.data(), n);
  return std::span<const double>(clamped_).first(n);
}

void BoundedProblem::project(std::span<double> p) const {
  if (!boxed_) return;
  tl_compute::wide::clamp(p.data(), p.data(), lo_.data(), hi_.data(), std::min(p.size(), lo_.size()));
}

ValueAndGradient BoundedProblem::cost_and_gradient(std::span<const double> p, std::span<double> grad) {
  counters_.cost.fetch_add(1, std::memory_order_relaxed);
  const std::span<const double> c = clamp(p);
  ValueAndGradient out = objective_.value_and_gradient(c, grad);
  if (!out.value) return out;
  counters_.gradient.fetch_add(1, std::memory_order_relaxed);
  if (out.gradient) {
    tl_compute::wide::project_gradient(grad.data(), c.data(), lo_.data(), hi_.data(), std::min(grad.size(), c.size()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// L-BFGS core: two-loop recursion and the More-Thuente line search.

namespace {

constexpr const char* kSolverConverged = "Solver converged";
constexpr const char* kMaxIterations = "Maximum number of iterations reached";
constexpr const char* kTargetReached = "Target cost value reached";
constexpr const char* kCostConverged = "Solver converged (first-order condition holds)";

struct LineSearchSettings {
  double c1;      // sufficient decrease
  double c2;      // curvature
  double stpmax;  // largest step
  double stpmin;  // smallest step
};

constexpr double kMinStep = 0x1p-26;
constexpr double kInitialStep = 1.0;
constexpr double kExtrapolateUpper = 4.0;
constexpr double kExtrapolateLower = 1.1;
constexpr double kIntervalTol = 1e-10;
// Trial points per line search. When the cap is hit the best sufficient-decrease point is
// taken if there is one; otherwise the search fails.
constexpr int kMaxLineSearchEvals = 20;

LineSearchSettings line_search_settings(std::uint8_t preset) {
  switch (preset) {
    case 0:
      return {1e-4, 0.9, kInf, kMinStep};
    case 1:
      return {1e-4, 0.8, kInf, kMinStep};
    default:
      return {1e-4, 0.9, 0.5, kMinStep};
  }
}

struct LbfgsSettings {
  std::uint64_t m;
  double tol;
  double cost_tol;
  std::uint64_t max_iter;
  LineSearchSettings ls;
};

// The More-Thuente search for a step satisfying the strong Wolfe conditions
// f(stp) <= f(0) + c1·stp·f'(0) and |f'(stp)| <= c2·|f'(0)| (Moré & Thuente, ACM TOMS 20, 1994).
class MoreThuente {
 public:
  enum class Task { Evaluate, Converged, Warning };

  explicit MoreThuente(const LineSearchSettings& s) : ftol_(s.c1), gtol_(s.c2), stpmin_(s.stpmin), stpmax_(s.stpmax) {}

  // g0 < 0; stp within [stpmin, stpmax].
  void start(double f0, double g0, double stp) {
    stp_ = stp;
    limit_ = stpmax_;
    brackt_ = false;
    stage_ = 1;
    finit_ = f0;
    ginit_ = g0;
    gtest_ = ftol_ * g0;
    width_ = stpmax_ - stpmin_;
    width1_ = width_ / 0.5;
    stx_ = 0.0;
    fx_ = f0;
    gx_ = g0;
    sty_ = 0.0;
    fy_ = f0;
    gy_ = g0;
    stmin_ = 0.0;
    stmax_ = stp + kExtrapolateUpper * stp;
    message_ = nullptr;
  }

  double stp() const { return stp_; }
  const char* message() const { return message_; }

  // Takes f and f' at the current step; proposes the next step or ends the search.
  Task step(double f, double g) {
    const double ftest = finit_ + stp_ * gtest_;
    if (stage_ == 1 && f <= ftest && g >= 0.0) stage_ = 2;

    if (f <= ftest && std::abs(g) <= gtol_ * (-ginit_)) return Task::Converged;
    if (brackt_ && (stp_ <= stmin_ || stp_ >= stmax_)) return warn("Rounding errors prevent progress");
    if (brackt_ && stmax_ - stmin_ <= kIntervalTol * stmax_) return warn("Interval of uncertainty below tolerance");
    if (stp_ == limit_ && f <= ftest && g <= gtest_) return warn("Step reached the maximum step length");
    if (stp_ == stpmin_ && (f > ftest || g >= gtest_)) return warn("Step reached the minimum step length");

    // In the first stage, while no step with a nonnegative slope and sufficient decrease
    // has been seen, work on the modified function f(stp) - f(0) - stp·c1·f'(0).
    if (stage_ == 1 && f <= fx_ && f > ftest) {
      const double fm = f - stp_ * gtest_;
      double fxm = fx_ - stx_ * gtest_;
      double fym = fy_ - sty_ * gtest_;
      const double gm = g - gtest_;
      double gxm = gx_ - gtest_;
      double gym = gy_ - gtest_;
      dcstep(fxm, gxm, fym, gym, fm, gm);
      fx_ = fxm + stx_ * gtest_;
      fy_ = fym + sty_ * gtest_;
      gx_ = gxm + gtest_;
      gy_ = gym + gtest_;
    } else {
      dcstep(fx_, gx_, fy_, gy_, f, g);
    }

    if (brackt_) {
      if (std::abs(sty_ - stx_) >= 0.66 * width1_) stp_ = stx_ + 0.5 * (sty_ - stx_);
      width1_ = width_;
      width_ = std::abs(sty_ - stx_);
      stmin_ = std::min(stx_, sty_);
      stmax_ = std::max(stx_, sty_);
    } else {
      stmin_ = stp_ + kExtrapolateLower * (stp_ - stx_);
      stmax_ = stp_ + kExtrapolateUpper * (stp_ - stx_);
    }
    stp_ = std::max(stp_, stpmin_);
    stp_ = std::min(stp_, limit_);

    // No further progress is possible: end here rather than re-evaluate the best step.
    if (brackt_ && (stp_ <= stmin_ || stp_ >= stmax_)) return warn("Rounding errors prevent progress");
    if (brackt_ && stmax_ - stmin_ <= kIntervalTol * stmax_) return warn("Interval of uncertainty below tolerance");
    return Task::Evaluate;
  }

  // The trial at the current step gave a NaN or +inf value or a non-finite slope: go back
  // halfway towards the best step and never go beyond that point again. False when the
  // step would fall below the smallest step.
  bool reject() {
    const double next = stx_ + 0.5 * (stp_ - stx_);
    if (stp_ > stx_) limit_ = std::min(limit_, next);
    stp_ = next;
    if (!(stp_ >= stpmin_)) {
      message_ = "Step reached the minimum step length";
      return false;
    }
    return true;
  }

 private:
  Task warn(const char* msg) {
    message_ = msg;
    return Task::Warning;
  }

  // Safeguarded step of Moré & Thuente: updates the interval [stx, sty] that holds a step
  // satisfying the conditions and computes the next trial step (cubic / quadratic models).
  void dcstep(double& fx, double& dx, double& fy, double& dy, double fp, double dp) {
    double& stx = stx_;
    double& sty = sty_;
    const double stp = stp_;
    const double stpmin = stmin_;
    const double stpmax = stmax_;
    const double sgnd = dp * (dx / std::abs(dx));
    double stpf;

    if (fp > fx) {
      // Higher value: the minimum is bracketed.
      const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
      double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
      if (stp < stx) gamma = -gamma;
      const double p = (gamma - dx) + theta;
      const double q = ((gamma - dx) + gamma) + dp;
      const double r = p / q;
      const double stpc = stx + r * (stp - stx);
      const double stpq = stx + ((dx / ((fx - fp) / (stp - stx) + dx)) / 2.0) * (stp - stx);
      if (std::abs(stpc - stx) < std::abs(stpq - stx)) {
        stpf = stpc;
      } else {
        stpf = stpc + (stpq - stpc) / 2.0;
      }
      brackt_ = true;
    } else if (sgnd < 0.0) {
      // Lower value, slopes of opposite sign: bracketed.
      const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
      double gamma = s * std::sqrt((theta / s) * (theta / s) - (dx / s) * (dp / s));
      if (stp > stx) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = ((gamma - dp) + gamma) + dx;
      const double r = p / q;
      const double stpc = stp + r * (stx - stp);
      const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
      stpf = std::abs(stpc - stp) > std::abs(stpq - stp) ? stpc : stpq;
      brackt_ = true;
    } else if (std::abs(dp) < std::abs(dx)) {
      // Lower value, same sign, slope magnitude decreases.
      const double theta = 3.0 * (fx - fp) / (stp - stx) + dx + dp;
      const double s = std::max({std::abs(theta), std::abs(dx), std::abs(dp)});
      double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (dx / s) * (dp / s)));
      if (stp > stx) gamma = -gamma;
      const double p = (gamma - dp) + theta;
      const double q = (gamma + (dx - dp)) + gamma;
      const double r = p / q;
      double stpc;
      if (r < 0.0 && gamma != 0.0) {
        stpc = stp + r * (stx - stp);
      } else if (stp > stx) {
        stpc = stpmax;
      } else {
        stpc = stpmin;
      }
      const double stpq = stp + (dp / (dp - dx)) * (stx - stp);
      if (brackt_) {
        stpf = std::abs(stpc - stp) < std::abs(stpq - stp) ? stpc : stpq;
        if (stp > stx) {
          stpf = std::min(stp + 0.66 * (sty - stp), stpf);
        } else {
          stpf = std::max(stp + 0.66 * (sty - stp), stpf);
        }
      } else {
        stpf = std::abs(stpc - stp) > std::abs(stpq - stp) ? stpc : stpq;
        stpf = std::min(stpmax, stpf);
        stpf = std::max(stpmin, stpf);
      }
    } else {
      // Lower value, same sign, slope magnitude does not decrease.
      if (brackt_) {
        const double theta = 3.0 * (fp - fy) / (sty - stp) + dy + dp;
        const double s = std::max({std::abs(theta), std::abs(dy), std::abs(dp)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (dy / s) * (dp / s));
        if (stp > sty) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + dy;
        const double r = p / q;
        stpf = stp + r * (sty - stp);
      } else if (stp > stx) {
        stpf = stpmax;
      } else {
        stpf = stpmin;
      }
    }

    if (fp > fx) {
      sty = stp;
      fy = fp;
      dy = dp;
    } else {
      if (sgnd < 0.0) {
        sty = stx;
        fy = fx;
        dy = dx;
      }
      stx = stp;
      fx = fp;
      dx = dp;
    }
    stp_ = stpf;
  }

  double ftol_, gtol_, stpmin_, stpmax_;
  double limit_ = kInf;
  double stp_ = 0.0;
  bool brackt_ = false;
  int stage_ = 1;
  double finit_ = 0.0, ginit_ = 0.0, gtest_ = 0.0;
  double width_ = 0.0, width1_ = 0.0;
  double stx_ = 0.0, fx_ = 0.0, gx_ = 0.0;
  double sty_ = 0.0, fy_ = 0.0, gy_ = 0.0;
  double stmin_ = 0.0, stmax_ = 0.0;
  const char* message_ = nullptr;
};

// Gradient-only steps a run near its minimum may take (see run_lbfgs), and the rise of the
// cost, relative to its size, such a step may cause: the rounding of a long sum.
constexpr int kPolishSteps = 20;
constexpr double kPolishSlack = 1e-12;
// A run whose cost stopped changing is taken to be near its minimum when its projected gradient
// norm is below kNearMinimumGradient or its first-order measure within kNearFirstOrder times
// the condition's limit.
constexpr double kNearMinimumGradient = 1e-3;
constexpr double kNearFirstOrder = 100.0;
constexpr Eigen::Index kTentativeStorage = Eigen::Index{1} << 16;  // doubles

// The last m curvature pairs (s, y) in a ring of columns.
class History {
 public:
  History(Eigen::Index n, std::uint64_t m, std::uint64_t max_iter) { reset(n, m, max_iter); }

  // The state of a new History(n, m, max_iter), keeping the storage when its shape fits.
  void reset(Eigen::Index n, std::uint64_t m, std::uint64_t max_iter) {
    n_ = n;
    count_ = 0;
    oldest_ = 0;
    gamma_ = 1.0;
    scaled_ = false;
    // At most one pair per iteration is ever stored. Storage beyond a modest budget grows on
    // demand, so a huge m costs memory only when that many pairs are actually kept.
    const std::uint64_t wanted = std::min(m, max_iter);
    limit_ = static_cast<Eigen::Index>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(1) << 40));
    constexpr Eigen::Index kBudget = Eigen::Index{1} << 20;  // doubles per matrix (8 MiB)
    Eigen::Index cap = limit_;
    if (n_ > 0 && cap > kBudget / n_) cap = std::max<Eigen::Index>(1, kBudget / n_);
    reserve(cap);
  }

  Eigen::Index size() const { return count_; }
  // Doubles held by the curvature pairs.
  Eigen::Index storage() const { return s_.size() + y_.size(); }
  void clear() {
    count_ = 0;
    oldest_ = 0;
  }

  // Stores (x1 - x0, g1 - g0) when its curvature sᵀy is safely positive (> ε·yᵀy); a pair
  // without it would make the inverse-Hessian estimate indefinite.
  void push(const Eigen::VectorXd& x1, const Eigen::VectorXd& x0, const Eigen::VectorXd& g1,
            const Eigen::VectorXd& g0) {
    if (limit_ == 0) return;
    const auto un = static_cast<std::size_t>(n_);
    const auto [sy, yy] =
        tl_compute::wide::differences(nullptr, nullptr, x1.data(), x0.data(), g1.data(), g0.data(), un);
    if (!(sy > std::numeric_limits<double>::epsilon() * yy) || !std::isfinite(sy)) return;
    if (count_ == cap_ && cap_ < limit_) reserve(std::min(limit_, 2 * cap_));
    Eigen::Index k;
    if (count_ < cap_) {
      k = (oldest_ + count_) % cap_;
      ++count_;
    } else {
      k = oldest_;
      oldest_ = (oldest_ + 1) % cap_;
    }
    tl_compute::wide::differences(s_.col(k).data(), y_.col(k).data(), x1.data(), x0.data(), g1.data(), g0.data(), un);
    rho_(k) = 1.0 / sy;
    gamma_ = sy / yy;
    scaled_ = true;
  }

  // Whether a curvature scale from an earlier pair is known (it survives clear()).
  bool has_scale() const { return scaled_; }
  // d = -γ·g with γ = sᵀy / yᵀy of the newest pair ever stored, and gᵀd: steepest descent at the
  // scale of the curvature seen, for a problem whose unit-length steepest-descent step would
  // need a step below the line search's smallest one.
  double scaled_descent(const Eigen::VectorXd& g, Eigen::VectorXd& d) const {
    const auto un = static_cast<std::size_t>(n_);
    d = -gamma_ * g;
    return tl_compute::wide::dot(g.data(), d.data(), un);
  }

  // d = -H·g by the two-loop recursion, run on -g (every step is linear, so the signs come
  // out exactly), and returns gᵀd. The seed H0 = γI uses γ = sᵀy / yᵀy of the newest pair;
  // with no pair, γ = 1/‖g‖ so that the first trial step has unit length. Each update of d
  // and the product the next step needs share one pass.
  double direction(const Eigen::VectorXd& g, Eigen::VectorXd& d) {
    namespace w = tl_compute::wide;
    const auto un = static_cast<std::size_t>(n_);
    d = -g;
    auto col = [&](Eigen::MatrixXd& m, Eigen::Index j) { return m.col((oldest_ + j) % cap_).data(); };
    if (count_ > 0) {
      double sd = w::dot(col(s_, count_ - 1), d.data(), un);
      for (Eigen::Index j = count_ - 1; j >= 0; --j) {
        const Eigen::Index k = (oldest_ + j) % cap_;
        alpha_(k) = rho_(k) * sd;
        if (j > 0) {
          sd = w::axpy_dot(d.data(), -alpha_(k), y_.col(k).data(), col(s_, j - 1), un);
        } else {
          w::axpy(d.data(), -alpha_(k), y_.col(k).data(), un);
        }
      }
    }
    double gamma = 1.0;
    if (count_ > 0) {
      gamma = gamma_;
    } else {
      const double gn = std::sqrt(w::dot(g.data(), g.data(), un));
      if (gn > 0.0 && std::isfinite(gn)) gamma = 1.0 / gn;
    }
    w::scale(d.data(), gamma, un);
    if (count_ == 0) return w::dot(g.data(), d.data(), un);
    double yd = w::dot(col(y_, 0), d.data(), un);
    for (Eigen::Index j = 0; j < count_; ++j) {
      const Eigen::Index k = (oldest_ + j) % cap_;
      const double beta = rho_(k) * yd;
      const double* next = j + 1 < count_ ? col(y_, j + 1) : g.data();
      yd = w::axpy_dot(d.data(), alpha_(k) - beta, s_.col(k).data(), next, un);
    }
    return yd;
  }

 private:
  // Room for `cap` pairs of length n_. The storage only grows, so a run on a thread that last
  // fitted a problem of another size (a fit and then its profile fits, one parameter fewer)
  // reuses it: a pair's column holds n_ values at the start of a column of the storage. Growth
  // within a run only happens before the ring first wraps, so the stored columns stay in place.
  void reserve(Eigen::Index cap) {
    if (s_.rows() < n_ || s_.cols() < cap) {
      const Eigen::Index rows = std::max(s_.rows(), n_);
      const Eigen::Index cols = std::max(s_.cols(), cap);
      if (count_ == 0) {
        s_.resize(rows, cols);
        y_.resize(rows, cols);
      } else {
        s_.conservativeResize(rows, cols);
        y_.conservativeResize(rows, cols);
      }
    }
    if (rho_.size() < cap) {
      rho_.conservativeResize(cap);
      alpha_.conservativeResize(cap);
    }
    cap_ = cap;
  }

  Eigen::Index n_ = 0;
  Eigen::Index limit_ = 0;
  Eigen::Index cap_ = 0;
  Eigen::Index count_ = 0;
  Eigen::Index oldest_ = 0;
  double gamma_ = 1.0;
  bool scaled_ = false;  // gamma_ comes from a stored pair (kept when the pairs are dropped)
  Eigen::MatrixXd s_, y_;
  Eigen::VectorXd rho_, alpha_;
};

struct LbfgsRun {
  std::string status;
  bool converged = false;
  std::uint64_t iterations = 0;
  std::optional<std::vector<double>> best_param;
  double best_cost = kNaN;
  std::optional<std::vector<double>> final_gradient;
};

Error framework_failure(const Error& e) { return Error::validation("Optimization failed: " + e.display()); }

std::string line_search_status(const std::string& text) { return "Line search terminated with: '" + text + "'"; }

// Working vectors of one run, allocated once.
struct Workspace {
  explicit Workspace(Eigen::Index n) { resize(n); }
  void resize(Eigen::Index n) {
    for (Eigen::VectorXd* v : {&x, &g, &d, &xt, &gt, &xb, &gb}) v->resize(n);
  }
  Eigen::VectorXd x, g, d;  // iterate, its (projected) gradient, search direction
  Eigen::VectorXd xt, gt;   // trial point
  Eigen::VectorXd xb, gb;   // best sufficient-decrease point of the current search
};

// The buffers of a run, kept per thread for the next run: callers that fit many small
// problems in a row (toys, batches, refits) allocate them once per thread. A run started on
// a thread whose buffers are in use (a run inside another run's objective) takes fresh ones.
struct RunBuffers {
  Workspace w{0};
  History history{0, 0, 0};
};

class RunBuffersLease {
 public:
  RunBuffersLease() : b_(std::move(slot())) {
    if (!b_) b_ = std::make_unique<RunBuffers>();
  }
  ~RunBuffersLease() {
    // Small buffers only: a large model's history is not held on to.
    constexpr Eigen::Index kKeepDoubles = Eigen::Index{1} << 16;
    auto& s = slot();
    if (!s && b_->history.storage() + 7 * b_->w.x.size() <= kKeepDoubles) s = std::move(b_);
  }
  RunBuffersLease(const RunBuffersLease&) = delete;
  RunBuffersLease& operator=(const RunBuffersLease&) = delete;
  RunBuffers& operator*() { return *b_; }

 private:
  static std::unique_ptr<RunBuffers>& slot() {
    thread_local std::unique_ptr<RunBuffers> s;
    return s;
  }
  std::unique_ptr<RunBuffers> b_;
};

enum class SearchOutcome {
  Wolfe,     // a step satisfying the strong Wolfe conditions (or reaching -inf)
  Fallback,  // the search stalled; the best sufficient-decrease point is taken
  Failed,    // no acceptable point; `failure` holds the reason
  EvalError  // an evaluation failed; `failure` holds its display text
};

struct SearchResult {
  SearchOutcome outcome;
  Eigen::VectorXd* x = nullptr;  // accepted point (one of the workspace's trial buffers)
  Eigen::VectorXd* g = nullptr;
  double f = kNaN;
  std::string failure;
};

// More-Thuente search along w.d from w.x (value f, slope dg0 < 0).
SearchResult line_search(BoundedProblem& problem, Workspace& w, MoreThuente& search, double f, double dg0,
                         const LineSearchSettings& ls) {
  search.start(f, dg0, std::min(kInitialStep, ls.stpmax));
  bool have_best = false;
  double fb = kInf;
  // A trial point the model refuses (typically a scale clamped onto the closed end of an open
  // range such as (0, inf)) is stepped back from like a non-finite value, and so is the largest
  // finite double, the value models give outside their support (no interpolation can use it);
  // the search fails with the model's error only when no shorter step is left to try.
  std::optional<std::string> refused;
  for (int evals = 1;; ++evals) {
    const double stp = search.stp();
    tl_compute::wide::add_scaled(w.xt.data(), w.x.data(), stp, w.d.data(), static_cast<std::size_t>(w.x.size()));
    double ft = kNaN;
    double dgt = kNaN;
    if (auto [fr, st] = problem.cost_and_gradient(cspan(w.xt), mspan(w.gt)); !fr) {
      refused = fr.error().display();
    } else if (!st) {
      refused = st.error().display();
    } else {
      ft = *fr;
      dgt = tl_compute::wide::dot(w.gt.data(), w.d.data(), static_cast<std::size_t>(w.d.size()));
      refused.reset();
    }
    if (ft == -kInf) return {SearchOutcome::Wolfe, &w.xt, &w.gt, ft, {}};

    bool stalled = false;
    if (refused || std::isnan(ft) || ft >= std::numeric_limits<double>::max() || !std::isfinite(dgt)) {
      stalled = !search.reject();
    } else {
      bool trial_in_best = false;
      if (ft <= f + ls.c1 * stp * dg0 && ft < fb) {
        w.xb.swap(w.xt);
        w.gb.swap(w.gt);
        fb = ft;
        have_best = true;
        trial_in_best = true;
      }
      const auto task = search.step(ft, dgt);
      if (task == MoreThuente::Task::Converged) {
        if (trial_in_best) return {SearchOutcome::Wolfe, &w.xb, &w.gb, ft, {}};
        return {SearchOutcome::Wolfe, &w.xt, &w.gt, ft, {}};
      }
      stalled = task == MoreThuente::Task::Warning;
    }
    if (stalled || evals >= kMaxLineSearchEvals) {
      if (have_best) return {SearchOutcome::Fallback, &w.xb, &w.gb, fb, {}};
      if (refused) return {SearchOutcome::EvalError, nullptr, nullptr, kNaN, std::move(*refused)};
      return {SearchOutcome::Failed, nullptr, nullptr, kNaN,
              stalled ? search.message() : "Maximum number of line search evaluations reached"};
    }
  }
}

// Unconstrained L-BFGS through the adapter. Iterations are completed line searches; the
// stopping tests run before the first iteration (without the cost-change test) and after
// each one. Accepted steps satisfy sufficient decrease, so the current iterate is the best.
//
// Restarts: when a search stalls or fails with curvature pairs in memory, the memory is
// dropped and the next direction is steepest descent (a failed search is retried once that
// way). Clamping makes the objective flat outside the box, and old pairs can keep steering
// a coordinate across an active bound; steepest descent on the projected gradient slides
// along the bound instead.
//
// floors (empty, or one per coordinate) replace the 1 of max(|x_i|, 1) in the first-order
// condition.
Result<LbfgsRun> run_lbfgs(BoundedProblem& problem, std::span<const double> x0, const LbfgsSettings& cfg,
                           std::span<const double> floors = {}) {
  const Eigen::Index n = static_cast<Eigen::Index>(x0.size());
  RunBuffersLease lease;
  Workspace& w = (*lease).w;
  w.resize(n);
  w.x = Eigen::Map<const Eigen::VectorXd>(x0.data(), n);
  w.g.setZero();

  auto [first, first_grad] = problem.cost_and_gradient(cspan(w.x), mspan(w.g));
  if (!first) return tl_core::fail(framework_failure(first.error()));
  if (!first_grad) return tl_core::fail(framework_failure(first_grad.error()));
  double f = *first;

  History& history = (*lease).history;
  history.reset(n, cfg.m, cfg.max_iter);
  MoreThuente search(cfg.ls);
  std::uint64_t iter = 0;
  double f_prev = kNaN;
  int stall_restarts = 0;
  std::uint64_t cost_rule_from = 0;  // first iteration at which the cost-change rule applies

  auto gradient_norm = [&] { return std::sqrt(tl_compute::wide::dot(w.g.data(), w.g.data(), w.g.size())); };
  // The point is stationary in relative terms: no parameter moved by its own magnitude changes
  // the objective by more than tol relative to its size. Measured on the projected gradient, so a
  // parameter held at a bound by its gradient does not count against it.
  // max_i |g_i|·max(|x_i|, floor_i); +inf when an entry is NaN.
  auto scaled_gradient = [&](const Eigen::VectorXd& x, const Eigen::VectorXd& g) {
    double worst = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double floor = floors.empty() ? 1.0 : floors[static_cast<std::size_t>(i)];
      const double v = std::abs(g(i)) * std::max(std::abs(x(i)), floor);
      if (std::isnan(v)) return kInf;
      worst = std::max(worst, v);
    }
    return worst;
  };
  auto first_order_holds = [&] {
    return std::isfinite(f) && scaled_gradient(w.x, w.g) < cfg.tol * std::max(1.0, std::abs(f));
  };
  // Near a minimum whose remaining decrease is below the rounding of the cost, line searches
  // see no decrease and stop short of the first-order condition, although the gradient still
  // points the way. Quasi-Newton steps (and their secant corrections) are then taken on the
  // gradient alone: a step is kept when the cost stays within its rounding and the scaled
  // gradient shrinks. Only runs that would otherwise end unconverged take them. True when the
  // condition holds afterwards.
  // A tentative polish (keep_failure false) leaves the run as it was unless it succeeds.
  std::optional<History> saved_history;
  auto polish = [&](bool keep_failure) -> bool {
    namespace wd = tl_compute::wide;
    const auto un = static_cast<std::size_t>(n);
    const double f_saved = f;
    const double f_prev_saved = f_prev;
    const std::uint64_t iter_saved = iter;
    if (!keep_failure) {
      w.xb = w.x;
      w.gb = w.g;
      saved_history = history;
    }
    for (int k = 0; k < kPolishSteps && iter < cfg.max_iter && !first_order_holds(); ++k) {
      const double slack = kPolishSlack * std::max(1.0, std::abs(f));
      const double measure = scaled_gradient(w.x, w.g);
      bool moved = false;
      for (int dir = 0; dir < 2 && !moved; ++dir) {
        const double dg0 = dir == 0              ? history.direction(w.g, w.d)
                           : history.has_scale() ? history.scaled_descent(w.g, w.d)
                                                 : kNaN;
        if (!(dg0 < 0.0)) continue;
        double t = 1.0;
        for (int trial = 0; trial < 2 && !moved; ++trial) {
          wd::add_scaled(w.xt.data(), w.x.data(), t, w.d.data(), un);
          problem.project(mspan(w.xt));
          auto [fr, st] = problem.cost_and_gradient(cspan(w.xt), mspan(w.gt));
          if (!fr || !st) break;
          // A real decrease is kept too: it teaches the curvature pairs the overshoot.
          if (std::isfinite(*fr) && (*fr < f || (*fr <= f + slack && scaled_gradient(w.xt, w.gt) < measure))) {
            history.push(w.xt, w.x, w.gt, w.g);
            w.x.swap(w.xt);
            w.g.swap(w.gt);
            f_prev = f;
            f = *fr;
            ++iter;
            moved = true;
            break;
          }
          // The zero of the directional derivative's secant through t = 0 and t.
          const double dgt = wd::dot(w.gt.data(), w.d.data(), un);
          if (!(dgt > dg0)) break;
          t *= -dg0 / (dgt - dg0);
          if (!(t > 0.0 && std::isfinite(t))) break;
        }
      }
      if (!moved) break;
    }
    if (first_order_holds()) return true;
    if (!keep_failure && iter != iter_saved) {
      w.x.swap(w.xb);
      w.g.swap(w.gb);
      f = f_saved;
      f_prev = f_prev_saved;
      iter = iter_saved;
      history = std::move(*saved_history);
    }
    return false;
  };
  // The cost-change rule alone does not make a minimum: a search crawling along a flat ridge or
  // a stiff valley changes the cost by less than its tolerance per step far from the optimum.
  // Such a run goes on: it drops its curvature pairs, continues from steepest descent and gives
  // the rebuilt history kStallWindow iterations before the rule is judged again; once the
  // restarts are spent it simply continues.
  bool converged = false;
  auto stop_reason = [&](bool after_iteration) -> const char* {
    if (gradient_norm() < cfg.tol) {
      converged = true;
      return kSolverConverged;
    }
    if (after_iteration && iter >= cost_rule_from && std::abs(f - f_prev) < cfg.cost_tol) {
      if (first_order_holds()) {
        converged = true;
        return kCostConverged;
      }
      // Near its minimum the run first tries gradient-only steps, tentatively while restarts
      // remain.
      const bool near = !(gradient_norm() > kNearMinimumGradient) ||
                        scaled_gradient(w.x, w.g) < kNearFirstOrder * cfg.tol * std::max(1.0, std::abs(f));
      const bool spent = stall_restarts >= kMaxStallRestarts;
      // A tentative polish copies the curvature pairs: only for small ones.
      const bool small = history.storage() <= kTentativeStorage;
      if (((near && small) || spent) && polish(spent)) {
        converged = true;
        return kCostConverged;
      }
      if (stall_restarts < kMaxStallRestarts && iter < cfg.max_iter) {
        ++stall_restarts;
        history.clear();
        cost_rule_from = iter + kStallWindow;
        return nullptr;
      }
    }
    if (iter >= cfg.max_iter) {
      converged = first_order_holds();
      return kMaxIterations;
    }
    if (f <= -kInf) {
      converged = true;
      return kTargetReached;
    }
    return nullptr;
  };

  std::string status;
  const char* done = stop_reason(false);
  while (done == nullptr) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    if (!std::isfinite(f)) {
      status = line_search_status("Objective value is not finite at the current point");
      break;
    }
    SearchResult step;
    for (;;) {
      const double dg0 = history.direction(w.g, w.d);
      if (!(dg0 < 0.0)) {
        step = {SearchOutcome::Failed, nullptr, nullptr, kNaN, "Search direction is not a descent direction"};
      } else {
        step = line_search(problem, w, search, f, dg0, cfg.ls);
      }
      if (step.outcome != SearchOutcome::Failed || history.size() == 0) break;
      history.clear();
    }
    // Last resort before the run ends: steepest descent at the curvature's scale. On a badly
    // scaled problem (a covariate in the hundreds next to an intercept) the unit-length step
    // overshoots by more than the smallest step can take back.
    if (step.outcome == SearchOutcome::Failed && history.has_scale()) {
      const double dg0 = history.scaled_descent(w.g, w.d);
      if (dg0 < 0.0) {
        SearchResult scaled = line_search(problem, w, search, f, dg0, cfg.ls);
        if (scaled.outcome == SearchOutcome::Wolfe || scaled.outcome == SearchOutcome::Fallback) {
          step = std::move(scaled);
        }
      }
    }
    if (step.outcome == SearchOutcome::Failed || step.outcome == SearchOutcome::EvalError) {
      // No step lowers the cost: at a minimum (within rounding) as well as on a failure.
      converged = polish(true);
      status = line_search_status(step.failure) + (converged ? kFirstOrderHolds : kFirstOrderFails);
      break;
    }
    problem.project(mspan(*step.x));
    if (step.outcome == SearchOutcome::Fallback) {
      history.clear();
    } else {
      history.push(*step.x, w.x, *step.g, w.g);
    }
    w.x.swap(*step.x);
    w.g.swap(*step.g);
    f_prev = f;
    f = step.f;
    ++iter;
    done = stop_reason(true);
  }
  if (done == kMaxIterations && converged) {
    status = std::string(kMaxIterations) + kFirstOrderHolds;
  } else if (done != nullptr) {
    status = done;
  }

  LbfgsRun run;
  run.status = std::move(status);
  run.converged = converged;
  run.iterations = iter;
  run.best_param.emplace(w.x.data(), w.x.data() + n);
  run.best_cost = f;
  run.final_gradient.emplace(w.g.data(), w.g.data() + n);
  return run;
}

Status validate_tol(double tol) {
  if (tol < 0.0) {
    return tl_core::validation_error(
        "Invalid optimizer configuration (tol): `L-BFGS`: gradient tolerance must be >= 0.");
  }
  return {};
}

LbfgsSettings lbfgs_settings(const LbfgsbOptimizer& cfg, std::size_t n) {
  // fmax ignores a NaN tol, so such a run still stops on cost stagnation.
  const double cost_tol = cfg.tol == 0.0 ? 0.0 : std::fmax(0.1 * cfg.tol, 1e-12);
  return {cfg.history_length(n), cfg.tol, cost_tol, cfg.max_iter, line_search_settings(cfg.line_search_preset)};
}

OptimizationResult single_point_result(std::vector<double> x, double value, const char* message) {
  OptimizationResult r;
  r.x = std::move(x);
  r.message = message;
  r.fval = value;
  r.initial_cost = value;
  r.n_iter = 0;
  r.n_fev = 1;
  r.n_gev = 0;
  r.converged = true;
  return r;
}

Result<double> eval1(const ObjectiveFunction& f, double x) { return f.eval(std::span<const double>(&x, 1)); }

Result<OptimizationResult> golden_section(const ObjectiveFunction& f, double x0, double a, double b,
                                          const LbfgsbOptimizer& cfg) {
  constexpr double r = 0.6180339887498949;
  const double w = b - a;
  const double f0 = TL_TRY(eval1(f, x0));
  if (a < x0 && x0 < b) {
    a = std::max(x0 - 0.5 * w, a);
    b = std::min(x0 + 0.5 * w, b);
  }
  double x1 = b - r * (b - a);
  double x2 = a + r * (b - a);
  double f1 = TL_TRY(eval1(f, x1));
  double f2 = TL_TRY(eval1(f, x2));
  const double tol_x = cfg.tol > 0.0 ? cfg.tol : 1e-8;
  std::uint64_t k = 0;
  std::uint64_t n_fev = 3;
  for (;;) {
    if (k == cfg.max_iter) break;
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    ++k;
    if (std::abs(b - a) <= tol_x * (1.0 + 0.5 * (std::abs(a) + std::abs(b)))) break;
    if (f1 < f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      x1 = b - r * (b - a);
      f1 = TL_TRY(eval1(f, x1));
    } else {
      a = x1;
      x1 = x2;
      f1 = f2;
      x2 = a + r * (b - a);
      f2 = TL_TRY(eval1(f, x2));
    }
    ++n_fev;
  }
  OptimizationResult res;
  if (f1 < f2) {
    res.x = {x1};
    res.fval = f1;
  } else {
    res.x = {x2};
    res.fval = f2;
  }
  res.message = "1D golden-section search";
  res.n_iter = k;
  res.n_fev = n_fev;
  res.n_gev = 0;
  res.initial_cost = f0;
  res.converged = k < cfg.max_iter;
  return res;
}

Result<OptimizationResult> plain_path(const ObjectiveFunction& f, const std::vector<double>& x0c,
                                      std::span<const Bound> bounds, const LbfgsbOptimizer& cfg,
                                      std::span<const double> floors) {
  TL_TRY_VOID(validate_tol(cfg.tol));
  const double initial = TL_TRY(f.eval(x0c));
  EvalCounters counters;
  BoundedProblem problem(f, bounds, counters);
  LbfgsRun run = TL_TRY(run_lbfgs(problem, x0c, lbfgs_settings(cfg, x0c.size()), floors));
  if (!run.best_param) return tl_core::validation_error("No best parameters found");
  OptimizationResult res;
  res.x = clamp_params(*run.best_param, bounds);
  res.fval = run.best_cost;
  res.final_gradient = std::move(run.final_gradient);
  res.converged = run.converged;
  res.message = std::move(run.status);
  res.n_iter = run.iterations;
  res.n_fev = counters.cost.load(std::memory_order_relaxed);
  res.n_gev = counters.gradient.load(std::memory_order_relaxed);
  res.initial_cost = initial;
  return res;
}

Result<OptimizationResult> smooth_path(const ObjectiveFunction& f, const std::vector<double>& x0c,
                                       std::span<const Bound> bounds, const LbfgsbOptimizer& cfg) {
  const std::size_t n = x0c.size();
  std::vector<BoundTransform> transforms;
  transforms.reserve(n);
  std::vector<double> z0(n);
  for (std::size_t i = 0; i < n; ++i) {
    transforms.push_back(BoundTransform::for_bounds(bounds[i].first, bounds[i].second));
    z0[i] = transforms.back().to_z(x0c[i]);
  }
  TL_TRY_VOID(validate_tol(cfg.tol));
  const double initial = TL_TRY(f.eval(x0c));
  TransformedObjective transformed(std::move(transforms), f);
  const std::vector<Bound> open(n, Bound{-kInf, kInf});
  EvalCounters counters;
  BoundedProblem problem(transformed, open, counters);
  LbfgsRun run = TL_TRY(run_lbfgs(problem, z0, lbfgs_settings(cfg, n)));
  if (!run.best_param) return tl_core::validation_error("No best parameters found");
  OptimizationResult res;
  res.x = transformed.to_x(*run.best_param);
  res.fval = TL_TRY(f.eval(res.x));
  std::vector<double> grad(n, 0.0);
  if (f.gradient(res.x, grad)) res.final_gradient = std::move(grad);
  res.converged = run.converged;
  res.message = "smooth-bounds: " + run.status;
  res.n_iter = run.iterations;
  res.n_fev = counters.cost.load(std::memory_order_relaxed);
  res.n_gev = counters.gradient.load(std::memory_order_relaxed);
  res.initial_cost = initial;
  return res;
}

// minimize past its checks of the lengths, bounds and scales, without scales; floors as in
// run_lbfgs.
Result<OptimizationResult> minimize_checked(const LbfgsbOptimizer& cfg, const ObjectiveFunction& f,
                                            std::span<const double> x0, std::span<const Bound> bounds,
                                            std::span<const double> floors = {});

}  // namespace

Result<OptimizationResult> LbfgsbOptimizer::minimize_scaled(const ObjectiveFunction& f, std::span<const double> x0,
                                                            std::span<const Bound> bounds,
                                                            std::span<const double> scales) const {
  const std::size_t n = x0.size();
  std::vector<double> s(scales.begin(), scales.end());
  std::vector<double> y0(n);
  std::vector<Bound> ybounds(n);
  const std::vector<double> x0c = clamp_params(x0, bounds);
  for (std::size_t i = 0; i < n; ++i) {
    if (bounds[i].second - bounds[i].first == 0.0) s[i] = 1.0;  // fixed values stay exact
    y0[i] = x0c[i] / s[i];
    ybounds[i] = {bounds[i].first / s[i], bounds[i].second / s[i]};
  }
  // |g_y|·max(|y|, 1) = |g_x|·max(|x|, s): the first-order condition in each parameter's own
  // units, as the scale gives them. With the floor 1 of the original coordinates instead, a
  // coefficient of a column in large units (a width of 1e-8, say) would have to meet a
  // condition 1e8 times as strict as the same coefficient of the column in other units.
  TL_TRY_VOID(validate_bounds(ybounds));
  const ScaledObjective scaled(std::move(s), bounds, f);
  OptimizationResult res = TL_TRY(minimize_checked(*this, scaled, y0, ybounds));
  res.x = scaled.to_x(res.x);
  if (res.final_gradient) {
    auto& g = *res.final_gradient;
    for (std::size_t i = 0; i < g.size() && i < n; ++i) g[i] /= scaled.scales()[i];
  }
  return res;
}

std::uint64_t LbfgsbOptimizer::history_length(std::size_t n) const {
  if (m != 0) return m;
  return std::clamp<std::uint64_t>(n / 5, 10, 50);
}

namespace {

Result<OptimizationResult> minimize_checked(const LbfgsbOptimizer& cfg, const ObjectiveFunction& f,
                                            std::span<const double> x0, std::span<const Bound> bounds,
                                            std::span<const double> floors) {
  const std::size_t n = x0.size();
  const std::vector<double> x0c = clamp_params(x0, bounds);

  if (n == 1 && std::isfinite(bounds[0].first) && std::isfinite(bounds[0].second)) {
    const auto [lo, hi] = bounds[0];
    if (hi - lo == 0.0) {
      const double v = TL_TRY(eval1(f, lo));
      return single_point_result({lo}, v, "1D bounds degenerate");
    }
    return golden_section(f, x0c[0], lo, hi, cfg);
  }

  if (n >= 2) {
    std::size_t n_fixed = 0;
    for (std::size_t i = 0; i < n; ++i) n_fixed += bounds[i].second - bounds[i].first == 0.0 ? 1 : 0;
    if (n_fixed == n) {
      std::vector<double> x(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = bounds[i].first;
      const double v = TL_TRY(f.eval(x));
      return single_point_result(std::move(x), v, "all bounds degenerate");
    }
    if (n_fixed > 0) {
      std::vector<std::size_t> free_indices;
      std::vector<std::pair<std::size_t, double>> fixed;
      std::vector<double> z0;
      std::vector<Bound> free_bounds;
      std::vector<double> free_floors;
      free_indices.reserve(n - n_fixed);
      fixed.reserve(n_fixed);
      z0.reserve(n - n_fixed);
      free_bounds.reserve(n - n_fixed);
      for (std::size_t i = 0; i < n; ++i) {
        if (bounds[i].second - bounds[i].first == 0.0) {
          fixed.emplace_back(i, bounds[i].first);
        } else {
          free_indices.push_back(i);
          z0.push_back(x0c[i]);
          free_bounds.push_back(bounds[i]);
          if (!floors.empty()) free_floors.push_back(floors[i]);
        }
      }
      const ReducedObjective reduced(free_indices, fixed, f, n);
      // The free bounds are some of the checked ones.
      OptimizationResult inner = TL_TRY(minimize_checked(cfg, reduced, z0, free_bounds, free_floors));
      inner.x = reduced.expand(inner.x);
      inner.message = "fixed-dim reduction: " + inner.message;
      if (inner.final_gradient) {
        std::vector<double> full(n, 0.0);
        const auto& fg = *inner.final_gradient;
        for (std::size_t k = 0; k < free_indices.size() && k < fg.size(); ++k) full[free_indices[k]] = fg[k];
        inner.final_gradient = std::move(full);
      }
      return inner;
    }
    if (cfg.smooth_bounds) return smooth_path(f, x0c, bounds, cfg);
  }
  return plain_path(f, x0c, bounds, cfg, floors);
}

}  // namespace

Result<OptimizationResult> LbfgsbOptimizer::minimize(const ObjectiveFunction& f, std::span<const double> x0,
                                                     std::span<const Bound> bounds,
                                                     std::span<const double> scales) const {
  const std::size_t n = x0.size();
  if (n != bounds.size()) {
    return tl_core::validation_error("Parameter and bounds length mismatch: " + std::to_string(n) +
                                     " != " + std::to_string(bounds.size()));
  }
  TL_TRY_VOID(validate_bounds(bounds));
  if (!scales.empty()) {
    if (scales.size() != n) {
      return tl_core::validation_error("Parameter and scales length mismatch: " + std::to_string(n) +
                                       " != " + std::to_string(scales.size()));
    }
    bool trivial = true;
    for (double s : scales) {
      if (!(std::isfinite(s) && s > 0.0)) {
        return tl_core::validation_error("Parameter scales must be finite and > 0, got " + tl_support::fmt_float(s));
      }
      trivial = trivial && s == 1.0;
    }
    if (!trivial) return minimize_scaled(f, x0, bounds, scales);
  }
  return minimize_checked(*this, f, x0, bounds);
}

}  // namespace tl_inference::optimizer
