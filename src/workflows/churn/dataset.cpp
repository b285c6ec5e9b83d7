/*
 * Turns caller-supplied arrays into one ChurnDataset, dropping unusable rows and collecting
 * warnings. Array shapes are checked first and a mismatch refuses the whole call, whereas a bad
 * value inside a row costs only that row. Each surviving row is appended to every vector in the
 * same pass, which keeps index i pointing at the same customer throughout. Totals are judged last,
 * on the kept rows only.
 */
#include "workflows/churn/dataset.hpp"

#include <cmath>
#include <cstdio>

#include "support/numeric.hpp"

namespace tl_inference::churn {

namespace {

// Serves two cases: no rows passed in, and no rows left after dropping.
std::unexpected<tl_core::Error> empty_input() { return tl_core::validation_error("no rows in input data"); }
std::unexpected<tl_core::Error> mapping_config(const std::string& message) {
  return tl_core::validation_error("mapping config error: " + message);
}
std::unexpected<tl_core::Error> no_events() {
  return tl_core::validation_error("all events are censored \u2014 no churn events found");
}

std::string length_message(const char* what, std::size_t got, std::size_t n) {
  return std::string(what) + " length (" + std::to_string(got) + ") != times length (" + std::to_string(n) + ")";
}

}  // namespace

tl_core::Result<ChurnIngestResult> ingest_churn_arrays(std::span<const double> times,
                                                       std::span<const std::uint8_t> events,
                                                       std::optional<std::span<const std::int64_t>> groups,
                                                       std::optional<std::span<const std::uint8_t>> treated,
                                                       tl_core::RowMajorView covariates,
                                                       const std::vector<std::string>& covariate_names,
                                                       std::optional<double> observation_end) {
  const std::size_t n = times.size();
  if (n == 0) return empty_input();
  if (events.size() != n) return mapping_config(length_message("events", events.size(), n));
  if (groups && groups->size() != n) {
    return mapping_config(length_message("groups", groups->size(), n));
  }
  if (treated && treated->size() != n) {
    return mapping_config(length_message("treated", treated->size(), n));
  }
  // Zero covariate rows means the caller has none, which is allowed; any other count has to match
  // the times.
  const bool has_cov = covariates.rows() != 0;
  if (has_cov && covariates.rows() != n) {
    return mapping_config(length_message("covariates", covariates.rows(), n));
  }
  // The first row's width (an array of no rows gives none).
  const std::size_t width = has_cov ? covariates.cols() : 0;
  // An empty name list is accepted with any width. Without covariates the width is 0, so any names
  // given are refused.
  if (!covariate_names.empty() && covariate_names.size() != width) {
    return mapping_config("covariate_names length (" + std::to_string(covariate_names.size()) +
                          ") != covariate width (" + std::to_string(width) + ")");
  }
  // A NaN end would cap nothing and quietly keep every time past it.
  if (observation_end && !std::isfinite(*observation_end)) {
    return mapping_config("observation_end must be finite");
  }

  ChurnIngestResult out;
  ChurnDataset& ds = out.dataset;
  // Reserved for the full input; dropped rows merely leave spare capacity.
  ds.records.reserve(n);
  ds.times.reserve(n);
  ds.events.reserve(n);
  ds.groups.reserve(n);
  ds.treated.reserve(n);
  ds.covariates.cols = width;
  if (has_cov) ds.covariates.values.reserve(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    double t = times[i];
    // Runs before the cut at observation_end, so an infinite time is dropped rather than turned
    // into a censored row.
    if (!std::isfinite(t) || t <= 0.0) {
      ++out.n_dropped;
      continue;
    }
    bool event = events[i] != 0;
    // With an end of 12, a churn at 15 becomes a censored row at 12, because the event was not yet
    // visible then. A churn at exactly 12 stays an event.
    if (observation_end && t > *observation_end) {
      t = *observation_end;
      event = false;
    }
    // The row length is tested first, and the short circuit keeps the finiteness check from
    // reading width values out of a shorter row. This check and the next one come before any
    // push_back, so a dropped row leaves no partial entry in the parallel vectors.
    if (has_cov && (covariates.row_len(i) != width ||
                    !tl_support::all_finite(std::span<const double>(covariates.row(i), width)))) {
      ++out.n_dropped;
      continue;
    }
    const std::uint8_t tr = treated ? (*treated)[i] : std::uint8_t{0};
    if (tr > 1) {
      ++out.n_dropped;
      continue;
    }
    // Without groups every customer falls into group 0; likewise a missing treated array reads as
    // 0 above.
    const std::int64_t g = groups ? (*groups)[i] : 0;
    ds.times.push_back(t);
    ds.events.push_back(event ? 1 : 0);
    ds.groups.push_back(g);
    ds.treated.push_back(tr);
    // The id is the input row i, not the position in the output, so ids have gaps where rows were
    // dropped and can be traced back to the caller's arrays. Cohort, usage, plan, region and
    // tickets are not part of the input and stay 0.
    ds.records.push_back(CustomerRecord{i, 0, 0.0, t, 0, 0, 0, tr, event});
    if (has_cov) {
      ds.covariates.values.insert(ds.covariates.values.end(), covariates.row(i), covariates.row(i) + width);
      // The row count is kept by hand and has to advance with each insert, since values is one
      // flat row-major array.
      ++ds.covariates.rows;
    }
  }
  const std::size_t kept = ds.times.size();
  if (kept == 0) return empty_input();
  std::size_t n_events = 0;
  // The flags were normalised to 0 or 1 when stored, so their sum is the event count.
  for (std::uint8_t e : ds.events) n_events += e;
  if (n_events == 0) return no_events();

  if (out.n_dropped > 0) {
    out.warnings.push_back(std::to_string(out.n_dropped) +
                           " rows dropped (invalid time, NaN covariate, or bad treated value)");
  }
  // kept is non-zero here because of the return above. With 4 events in 100 kept rows this is
  // 96.0, which adds the warning.
  const double censored_pct = (1.0 - static_cast<double>(n_events) / static_cast<double>(kept)) * 100.0;
  if (censored_pct > 95.0) {
    char pct[64];
    std::snprintf(pct, sizeof pct, "%.1f", censored_pct);
    out.warnings.push_back(std::string("very high censoring rate (") + pct + "%) \u2014 only " +
                           std::to_string(n_events) + " events in " + std::to_string(kept) + " observations");
  }
  out.covariate_names = covariate_names;
  return out;
}

}  // namespace tl_inference::churn
