#include "inference/survival/kaplan_meier.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "support/pool.hpp"

namespace tl_inference::survival {

namespace {

// Curves with this many steps or more form their intervals on the pool, this many per task.
constexpr std::size_t kParallelIntervalSteps = 16384;

}  // namespace

KaplanMeierEstimate kaplan_meier_sorted(std::span<const KeyedRow> rows, double conf_level) {
  const std::size_t n = rows.size();
  KaplanMeierEstimate est;
  est.conf_level = conf_level;
  est.n = n;
  for (const KeyedRow& r : rows) est.n_events += r.payload & 1u;
  est.steps.reserve(est.n_events);
  const double z = acklam_normal_quantile((1.0 - conf_level) * -0.5 + 1.0);

  std::uint64_t at_risk = n;
  double s = 1.0;
  double greenwood = 0.0;
  for (std::size_t k = 0; k < n;) {
    const std::uint64_t key = rows[k].key;
    std::uint64_t d = 0;
    std::uint64_t c = 0;
    for (; k < n && rows[k].key == key; ++k) {
      if ((rows[k].payload & 1u) != 0)
        ++d;
      else
        ++c;
    }
    if (d == 0) {
      at_risk -= c;
      continue;
    }
    const double t = std::bit_cast<double>(key);
    const double big_n = static_cast<double>(at_risk);
    const double dd = static_cast<double>(d);
    if (big_n > dd) greenwood += dd / ((big_n - dd) * big_n);
    s *= 1.0 - dd / big_n;
    // Greenwood's running sum waits in ci_lower until the intervals are formed below.
    est.steps.push_back({t, at_risk, d, c, s, s * s * greenwood, greenwood, 0.0});
    at_risk -= d + c;
  }
  // Each step's interval depends on that step alone: long curves form them on the pool.
  const auto interval = [z](KaplanMeierStep& step) {
    const double s = step.survival;
    const double greenwood = step.ci_lower;
    if (s > 0.0 && s < 1.0) {
      const double l = std::log(s);
      const double q = std::log(-l);
      const double h = z * (std::sqrt(greenwood) / std::max(std::fabs(l), 1e-300));
      step.ci_lower = std::min(std::exp(-std::exp(q + h)), 1.0);
      step.ci_upper = std::min(std::exp(-std::exp(q - h)), 1.0);
    } else {
      const double both = s > 0.0 ? 1.0 : 0.0;
      step.ci_lower = both;
      step.ci_upper = both;
    }
  };
  const std::size_t n_steps = est.steps.size();
  if (n_steps < kParallelIntervalSteps) {
    for (KaplanMeierStep& step : est.steps) interval(step);
  } else {
    const std::size_t chunks = (n_steps + kParallelIntervalSteps - 1) / kParallelIntervalSteps;
    tl_support::pool::parallel_for_index(chunks, [&](std::size_t c) {
      const std::size_t end = std::min(n_steps, (c + 1) * kParallelIntervalSteps);
      for (std::size_t i = c * kParallelIntervalSteps; i < end; ++i) interval(est.steps[i]);
    });
  }
  for (const KaplanMeierStep& step : est.steps) {
    if (step.survival <= 0.5) {
      est.median = step.time;
      break;
    }
  }
  return est;
}

Status check_conf_level(double conf_level) {
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  return {};
}

Result<KaplanMeierEstimate> kaplan_meier(std::span<const double> times, std::span<const std::uint8_t> events,
                                         double conf_level) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  TL_TRY_VOID(check_conf_level(conf_level));
  const std::size_t n = times.size();
  // Only the counts of each distinct time matter, so the order within a run of equal times
  // (events first, then censored rows) needs no second key.
  std::vector<KeyedRow> rows(n), scratch;
  for (std::size_t i = 0; i < n; ++i) rows[i] = {nonnegative_time_key(times[i]), events[i] != 0 ? 1u : 0u};
  radix_sort(rows, scratch);
  return kaplan_meier_sorted(rows, conf_level);
}

}  // namespace tl_inference::survival
