/*
 * Builds a visual predictive check: observations are sorted into equal-width time bins, and each
 * bin's observed quantiles are set beside the spread of the same quantiles over simulated
 * replicates. A replicate draws random effects for each subject and then a residual for each
 * observation, from one generator in a fixed order. Replicates may run on the pool with numbers
 * drawn beforehand, or one after another straight from the generator; both routes share the same
 * replicate code. Bin assignments and subject slots are computed once and only read by the
 * replicates.
 */
#include "workflows/pharmacometrics/vpc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <tbb/task_arena.h>

#include "support/cancel.hpp"
#include "support/drawn_in_order.hpp"
#include "support/pool.hpp"
#include "support/rng.hpp"

namespace tl_inference::vpc {

namespace {

// Floor-free unsigned conversion with saturation: negative and NaN give 0.
std::size_t saturate(double x) {
  if (!(x > 0.0)) return 0;
  // The literal rounds to 2^64, the first double a 64-bit size_t cannot hold; converting it would
  // be undefined.
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

}  // namespace

double percentile_sorted(std::span<const double> sorted, double p) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  if (n == 1) return sorted[0];
  // Interpolates linearly at position p (n - 1). For 1, 2, 4, 8 and p = 0.5, h is 1.5, so the
  // result lies halfway between 2 and 4, at 3.
  const double h = p * static_cast<double>(n - 1);
  const std::size_t hi = saturate(std::ceil(h));
  // Reached when p is above 1, which yields the largest value; a negative p saturates both indices
  // to 0 and yields the smallest.
  if (hi >= n) return sorted[n - 1];
  const std::size_t lo = saturate(std::floor(h));
  const double g = h - static_cast<double>(lo);
  return (1.0 - g) * sorted[lo] + g * sorted[hi];
}

double percentile(std::span<const double> values, double p) {
  if (values.size() <= 1) return values.empty() ? 0.0 : values[0];
  // Sorts a copy, so the caller's values keep their order.
  std::vector<double> v(values.begin(), values.end());
  std::stable_sort(v.begin(), v.end());
  return percentile_sorted(v, p);
}

tl_core::Result<VpcResult> vpc_pk(PkModelKind kind, std::span<const double> times, std::span<const double> y,
                                  std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                  std::span<const double> doses, double f, std::span<const double> theta,
                                  const foce::OmegaMatrix& omega, const pk::ErrorModel& em, const VpcConfig& config) {
  TL_TRY_VOID(check_theta(kind, theta));
  const std::size_t d = theta.size();
  if (omega.n() != d) {
    return tl_core::validation_error("omega must be " + std::to_string(d) + "×" + std::to_string(d));
  }
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx mismatch");
  }
  if (doses.size() != n_subjects) {
    return tl_core::validation_error("doses length " + std::to_string(doses.size()) + " != n_subjects " +
                                     std::to_string(n_subjects));
  }
  const std::vector<double>& q = config.quantiles;
  if (q.empty()) return tl_core::validation_error("quantiles must not be empty");
  TL_TRY_VOID(check_subject_range(subject_idx, n_subjects));
  TL_TRY_VOID(check_finite_observations(times, y));
  TL_TRY_VOID(check_subject_count(n_subjects));
  const std::size_t n_obs = times.size();
  const std::size_t n_bins = config.n_bins;
  if (n_bins == 0 && n_obs > 0) return tl_core::validation_error("n_bins must be >= 1");
  const std::size_t nq = q.size();
  // The per-bin, per-level lists of replicate values are the working set.
  std::size_t working = 0;
  // n_sim is compared with the maximum first because n_sim + 1 would wrap to 0. The added 1 also
  // keeps bins x quantiles bounded when n_sim is 0. Ten bins, 3 quantiles and 1000 replicates
  // count as 30030.
  if (__builtin_mul_overflow(n_bins, nq, &working) || config.n_sim == std::numeric_limits<std::size_t>::max() ||
      __builtin_mul_overflow(working, config.n_sim + 1, &working) || working > kMaxVpcValues) {
    return tl_core::validation_error("n_bins × quantiles × n_sim exceeds " + std::to_string(kMaxVpcValues) + " values");
  }

  // 2-4. Range, edges, midpoints and the bin of every observation.
  double t_min = std::numeric_limits<double>::infinity(), t_max = -t_min;
  for (const double t : times) {
    if (std::isnan(t)) continue;
    t_min = std::min(t_min, t);
    t_max = std::max(t_max, t);
  }
  const double w = (t_max - t_min) / static_cast<double>(n_bins);
  std::vector<std::size_t> bin_of(n_obs);
  // The latest time falls on the outer edge and is clamped into the last bin: for times 0 to 10 in
  // 5 bins, w is 2 and time 10 moves from bin 5 to 4. When all times are equal, 0 / 0 is NaN,
  // which saturate sends to bin 0.
  for (std::size_t i = 0; i < n_obs; ++i)
    bin_of[i] = std::min(saturate(std::floor((times[i] - t_min) / w)), n_bins - 1);

  VpcResult out;
  out.quantiles = q;
  out.n_sim = config.n_sim;
  out.bins.resize(n_bins);
  // 5. Observed side.
  std::vector<std::vector<double>> per_bin(n_bins);
  for (std::size_t i = 0; i < n_obs; ++i) per_bin[bin_of[i]].push_back(y[i]);
  for (std::size_t b = 0; b < n_bins; ++b) {
    VpcBin& bin = out.bins[b];
    const double lo_edge = t_min + static_cast<double>(b) * w;
    const double hi_edge = t_min + static_cast<double>(b + 1) * w;
    // The bin's time is the midpoint of its edges, not the mean of its observation times.
    bin.time = (lo_edge + hi_edge) * 0.5;
    bin.n_obs = per_bin[b].size();
    std::vector<double> sorted = per_bin[b];
    std::stable_sort(sorted.begin(), sorted.end());
    // A bin without observations has no quantiles, observed or simulated.
    if (sorted.empty()) {
      bin.obs_quantiles.assign(nq, kMissing);
      continue;
    }
    bin.obs_quantiles.resize(nq);
    for (std::size_t j = 0; j < nq; ++j) bin.obs_quantiles[j] = percentile_sorted(sorted, q[j]);
  }

  // Subjects with observations get a slot for their replicate's prepared prediction; the
  // others still draw their random effects, which keeps the stream of the design.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> slot(n_subjects, kNone);
  std::vector<std::size_t> slot_subject;
  for (std::size_t i = 0; i < n_obs; ++i) {
    const std::size_t s = subject_idx[i];
    if (slot[s] == kNone) {
      slot[s] = slot_subject.size();
      slot_subject.push_back(s);
    }
  }
  const foce::Matrix& chol = omega.chol();

  // 6-7. Replicates: sims[b][j][r] holds replicate r's quantile. A replicate takes, in stream
  // order, d effects per subject of the design, then one residual per observation; `next`
  // yields them. Each worker keeps its own predictions and bins.
  std::vector<std::vector<std::vector<double>>> sims(n_bins, std::vector<std::vector<double>>(nq));
  // Sized beforehand so that concurrent replicates each write only their own element r and need no
  // lock.
  for (auto& bin : sims) {
    for (auto& v : bin) v.resize(config.n_sim);
  }
  struct Scratch {
    std::vector<PreparedConc> prepared;
    std::vector<std::vector<double>> per_bin;
  };
  std::vector<Scratch> scratch(tl_support::pool::num_threads() + 1);
  const auto replicate = [&](std::size_t r, Scratch& sc, auto&& next) {
    // Built on first use by the worker. The placeholder predictions are replaced before they are
    // read, since each slot belongs to a subject visited in the loop below.
    if (sc.prepared.empty()) {
      sc.prepared.assign(slot_subject.size(), PreparedConc(kind, theta, std::array<double, kMaxTheta>{}, 1.0, f));
      sc.per_bin.resize(n_bins);
    }
    std::array<double, kMaxTheta> z{}, eta{};
    for (std::size_t s = 0; s < n_subjects; ++s) {
      for (std::size_t k = 0; k < d; ++k) z[k] = next();
      // This test must come after the draws; skipping them would shift every later number of the
      // replicate.
      if (slot[s] == kNone) continue;
      for (std::size_t i = 0; i < d; ++i) {
        double acc = 0.0;
        // Correlates the effects as eta = L z, reading only the lower triangle.
        for (std::size_t j = 0; j <= i; ++j) acc += chol[i][j] * z[j];
        eta[i] = acc;
      }
      sc.prepared[slot[s]] = PreparedConc(kind, theta, eta, doses[s], f);
    }
    // Clearing keeps the capacity, so later replicates on this worker can reuse the memory.
    for (auto& v : sc.per_bin) v.clear();
    for (std::size_t i = 0; i < n_obs; ++i) {
      const double c = sc.prepared[slot[subject_idx[i]]](times[i]);
      const double sd = residual_sd(em, c);
      // One residual is taken per observation, in observation order and whatever its bin, to match
      // the count in per_replicate.
      const double ys = c + sd * next();
      sc.per_bin[bin_of[i]].push_back(ys > 0.0 ? ys : 0.0);
    }
    for (std::size_t b = 0; b < n_bins; ++b) {
      std::vector<double>& v = sc.per_bin[b];
      std::sort(v.begin(), v.end());
      // An empty bin stores 0 here, which the interval step below ignores in favour of kMissing.
      for (std::size_t j = 0; j < nq; ++j) sims[b][j][r] = percentile_sorted(v, q[j]);
    }
  };
  tl_support::ChaCha12Rng rng(config.seed);
  // n_subjects and n_obs are bounded by the checks above, so the sum cannot wrap.
  const std::size_t per_replicate = n_subjects * d + n_obs;
  const bool pooled = tl_support::for_each_drawn_in_order(
      config.n_sim, per_replicate,
      [&](double* z) {
        // The only place the pooled route touches the generator; the work on a replicate sees just
        // its buffer.
        for (std::size_t k = 0; k < per_replicate; ++k) z[k] = rng.standard_normal();
      },
      [&](std::size_t r, const double* z) {
        const int slot_index = tbb::this_task_arena::current_thread_index();
        Scratch local;
        // A thread without a usable index gets a scratch of its own, built anew for that
        // replicate, so no two threads share one.
        Scratch& sc = slot_index >= 0 && static_cast<std::size_t>(slot_index) < scratch.size()
                          ? scratch[static_cast<std::size_t>(slot_index)]
                          : local;
        // Hands out the buffer in the order it was filled: effects first, then residuals.
        replicate(r, sc, [&z] { return *z++; });
      });
  if (!pooled) {
    // Runs on the calling thread alone, so a single scratch is enough and no numbers need
    // buffering.
    for (std::size_t r = 0; r < config.n_sim && !tl_support::cancel::requested(); ++r)
      replicate(r, scratch[0], [&rng] { return rng.standard_normal(); });
  }
  // After a cancellation some replicates may still hold their initial zeros, so no intervals are
  // formed from them.
  if (tl_support::cancel::requested()) return tl_core::cancelled_error();

  // 8-9. Prediction intervals over the replicates.
  const double lo = (1.0 - config.pi_level) * 0.5;
  const double hi = 1.0 - lo;
  for (std::size_t b = 0; b < n_bins; ++b) {
    VpcBin& bin = out.bins[b];
    if (bin.n_obs == 0) {
      bin.sim_pi_lower.assign(nq, kMissing);
      bin.sim_pi_median.assign(nq, kMissing);
      bin.sim_pi_upper.assign(nq, kMissing);
      continue;
    }
    bin.sim_pi_lower.resize(nq);
    bin.sim_pi_median.resize(nq);
    bin.sim_pi_upper.resize(nq);
    for (std::size_t j = 0; j < nq; ++j) {
      std::vector<double>& v = sims[b][j];
      // Sorting in place loses the replicate order, which nothing needs any more. With n_sim 0 the
      // list is empty and all three values are 0.
      std::sort(v.begin(), v.end());
      bin.sim_pi_lower[j] = percentile_sorted(v, lo);
      bin.sim_pi_median[j] = percentile_sorted(v, 0.5);
      bin.sim_pi_upper[j] = percentile_sorted(v, hi);
    }
  }
  return out;
}

}  // namespace tl_inference::vpc
