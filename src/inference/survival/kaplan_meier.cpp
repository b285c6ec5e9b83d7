#include "inference/survival/kaplan_meier.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tl_inference::survival {

double acklam_normal_quantile(double p) noexcept {
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549671010245138e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double p_low = 0.02425;
  constexpr double p_high = 1.0 - p_low;
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (std::isnan(p)) return p;
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  if (p < p_low) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= p_high) {
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

Result<KaplanMeierEstimate> kaplan_meier(std::span<const double> times, std::span<const std::uint8_t> events,
                                         double conf_level) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  const std::size_t n = times.size();
  KaplanMeierEstimate est;
  est.conf_level = conf_level;
  est.n = n;
  for (std::uint8_t e : events) est.n_events += e != 0 ? 1 : 0;

  // Only the counts of each distinct time matter, so the order within a run of equal times
  // (events first, then censored rows) needs no second key.
  std::vector<KeyedRow> rows(n), scratch;
  for (std::size_t i = 0; i < n; ++i) rows[i] = {nonnegative_time_key(times[i]), events[i] != 0 ? 1u : 0u};
  radix_sort(rows, scratch);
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
      if (rows[k].payload != 0)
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
    KaplanMeierStep step{t, at_risk, d, c, s, s * s * greenwood, 0.0, 0.0};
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
    est.steps.push_back(step);
    at_risk -= d + c;
  }
  for (const KaplanMeierStep& step : est.steps) {
    if (step.survival <= 0.5) {
      est.median = step.time;
      break;
    }
  }
  return est;
}

}  // namespace tl_inference::survival
