#include "inference/hierarchical/lmm_fit.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tl_inference::lmm {

namespace {

// A component counts as collapsed below a hundredth of its moment-sized value.
const double kCollapsed = std::log(1e-2);
// Where the component is tried again: the moment value and two steps below it.
constexpr double kTryFactors[] = {1.0, 0.3, 0.1};
// Each restart leaves one collapsed component for good or lowers the criterion, so the
// number of components bounds the useful rounds.
constexpr int kMaxRounds = 2;

struct Point {
  std::span<const double> x;
  double nll;
};

Point point_of(const tl_core::FitResult& r) { return {r.parameters, r.nll}; }
Point point_of(const optimizer::OptimizationResult& r) { return {r.x, r.fval}; }

// The restarted run reports the whole work from the caller's start.
void carry_totals(tl_core::FitResult& to, const tl_core::FitResult& from) {
  to.n_iter += from.n_iter;
  to.n_fev += from.n_fev;
  to.n_gev += from.n_gev;
  to.initial_nll = from.initial_nll;
}
void carry_totals(optimizer::OptimizationResult& to, const optimizer::OptimizationResult& from) {
  to.n_iter += from.n_iter;
  to.n_fev += from.n_fev;
  to.n_gev += from.n_gev;
  to.initial_cost = from.initial_cost;
}

template <class R, class Run>
Result<R> fit_checked(const LmmMarginalModel& model, std::optional<std::span<const double>> init, Run&& run) {
  const std::vector<double> moment = model.parameter_init();
  R best = TL_TRY(run(init ? *init : std::span<const double>(moment)));
  for (int round = 0; round < kMaxRounds; ++round) {
    const Point at = point_of(best);
    if (!std::isfinite(at.nll)) break;
    const std::optional<std::vector<double>> start = boundary_restart(model, at.x, at.nll, moment);
    if (!start) break;
    auto again = run(std::span<const double>(*start));
    if (!again || !(point_of(*again).nll < at.nll)) break;
    carry_totals(*again, best);
    best = std::move(*again);
  }
  return best;
}

}  // namespace

std::optional<std::vector<double>> boundary_restart(const LmmMarginalModel& model, std::span<const double> x,
                                                    double nll, std::span<const double> moment) {
  const std::size_t k = model.n_coef();
  if (x.size() != model.dim() || moment.size() != model.dim()) return std::nullopt;
  // Lower by more than rounding: a component that truly belongs at zero gains nothing.
  double best = nll - 1e-10 * std::max(1.0, std::fabs(nll));
  std::optional<std::vector<double>> start;
  // The variance components of the random effects (log τα, then log τu).
  for (std::size_t i = k + 1; i < model.dim(); ++i) {
    if (!(x[i] < moment[i] + kCollapsed)) continue;
    std::vector<double> y(x.begin(), x.end());
    for (double factor : kTryFactors) {
      y[i] = moment[i] + std::log(factor);
      const Result<double> v = model.nll(y);
      if (v && *v < best) {
        best = *v;
        start = y;
      }
    }
  }
  return start;
}

Result<tl_core::FitResult> fit(const LmmMarginalModel& model, const mle::MaximumLikelihoodEstimator& mle,
                               std::optional<std::span<const double>> init) {
  return fit_checked<tl_core::FitResult>(model, init,
                                         [&](std::span<const double> start) { return mle.fit_from(model, start); });
}

Result<optimizer::OptimizationResult> fit_minimum(const LmmMarginalModel& model,
                                                  const mle::MaximumLikelihoodEstimator& mle,
                                                  std::optional<std::span<const double>> init) {
  return fit_checked<optimizer::OptimizationResult>(
      model, init, [&](std::span<const double> start) { return mle.fit_minimum_from(model, start); });
}

}  // namespace tl_inference::lmm
