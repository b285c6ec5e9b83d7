// Bounded quasi-Newton optimizer: the objective interface, the wrappers the optimizer puts
// around an objective (fixed parameters removed, unconstrained coordinates, clamping
// adapter) and LbfgsbOptimizer::minimize.
//
// Bounds act by clamping, not by projection: L-BFGS iterates move freely, every evaluated
// point is clamped into the box, and gradient components pointing out of an active bound
// are zeroed, so the search slides along the bound.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::optimizer {

using Bound = std::pair<double, double>;  // (lower, upper); lower == upper fixes the parameter

struct OptimizationResult {
  std::vector<double> x;
  std::string message;
  std::optional<std::vector<double>> final_gradient;
  double fval = 0.0;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  double initial_cost = 0.0;
  double edm = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
};

// What eval and then, when it succeeds, gradient at one point give: the value or eval's
// error, and the gradient's outcome (success when it was not computed).
struct ValueAndGradient {
  tl_core::Result<double> value;
  tl_core::Status gradient;
};

// What the optimizer minimises. Evaluation is const and must be safe to call from several
// threads at once.
class ObjectiveFunction {
 public:
  virtual ~ObjectiveFunction() = default;

  virtual tl_core::Result<double> eval(std::span<const double> x) const = 0;

  // Writes the gradient at x into grad (grad.size() == x.size()). The default takes central
  // differences of eval: h = max(|x_i|, 1)·1e-8, 2n evaluations, the first error returned.
  virtual tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const;

  // eval(x) and then, when it succeeds, gradient(x, grad): the minimiser asks for both at every
  // trial point. Wrappers override it to map the point once for both, and objectives that
  // compute the two together to do so in one step; the outcome is the same.
  virtual ValueAndGradient value_and_gradient(std::span<const double> x, std::span<double> grad) const;

  // Convenience for callers off the hot path.
  tl_core::Result<std::vector<double>> gradient_vec(std::span<const double> x) const;
};

tl_core::Status central_difference_gradient(const ObjectiveFunction& f, std::span<const double> x,
                                            std::span<double> grad);

namespace detail {
// Per-object scratch for const evaluation: a caller that finds it free reuses it (no
// allocation); a concurrent or re-entrant caller gets a private buffer instead.
class Scratch {
 public:
  template <class F>
  auto with(std::size_t n, F&& f) const {
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (buf_.size() < n) buf_.resize(n);
      return f(std::span<double>(buf_.data(), n));
    }
    std::vector<double> local(n);
    return f(std::span<double>(local));
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<double> buf_;
};
}  // namespace detail

// The objective over the free parameters only; fixed parameters keep their values.
class ReducedObjective final : public ObjectiveFunction {
 public:
  // free_indices ascending, fixed (index, value) pairs; together they cover [0, n_full).
  ReducedObjective(std::vector<std::size_t> free_indices, std::vector<std::pair<std::size_t, double>> fixed,
                   const ObjectiveFunction& inner, std::size_t n_full);

  // Full vector: zeros, then the fixed values, then z_k at free_indices[k].
  void expand(std::span<const double> z, std::span<double> full) const;
  std::vector<double> expand(std::span<const double> z) const;

  tl_core::Result<double> eval(std::span<const double> z) const override;
  tl_core::Status gradient(std::span<const double> z, std::span<double> grad) const override;
  ValueAndGradient value_and_gradient(std::span<const double> z, std::span<double> grad) const override;

  const std::vector<std::size_t>& free_indices() const { return free_indices_; }
  const std::vector<std::pair<std::size_t, double>>& fixed() const { return fixed_; }
  std::size_t n_full() const { return n_full_; }

 private:
  // Runs of consecutive free indices, (first full index, first reduced index, length), when
  // the free and fixed indices are distinct and cover [0, n_full) exactly: then a point expands
  // and a gradient gathers run by run.
  struct Run {
    std::size_t full, reduced, length;
  };
  // The free entries of a full gradient.
  void gather(std::span<const double> full_grad, std::span<double> grad) const;

  std::vector<std::size_t> free_indices_;
  std::vector<std::pair<std::size_t, double>> fixed_;
  const ObjectiveFunction& inner_;
  std::size_t n_full_;
  std::vector<Run> runs_;
  bool covering_ = false;
  detail::Scratch scratch_;
};

// Map of one parameter from an unconstrained coordinate z to its bounded value x.
struct BoundTransform {
  enum class Kind : std::uint8_t { Free = 0, Interval = 1, Lower = 2, Upper = 3 };
  Kind kind = Kind::Free;
  double a = 0.0;  // lower (Interval, Lower) or upper (Upper)
  double b = 0.0;  // upper (Interval)

  // Interval for two finite different ends, Lower / Upper for one finite end (the other
  // infinite or NaN), Free otherwise.
  static BoundTransform for_bounds(double lower, double upper);

  double to_x(double z) const;
  double dx_dz(double z) const;
  // Inverse map used for the start point; ends are kept 1e-12 away so z stays finite.
  double to_z(double x) const;
};

// The objective in unconstrained coordinates z (one transform per parameter).
class TransformedObjective final : public ObjectiveFunction {
 public:
  TransformedObjective(std::vector<BoundTransform> transforms, const ObjectiveFunction& inner);

  // x_i from z_i for i below min(#transforms, len(z)).
  void to_x(std::span<const double> z, std::span<double> x) const;
  std::vector<double> to_x(std::span<const double> z) const;

  tl_core::Result<double> eval(std::span<const double> z) const override;
  tl_core::Status gradient(std::span<const double> z, std::span<double> grad) const override;
  ValueAndGradient value_and_gradient(std::span<const double> z, std::span<double> grad) const override;

  const std::vector<BoundTransform>& transforms() const { return transforms_; }

 private:
  // grad = g times dx/dz, entry by entry.
  void chain(std::span<const double> z, std::span<const double> g, std::span<double> grad) const;

  std::vector<BoundTransform> transforms_;
  const ObjectiveFunction& inner_;
  detail::Scratch scratch_;
};

// The objective in scaled coordinates y = x / s, one positive scale per parameter. With s the
// natural width of each parameter (a constraint width, say) the minimiser sees curvatures of
// comparable size: a parameter constrained 10^11 times more tightly than the others would
// otherwise defeat every quasi-Newton step. Points map back into the bounds exactly.
class ScaledObjective final : public ObjectiveFunction {
 public:
  // scales.size() == bounds.size(); every scale finite and > 0.
  ScaledObjective(std::vector<double> scales, std::span<const Bound> bounds, const ObjectiveFunction& inner);

  // x_i = s_i·y_i clamped into bound i.
  void to_x(std::span<const double> y, std::span<double> x) const;
  std::vector<double> to_x(std::span<const double> y) const;

  tl_core::Result<double> eval(std::span<const double> y) const override;
  tl_core::Status gradient(std::span<const double> y, std::span<double> grad) const override;
  ValueAndGradient value_and_gradient(std::span<const double> y, std::span<double> grad) const override;

  const std::vector<double>& scales() const { return scales_; }

 private:
  // The gradient in x times the scales: the gradient in y.
  void chain(std::span<double> grad) const;

  std::vector<double> scales_;
  std::vector<double> lo_, hi_;  // the bounds apart, open beyond the last one
  const ObjectiveFunction& inner_;
  detail::Scratch scratch_;
};

// x_i raised to lower_i, then lowered to upper_i, for i below min(len(x), len(bounds));
// NaN stays NaN. Bounds must be valid (see validate_bounds).
std::vector<double> clamp_params(std::span<const double> x, std::span<const Bound> bounds);
void clamp_params_into(std::span<const double> x, std::span<const Bound> bounds, std::span<double> out);

// Every pair must have lower <= upper, no NaN end, lower < +inf and upper > -inf.
tl_core::Status validate_bounds(std::span<const Bound> bounds);

struct EvalCounters {
  std::atomic<std::uint64_t> cost{0};
  std::atomic<std::uint64_t> gradient{0};
};

// The adapter through which L-BFGS reaches the objective: counts evaluations, clamps every
// point into the box and zeroes gradient components pointing out of an active bound. Used by
// one run on one thread (it owns scratch buffers).
class BoundedProblem {
 public:
  BoundedProblem(const ObjectiveFunction& objective, std::span<const Bound> bounds, EvalCounters& counters);

  // The cost at p and its gradient into grad (grad.size() == p.size() == number of bounds),
  // each counted as the objective computes it.
  ValueAndGradient cost_and_gradient(std::span<const double> p, std::span<double> grad);
  // Moves p onto the box in place. Accepted iterates are kept inside: the clamped cost is
  // flat outside, so a search starting out there makes no progress towards the bound.
  void project(std::span<double> p) const;

 private:
  std::span<const double> clamp(std::span<const double> p);

  const ObjectiveFunction& objective_;
  EvalCounters& counters_;
  std::vector<double> lo_, hi_;  // the bounds apart, one pair per parameter
  std::vector<double> clamped_;
  bool boxed_ = false;  // some bound is finite
};

// Steepest-descent restarts a run takes when its cost stops changing before the first-order
// condition holds, and the iterations after each before the cost-change rule is judged again.
inline constexpr int kMaxStallRestarts = 20;
inline constexpr std::uint64_t kStallWindow = 10;

// Suffixes of a status whose convergence was judged by the first-order condition.
inline constexpr const char* kFirstOrderHolds = " (first-order condition holds)";
inline constexpr const char* kFirstOrderFails = " (first-order condition does not hold)";

// Minimiser configuration; a plain copyable record, only read by minimize.
struct LbfgsbOptimizer {
  std::uint64_t max_iter = 1000;        // L-BFGS iteration limit; pass limit of the 1-D search
  double tol = 1e-6;                    // gradient tolerance (>= 0); interval tolerance of the 1-D search
  std::uint64_t m = 0;                  // history length; 0: n/5 raised to 10, capped at 50
  bool smooth_bounds = false;           // optimise in unconstrained coordinates instead of clamping
  std::uint8_t line_search_preset = 0;  // 0, 1 or 2 (any other value acts as 2)

  // Minimises f over the box from x0 (clamped into it first). Errors: length mismatch or
  // invalid bounds (before any evaluation), a negative tol on the L-BFGS paths, a failed
  // first evaluation, and any objective error on the paths that evaluate it directly.
  //
  // scales (empty, or one finite positive value per parameter) precondition the search: it
  // runs in the coordinates x/s (see ScaledObjective), with the gradient-norm rule measured
  // there and the first-order condition in the original coordinates; the result (point, final
  // gradient) is reported in the original coordinates.
  // Fixed parameters keep scale 1.
  //
  // Convergence is the gradient-norm rule, or else the first-order condition: every projected
  // gradient component times max(|x_i|, 1) below tol·max(1, |f|), so that it does not depend on
  // the units of the parameters or of the objective. A run that ends on a failed line search or
  // at max_iter is converged exactly when the condition holds; the cost-change rule stops a run
  // only when it holds (a run crawling along a flat ridge goes on, restarting from steepest
  // descent). The status records the decision.
  tl_core::Result<OptimizationResult> minimize(const ObjectiveFunction& f, std::span<const double> x0,
                                               std::span<const Bound> bounds,
                                               std::span<const double> scales = {}) const;

  // History length actually used for n free parameters.
  std::uint64_t history_length(std::size_t n) const;

 private:
  tl_core::Result<OptimizationResult> minimize_scaled(const ObjectiveFunction& f, std::span<const double> x0,
                                                      std::span<const Bound> bounds,
                                                      std::span<const double> scales) const;
};

}  // namespace tl_inference::optimizer
