/*
 * Puts confidence intervals around hazard ratios by refitting the risk model on resampled rows.
 * All fits run in one parallel loop whose task number decides the kind of fit, and the results
 * come back in task order, to be split again by position. The part after the loop is serial: for
 * each coefficient it gathers the usable ratios, computes a percentile interval and, if BCa was
 * asked for, tries to replace it. A failed refit only shrinks the sample, whereas a failed base
 * fit, a cancellation or too few usable samples ends the call with an error.
 */
#include "workflows/churn/bootstrap_hr.hpp"

#include <chrono>
#include <cmath>
#include <new>
#include <optional>
#include <set>
#include <span>

#include <tbb/task_arena.h>

#include "inference/estimators/bootstrap_ci.hpp"
#include "support/cancel.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"
#include "workflows/churn/risk_model.hpp"

namespace tl_inference::churn {

// Anything other than Bca reads as "percentile".
std::string_view to_string(BootstrapCiMethod m) noexcept { return m == BootstrapCiMethod::Bca ? "bca" : "percentile"; }

namespace {

using HazardRatios = std::optional<std::vector<double>>;

// Fits the model on the listed rows, where a row may appear more than once. An error becomes an
// empty optional and its message is dropped, since a resample that cannot be fitted is counted,
// not reported.
HazardRatios refit(std::span<const double> times, std::span<const std::uint8_t> events,
                   tl_core::RowMajorView covariates, std::span<const std::size_t> rows,
                   const std::vector<std::string>& names, double conf_level) {
  auto fit = churn_risk_model_rows(times, events, covariates, rows, names, conf_level);
  if (!fit) return std::nullopt;
  return std::move(fit->hazard_ratios);
}

// Returns 0 rather than a negative time when b precedes a. Whole seconds and the remainder are
// converted apart: 2,500,000,000 ns gives 2 + 0.5 = 2.5.
double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  if (b < a) return 0.0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace

// The same n, k and seed give the same rows. When k reaches n, every index is returned and the
// seed plays no part.
std::vector<std::uint64_t> select_jackknife_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed) {
  std::vector<std::uint64_t> out;
  if (k >= n) {
    out.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  // The constant makes this seed differ from the plain `seed` that replicate 0 uses.
  tl_support::ChaCha12Rng rng(seed ^ 0xa5a55a5ad3c1beefULL);
  // Repeated draws are dropped by the set, which also yields ascending order. The loop can end
  // because k < n here, but it slows as k nears n: with n = 201 and k = 200 the last index has 2
  // free values in 201, about 100 draws on average.
  std::set<std::uint64_t> chosen;
  while (chosen.size() < k) chosen.insert(tl_support::uniform_below(rng, n));
  out.assign(chosen.begin(), chosen.end());
  return out;
}

tl_core::Result<BootstrapHrResult> bootstrap_hazard_ratios_with_method(
    std::span<const double> times, std::span<const std::uint8_t> events, tl_core::RowMajorView covariates,
    const std::vector<std::string>& names, double conf_level, std::uint64_t n_bootstrap, std::uint64_t seed,
    BootstrapCiMethod ci_method, std::uint64_t n_jackknife) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (!(conf_level > 0.0 && conf_level < 1.0)) {
    return tl_core::validation_error("conf_level must be in (0,1), got " + tl_support::fmt_float(conf_level));
  }
  if (n_bootstrap < 2) {
    return tl_core::validation_error("n_bootstrap must be >= 2 for CI estimation, got " + std::to_string(n_bootstrap));
  }
  if (covariates.rows() == 0 || covariates.cols() == 0) {
    return tl_core::validation_error("covariates must have at least 1 column");
  }
  const std::size_t p = covariates.cols();

  BootstrapHrResult out;
  // The refits below read every array's n rows; arrays of other lengths get the base fit's
  // refusal. So does a request for more replicates than can be held, before it fails.
  const bool too_many = n_bootstrap > std::vector<HazardRatios>().max_size() - n - 1;
  // The bound reserves one place for the base fit and up to n for the jackknife, so the task count
  // formed below stays within what a vector can hold and its sum cannot wrap.
  if (too_many || events.size() != n || covariates.rows() != n) {
    // Returns the fit's own error if it refuses the input; the lines below are reached only when
    // it accepts.
    TL_TRY(churn_risk_model(times, events, covariates, names, conf_level));
    if (too_many) throw std::bad_alloc();
    return tl_core::validation_error("times, events and covariates must have the same length");
  }
  std::vector<std::uint64_t> left_out;
  if (ci_method == BootstrapCiMethod::Bca) {
    // Never more refits than rows: with the default of 200 and n = 50, k is 50 and each row is
    // left out once.
    const std::uint64_t k = std::min<std::uint64_t>(n_jackknife == 0 ? 200 : n_jackknife, n);
    out.n_jackknife_requested = k;
    left_out = select_jackknife_indices(n, k, seed);
    out.n_jackknife_attempted = left_out.size();
  }

  // The base fit, the replicates and the leave-one-out refits are independent fits, run as one
  // loop on the pool: tasks [0, B) are the replicates, task B the base fit, the rest the
  // jackknife, each its own task (a refit takes a millisecond). A resample is the list of the
  // rows it draws, which the refit reads in place; one list per worker slot, reused by the
  // slot's next replicates (a task runs to its end on one thread) and released with the call.
  std::optional<tl_core::Result<ChurnRiskModel>> base;
  std::vector<std::vector<std::size_t>> scratch(tl_support::pool::num_threads() + 1);
  const auto started = std::chrono::steady_clock::now();
  std::vector<HazardRatios> fits =
      tl_support::pool::parallel_map_each(n_bootstrap + 1 + left_out.size(), [&](std::size_t b) -> HazardRatios {
        // Exactly one task writes `base`, and it is read only after the loop, so no lock is
        // needed. The empty value returned here fills position n_bootstrap of `fits`, which both
        // spans below step over.
        if (b == n_bootstrap) {
          base.emplace(churn_risk_model(times, events, covariates, names, conf_level));
          return std::nullopt;
        }
        // A cancelled task looks just like a failed fit, which is why cancellation is tested again
        // after the loop, before convergence is counted.
        if (tl_support::cancel::requested()) return std::nullopt;
        std::vector<std::size_t> local;
        const int slot = tbb::this_task_arena::current_thread_index();
        // A thread whose index falls outside the table uses its own local list instead of sharing
        // a slot.
        std::vector<std::size_t>& rows = slot >= 0 && static_cast<std::size_t>(slot) < scratch.size()
                                             ? scratch[static_cast<std::size_t>(slot)]
                                             : local;
        if (b > n_bootstrap) {
          // With n_bootstrap = 1000, task 1001 takes left_out[0] and task 1002 takes left_out[1].
          const std::uint64_t skip = left_out[b - n_bootstrap - 1];
          rows.clear();
          for (std::size_t i = 0; i < n; ++i)
            if (i != skip) rows.push_back(i);
          return refit(times, events, covariates, rows, names, conf_level);
        }
        // The seed depends on the task number alone, not on the thread. The sum is unsigned, so a
        // large seed wraps round in a defined way.
        tl_support::ChaCha12Rng rng(seed + static_cast<std::uint64_t>(b));
        rows.resize(n);
        // Every entry is overwritten, so what an earlier task left in the list has no effect.
        for (std::size_t k = 0; k < n; ++k) rows[k] = static_cast<std::size_t>(tl_support::uniform_below(rng, n));
        return refit(times, events, covariates, rows, names, conf_level);
      });
  out.elapsed_s = seconds_between(started, std::chrono::steady_clock::now());
  // Must come before the counts below, or a cancelled run would be reported as one that failed to
  // converge.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();
  if (!*base) return std::unexpected(std::move(*base).error());
  out.hr_point = (*base)->hazard_ratios;
  const std::span<const HazardRatios> replicates(fits.data(), n_bootstrap);
  const std::span<const HazardRatios> jackknife(fits.data() + n_bootstrap + 1, left_out.size());
  // Counts replicates only; jackknife refits and the base fit are not included.
  for (const HazardRatios& r : replicates) out.n_converged += r ? 1 : 0;
  if (out.n_converged < 2) return tl_core::computation_error("Fewer than 2 bootstrap resamples converged");

  // The nominal tail on each side: a level of 0.95 gives 0.025, hence 0.025 and 0.975 in the
  // diagnostics.
  const double alpha = (1.0 - conf_level) / 2.0;
  for (std::size_t j = 0; j < p; ++j) {
    std::vector<double> samples;
    samples.reserve(replicates.size());
    for (const HazardRatios& r : replicates) {
      // Samples are filtered for each coefficient separately, so one replicate can serve one
      // coefficient and be skipped for another. The count in the diagnostics can thus be below
      // n_converged.
      if (!r || j >= r->size()) continue;
      const double v = (*r)[j];
      if (std::isfinite(v) && v > 0.0) samples.push_back(v);
    }
    if (samples.size() < 2) {
      return tl_core::computation_error("Fewer than 2 finite positive bootstrap HR samples for coefficient index " +
                                        std::to_string(j));
    }
    // Computed even when BCa is requested, because it is the interval kept if BCa cannot be
    // formed. effective_method starts as Percentile for the same reason and changes only once BCa
    // succeeds.
    const auto [lo, hi] = TL_TRY(bootstrap_ci::percentile_interval(samples, conf_level));
    BootstrapHrCoefficientDiagnostics d;
    d.requested_method = ci_method;
    d.effective_method = BootstrapCiMethod::Percentile;
    d.alpha_low = alpha;
    d.alpha_high = 1.0 - alpha;
    d.n_bootstrap = samples.size();
    double lower = lo;
    double upper = hi;
    if (ci_method == BootstrapCiMethod::Bca) {
      // BCa works on logarithms here, so the point estimate must be finite and positive like the
      // samples.
      const double theta = out.hr_point[j];
      if (!(std::isfinite(theta) && theta > 0.0)) {
        d.fallback_reason = "point hazard ratio is non-finite or non-positive";
      } else {
        std::vector<double> log_samples(samples.size());
        for (std::size_t s = 0; s < samples.size(); ++s) log_samples[s] = std::log(samples[s]);
        std::vector<double> log_jack;
        for (const HazardRatios& r : jackknife) {
          if (!r || j >= r->size()) continue;
          const double v = (*r)[j];
          if (std::isfinite(v) && v > 0.0) log_jack.push_back(std::log(v));
        }
        // Recorded before the minimum is tested, so the count is also available when the fallback
        // is taken.
        d.n_jackknife = log_jack.size();
        if (log_jack.size() <= 2) {
          d.fallback_reason =
              "insufficient jackknife convergence for BCa (need >=3, got " + std::to_string(log_jack.size()) + ")";
        } else {
          // Samples, point estimate and jackknife values must all be on the log scale together.
          // The bounds are turned back by exp: a log bound of 0 becomes a hazard ratio of 1.
          auto bca = bootstrap_ci::bca_interval(log_samples, std::log(theta), log_jack, conf_level);
          if (bca) {
            lower = std::exp(bca->lower);
            upper = std::exp(bca->upper);
            d.z0 = bca->z0;
            d.acceleration = bca->acceleration;
            d.alpha_low_adj = bca->alpha_low_adj;
            d.alpha_high_adj = bca->alpha_high_adj;
            d.effective_method = BootstrapCiMethod::Bca;
          } else {
            // The percentile bounds stay in place and the reason is kept, so a BCa failure in one
            // coefficient does not end the call.
            d.fallback_reason = bca.error().display();
          }
        }
      }
    }
    // One entry is appended to each list per coefficient, so the lists stay parallel. min and max
    // put the smaller bound first whichever way round they arrive.
    out.hr_ci_lower.push_back(std::min(lower, upper));
    out.hr_ci_upper.push_back(std::max(lower, upper));
    out.ci_method_effective.push_back(d.effective_method);
    out.ci_diagnostics.push_back(std::move(d));
  }
  out.names = names;
  out.n_bootstrap = n_bootstrap;
  out.ci_method_requested = ci_method;
  return out;
}

}  // namespace tl_inference::churn
