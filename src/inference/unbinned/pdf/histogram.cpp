/*
 * Builds a piecewise-constant density from bin edges and contents, then looks up log densities per
 * event and draws samples from it. The factory does all validation and stores normalised log
 * densities, so the other methods rely on strictly increasing finite edges and one density per
 * bin. Evaluation finds the bin of each value and copies its stored log density. Sampling turns
 * those densities back into bin masses, picks a bin by cumulative mass and places the draw
 * uniformly inside it.
 */
#include "inference/unbinned/pdf/histogram.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::histogram {

using namespace pdf::detail;

Result<HistogramPdf> HistogramPdf::from_edges_and_contents(std::string observable, std::vector<double> edges,
                                                           std::vector<double> content, double p) {
  const std::size_t ne = edges.size();
  if (ne < 2) return validation_error(format("HistogramPdf requires at least 2 bin edges, got {}", ne));
  // This length check must come before the loops below, which index edges[i + 1] for each content
  // entry.
  TL_TRY_VOID(tl_core::check_length({}, "HistogramPdf bin_content", content.size(), ne - 1));
  if (!std::isfinite(p) || p < 0.0)
    return validation_error(format("HistogramPdf pseudo_count must be finite and >=0, got {}", p));
  for (std::size_t i = 0; i < content.size(); ++i)
    if (!std::isfinite(content[i]) || content[i] < 0.0)
      return validation_error(format("HistogramPdf bin_content[{}] must be finite and >=0, got {}", i, content[i]));
  if (!std::isfinite(edges[0]))
    return validation_error(format("HistogramPdf bin_edges[{}] must be finite, got {}", 0, edges[0]));
  for (std::size_t i = 0; i + 1 < ne; ++i) {
    if (!std::isfinite(edges[i + 1]))
      return validation_error(format("HistogramPdf bin_edges[{}] must be finite, got {}", i + 1, edges[i + 1]));
    if (edges[i + 1] <= edges[i])
      return validation_error(
          format("HistogramPdf bin edges must be strictly increasing, got edges[{}]={} and edges[{}]={}", i, edges[i],
                 i + 1, edges[i + 1]));
  }
  double total = 0.0;
  // The pseudo-count is added once per bin, so it must also enter the total for the density to
  // integrate to one. An all-zero histogram is accepted only if the pseudo-count is positive.
  for (double c : content) total += p + c;
  if (!std::isfinite(total) || !(total > 0.0))
    return validation_error(
        format("HistogramPdf total content must be finite and >0 after pseudo_count, got {}", total));
  HistogramPdf h;
  h.log_density_.resize(content.size());
  const double log_total = std::log(total);
  for (std::size_t i = 0; i < content.size(); ++i) {
    const double w = edges[i + 1] - edges[i];
    // Two finite edges can still be so far apart that their difference overflows to infinity, so
    // the width is tested separately from the edges.
    if (!std::isfinite(w) || !(w > 0.0))
      return validation_error(format("HistogramPdf bin width must be finite and >0, got width={} for bin {}", w, i));
    const double raised = content[i] + p;
    // Dividing by the width turns a bin's share into a density. Edges 0, 1, 3 with contents 2 and
    // 6 and no pseudo-count give ln(2 / 8 / 1) = ln 0.25 and ln(6 / 8 / 2) = ln 0.375, and the
    // area is 0.25 + 0.75 = 1. Zero is handled apart as minus infinity.
    h.log_density_[i] = raised > 0.0 ? std::log(raised) - log_total - std::log(w) : -kInf;
  }
  h.observable_ = std::move(observable);
  h.bin_edges_ = std::move(edges);
  {
    // Built from h.bin_edges_ because edges has been moved from by now. The results are kept as
    // plain fields, and log_prob_batch reassembles the lookup from them in the same order.
    const auto lk = EdgeLookup::make(h.bin_edges_);
    h.lookup_e0_ = lk.e0;
    h.lookup_inv_width_ = lk.inv_width;
    h.lookup_uniform_ = lk.uniform;
  }
  return h;
}

// A bad value stops the loop with an error, and the entries of out before it have already been
// written. An empty bin is not an error: it yields minus infinity.
Status HistogramPdf::log_prob_batch(const EventStore& events, std::span<const double> /*params*/,
                                    std::span<double> out) const {
  TL_TRY_VOID(check_out("HistogramPdf", events.n_events(), out.size()));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  auto b = events.bounds(observable_);
  if (!b) return validation_error(format("missing bounds for '{}'", observable_));
  const double e0 = bin_edges_.front(), eb = bin_edges_.back();
  // The density is normalised over its own edges, so events with other bounds would get wrongly
  // scaled values. The tolerance is absolute, not relative to the range.
  if (std::abs(b->first - e0) > 1e-12 || std::abs(b->second - eb) > 1e-12)
    return validation_error(
        format("HistogramPdf support mismatch: pdf=[{}, {}], events=({}, {})", e0, eb, b->first, b->second));
  const std::size_t n_bins = log_density_.size();
  const EdgeLookup lookup{lookup_e0_, lookup_inv_width_, lookup_uniform_};
  for (std::size_t i = 0; i < col->size(); ++i) {
    const double x = (*col)[i];
    if (!std::isfinite(x)) return validation_error("HistogramPdf requires finite x");
    if (x < e0 || x > eb)
      return validation_error(format("HistogramPdf x out of range: x={} not in [{}, {}]", x, e0, eb));
    std::size_t bin;
    // Bins include their lower edge and exclude their upper one, except the last, which also takes
    // x equal to the final edge. With edges 0, 1, 3, x = 1 falls in bin 1 and so does x = 3.
    if (x >= eb) {
      bin = n_bins - 1;
    } else {
      const std::size_t t = lookup.upper(bin_edges_, x);
      if (t == 0)
        return validation_error(format("HistogramPdf x below first edge unexpectedly: x={}, x_min={}", x, e0));
      // The lookup result is read as the index of the first edge above x, so the bin is one less:
      // for x = 0.5 on edges 0, 1, 3 it is 1, giving bin 0.
      bin = t - 1;
      if (bin >= n_bins)
        return validation_error(format("HistogramPdf bin lookup failed for x={}: idx={} >= n_bins={}", x, bin, n_bins));
    }
    out[i] = log_density_[bin];
  }
  return {};
}

// With no parameters there is no gradient to fill, so this demands empty spans and hands over to
// log_prob_batch, which ignores params.
Status HistogramPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                         std::span<double> out_logp, std::span<double> out_grad) const {
  if (!params.empty()) return validation_error(format("HistogramPdf expects 0 params, got {}", params.size()));
  if (!out_grad.empty())
    return validation_error(format("HistogramPdf out_grad must be empty (n_params=0), got len={}", out_grad.size()));
  return log_prob_batch(events, params, out_logp);
}

Result<EventStore> HistogramPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                        std::span<const Bounds> support, Rng& rng) const {
  if (!params.empty()) return validation_error(format("HistogramPdf expects 0 params, got {}", params.size()));
  if (support.size() != 1)
    return validation_error(format("HistogramPdf sample expects 1D support, got {}D", support.size()));
  const auto [low, high] = support[0];
  const double e0 = bin_edges_.front(), eb = bin_edges_.back();
  if (std::abs(low - e0) > 1e-12 || std::abs(high - eb) > 1e-12)
    return validation_error(format("HistogramPdf support mismatch: pdf=[{}, {}], support=({}, {})", e0, eb, low, high));
  const std::size_t n_bins = log_density_.size();
  if (n_bins == 0) return validation_error("HistogramPdf has 0 bins");
  std::vector<double> cdf(n_bins);
  double acc = 0.0;
  for (std::size_t i = 0; i < n_bins; ++i) {
    const double l = log_density_[i];
    // Density times width recovers the bin's mass. An empty bin adds nothing and so repeats the
    // previous cumulative value.
    acc += std::isfinite(l) ? std::exp(l) * (bin_edges_[i + 1] - bin_edges_[i]) : 0.0;
    cdf[i] = acc;
  }
  if (!std::isfinite(acc) || !(acc > 0.0))
    return validation_error(format("HistogramPdf has non-positive total mass: {}", acc));
  // Rounding can leave the sum slightly off one. Rescaling and then setting the last entry to
  // exactly 1 guarantees that a uniform value up to 1 finds a bin.
  for (double& c : cdf) c /= acc;
  cdf.back() = 1.0;
  // A reversed support (possible only for a range narrower than 2e-12) clamps into the edges.
  const double lo = std::min(low, high), hi = std::max(low, high);
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    // Each draw uses two uniforms, the first for the bin and the second for the position in it.
    // With cumulative masses 0.25 and 1 on edges 0, 1, 3, u1 = 0.6 picks bin 1 and u2 = 0.5 gives
    // 1 + 2 * 0.5 = 2.
    const double u1 = uniform(rng);
    const std::size_t i =
        std::min(n_bins - 1, static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()));
    const double u2 = uniform(rng);
    draws.push_back(clamp_to(bin_edges_[i] + (bin_edges_[i + 1] - bin_edges_[i]) * u2, lo, hi));
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::histogram
