/*
 * Collects data-quality findings into one report before survival or uplift results are relied on.
 * Censoring is tallied per segment and then overall; with usable treatment and covariates, a
 * propensity model is fitted and each covariate is compared between the two arms. Findings do not
 * stop the run: each goes through the shared warn lambda into the warnings list. The gate is
 * computed from that list at the very end, so a new check has to add its warnings before that
 * point.
 */
#include "workflows/churn/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "support/sort.hpp"
#include "workflows/churn/segments.hpp"
#include "workflows/churn/uplift.hpp"

namespace tl_inference::churn {

namespace {

// Output is cut at 63 characters by the buffer size, and snprintf still terminates it.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

tl_core::Result<ChurnDiagnosticsReport> churn_diagnostics_report(
    std::span<const double> times, std::span<const std::uint8_t> events, std::span<const std::int64_t> groups,
    std::span<const std::uint8_t> treated, tl_core::RowMajorView covariates,
    const std::vector<std::string>& covariate_names, double trim) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || groups.size() != n) {
    return tl_core::validation_error("all arrays must have the same length");
  }
  ChurnDiagnosticsReport out;
  out.n = n;
  for (std::uint8_t e : events) out.n_events += e != 0 ? 1 : 0;
  // Captures out by reference and appends to it, so warnings appear in the order the checks run.
  auto warn = [&](const char* category, const char* severity, std::string message) {
    out.warnings.push_back({category, severity, std::move(message)});
  };

  const std::vector<std::int64_t> labels = distinct_labels(groups);
  // Maps a label to its index in segs, which gives one pass over the customers instead of one per
  // segment.
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (std::size_t k = 0; k < labels.size(); ++k) slot.emplace(labels[k], k);
  std::vector<SegmentCensoring> segs(labels.size());
  for (std::size_t k = 0; k < labels.size(); ++k) segs[k].group = labels[k];
  for (std::size_t i = 0; i < n; ++i) {
    // The lookup result is used without a check because the labels were built from this same
    // groups array.
    SegmentCensoring& s = segs[slot.find(groups[i])->second];
    ++s.n;
    s.n_events += events[i] != 0 ? 1 : 0;
  }
  for (SegmentCensoring& s : segs) {
    s.n_censored = s.n - s.n_events;
    // Each segment comes from a label present in groups, so s.n is at least 1.
    s.frac_censored = static_cast<double>(s.n_censored) / static_cast<double>(s.n);
    const std::string g = std::to_string(s.group);
    // The two segment checks are independent: 1 event among 10 customers gives 90% censoring and
    // fewer than 5 events, hence two warnings.
    if (s.frac_censored > 0.8) {
      warn("censoring", "warning",
           "Segment " + g + " has " + fixed(s.frac_censored * 100.0, 0) + "% censoring (" +
               std::to_string(s.n_censored) + "/" + std::to_string(s.n) + ")");
    }
    if (s.n_events < 5) {
      warn("sample_size", "warning", "Segment " + g + " has only " + std::to_string(s.n_events) + " events (< 5)");
    }
  }
  out.censoring_by_segment = std::move(segs);

  out.overall_censoring_frac = static_cast<double>(n - out.n_events) / static_cast<double>(n);
  // The only check that raises a critical warning, and therefore the only one that can close the
  // gate.
  if (out.overall_censoring_frac > 0.9) {
    warn("censoring", "critical",
         "Overall censoring is " + fixed(out.overall_censoring_frac * 100.0, 0) +
             "% \u2014 survival estimates may be unreliable");
  }

  // When the shapes do not fit, this part is skipped without a warning, and propensity_overlap and
  // covariate_balance stay empty.
  if (covariates.rows() == n && treated.size() == n && covariates.cols() != 0) {
    const std::size_t p = covariates.cols();
    const std::vector<double> scores = TL_TRY(fit_propensity(treated, covariates));
    PropensityOverlap ov;
    ov.trim = trim;
    for (double e : scores) {
      // Both bounds are inclusive: with trim 0.05, a score of exactly 0.05 is counted as low.
      if (e <= trim) ++ov.n_trimmed_low;
      if (e >= 1.0 - trim) ++ov.n_trimmed_high;
    }
    std::vector<double> s = scores;
    tl_support::sort::sort_doubles(s);
    const std::size_t m = s.size();
    const double levels[5] = {0.05, 0.25, 0.5, 0.75, 0.95};
    ov.quantiles[0] = s[0];
    for (std::size_t k = 0; k < 5; ++k) {
      // Linear interpolation between neighbouring order statistics. With 11 scores the 25% level
      // gives h = 2.5, so the result lies halfway between s[2] and s[3].
      const double h = static_cast<double>(m - 1) * levels[k];
      const auto lo = static_cast<std::size_t>(std::floor(h));
      // Clamped so that a single score does not read past the end.
      const std::size_t hi = std::min(lo + 1, m - 1);
      const double f = h - static_cast<double>(lo);
      // Shifted by one because slot 0 holds the minimum; slot 6 takes the maximum.
      ov.quantiles[k + 1] = (1.0 - f) * s[lo] + f * s[hi];
    }
    ov.quantiles[6] = s[m - 1];
    double sum = 0.0;
    for (double v : s) sum += v;
    ov.mean = sum / static_cast<double>(m);
    const double range = s[m - 1] - s[0];
    // A warning only; the overlap figures are still reported.
    if (range < 0.1) {
      warn("overlap", "warning",
           "Propensity score range is narrow (" + fixed(range, 3) +
               "), may indicate weak confounders or near-deterministic treatment");
    }
    out.propensity_overlap = ov;

    for (std::size_t j = 0; j < p; ++j) {
      CovariateBalance b;
      // Names may be missing or too few; the fallback counts from 1, so the third column becomes
      // covariate_3.
      b.name = j < covariate_names.size() ? covariate_names[j] : "covariate_" + std::to_string(j + 1);
      double s1 = 0.0, q1 = 0.0, s0 = 0.0, q0 = 0.0;
      std::uint64_t n1 = 0, n0 = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double x = covariates.row(i)[j];  // the propensity fit accepted the rows as rectangular
        if (treated[i] == 1) {
          s1 += x;
          q1 += x * x;
          ++n1;
        } else {
          s0 += x;
          q0 += x * x;
          ++n0;
        }
      }
      // Sample variance from running sums, which saves a second pass over the rows. The values 1,
      // 2, 3 give sum 6 and sum of squares 14, so (14 - 36 / 3) / 2 = 1. Fewer than two values
      // give 0, as the divisor would otherwise be zero.
      auto variance = [](double sum_x, double sum_sq, std::uint64_t k) {
        if (k < 2) return 0.0;
        const double kk = static_cast<double>(k);
        return (sum_sq - sum_x * sum_x / kk) / (kk - 1.0);
      };
      b.mean_treated = n1 > 0 ? s1 / static_cast<double>(n1) : 0.0;
      b.mean_control = n0 > 0 ? s0 / static_cast<double>(n0) : 0.0;
      const double pooled = std::sqrt((variance(s1, q1, n1) + variance(s0, q0, n0)) * 0.5);
      // Difference of means in units of the pooled standard deviation. Means 5 and 4 with
      // variances 5 and 3 give sqrt(4) = 2 and an SMD of 0.5, which is flagged below. With
      // practically no spread the SMD is set to 0 instead of dividing.
      b.smd_raw = pooled > 1e-15 ? (b.mean_treated - b.mean_control) / pooled : 0.0;
      // The absolute value is tested, so imbalance in either direction is flagged, while the
      // message keeps the sign.
      if (std::fabs(b.smd_raw) > 0.25) {
        warn("balance", "warning", b.name + ": SMD = " + fixed(b.smd_raw, 3) + " (> 0.25 threshold)");
      }
      out.covariate_balance.push_back(std::move(b));
    }
  }
  out.trust_gate_passed = std::none_of(out.warnings.begin(), out.warnings.end(),
                                       [](const DiagnosticWarning& w) { return w.severity == "critical"; });
  return out;
}

}  // namespace tl_inference::churn
