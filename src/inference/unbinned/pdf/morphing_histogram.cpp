/*
 * Turns nominal bin contents and up/down templates into a normalised step density at a given
 * parameter point. make validates the inputs and caches log bin widths and the edge lookup, which
 * later calls only read. morph is the shared core: evaluation, gradients and sampling each call it
 * once per batch to get bin masses and their total, then do cheap work per event. bin_index maps
 * an event to its bin and reports values outside the edges as errors, so the event bounds are
 * compared with the outer edges first.
 */
#include "inference/unbinned/pdf/morphing_histogram.hpp"

#include <algorithm>

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::morphing_histogram {

using namespace pdf::detail;

// Checks run before anything is moved into the object, and error messages name the offending
// index. Zero contents are accepted in the nominal and in the templates; negative or non-finite
// ones are not.
Result<MorphingHistogramPdf> MorphingHistogramPdf::make(std::string observable, std::vector<double> edges,
                                                        std::vector<double> nominal,
                                                        std::vector<HistogramSystematic> systematics, double p) {
  const std::size_t ne = edges.size();
  if (ne < 2) return validation_error(format("MorphingHistogramPdf requires at least 2 bin edges, got {}", ne));
  const std::size_t nb = ne - 1;
  TL_TRY_VOID(tl_core::check_length({}, "MorphingHistogramPdf nominal_bin_content", nominal.size(), nb));
  if (systematics.empty())
    return validation_error("MorphingHistogramPdf requires at least one systematic (n_params > 0)");
  if (!std::isfinite(p) || p < 0.0)
    return validation_error(format("MorphingHistogramPdf pseudo_count must be finite and >=0, got {}", p));
  if (!std::isfinite(edges[0]))
    return validation_error(format("MorphingHistogramPdf bin_edges[{}] must be finite, got {}", 0, edges[0]));
  // Finiteness of the next edge is tested before the ordering, because a NaN edge would make the
  // <= comparison false and slip past it.
  for (std::size_t i = 0; i < nb; ++i) {
    if (!std::isfinite(edges[i + 1]))
      return validation_error(format("MorphingHistogramPdf bin_edges[{}] must be finite, got {}", i + 1, edges[i + 1]));
    if (edges[i + 1] <= edges[i]) return validation_error("MorphingHistogramPdf bin edges must be strictly increasing");
  }
  for (std::size_t i = 0; i < nb; ++i)
    if (!std::isfinite(nominal[i]) || nominal[i] < 0.0)
      return validation_error(
          format("MorphingHistogramPdf nominal_bin_content[{}] must be finite and >=0, got {}", i, nominal[i]));
  for (std::size_t s = 0; s < systematics.size(); ++s) {
    const auto& sys = systematics[s];
    if (sys.down.size() != nb || sys.up.size() != nb)
      return validation_error(
          format("MorphingHistogramPdf systematic[{}] length mismatch: expected {} bins, got down={} up={}", s, nb,
                 sys.down.size(), sys.up.size()));
    for (std::size_t j = 0; j < nb; ++j)
      if (!std::isfinite(sys.down[j]) || sys.down[j] < 0.0)
        return validation_error(
            format("MorphingHistogramPdf systematic[{}].down[{}] must be finite and >=0, got {}", s, j, sys.down[j]));
    for (std::size_t j = 0; j < nb; ++j)
      if (!std::isfinite(sys.up[j]) || sys.up[j] < 0.0)
        return validation_error(
            format("MorphingHistogramPdf systematic[{}].up[{}] must be finite and >=0, got {}", s, j, sys.up[j]));
  }
  MorphingHistogramPdf h;
  h.log_bin_widths_.resize(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    // Finite, increasing edges can still have an infinite width: -1e308 to 1e308 overflows a
    // double. The cached log needs a finite positive width.
    const double w = edges[i + 1] - edges[i];
    if (!std::isfinite(w) || !(w > 0.0))
      return validation_error(
          format("MorphingHistogramPdf bin width must be finite and >0, got width={} for bin {}", w, i));
    h.log_bin_widths_[i] = std::log(w);
  }
  h.observable_ = std::move(observable);
  h.bin_edges_ = std::move(edges);
  h.nominal_bin_content_ = std::move(nominal);
  h.systematics_ = std::move(systematics);
  h.pseudo_count_ = p;
  {
    // Built from h.bin_edges_ because edges has been moved from by now. The three results are kept
    // as plain fields, and bin_index reassembles an EdgeLookup from them.
    const auto lk = EdgeLookup::make(h.bin_edges_);
    h.lookup_e0_ = lk.e0;
    h.lookup_inv_width_ = lk.inv_width;
    h.lookup_uniform_ = lk.uniform;
  }
  return h;
}

// Fills m with one positive mass per bin and returns their sum. When d is given it receives
// dm_j/dalpha_s at j * ns + s, as plain derivatives of the mass; log_prob_grad_batch converts them
// to log derivatives itself.
Result<double> MorphingHistogramPdf::morph(std::span<const double> params, std::vector<double>& m,
                                           std::vector<double>* d) const {
  const std::size_t ns = systematics_.size(), nb = nominal_bin_content_.size();
  TL_TRY_VOID(tl_core::check_length({}, "MorphingHistogramPdf params", params.size(), ns));
  m.assign(nb, 0.0);
  if (d) d->assign(nb * ns, 0.0);
  const double p = pseudo_count_;
  for (std::size_t j = 0; j < nb; ++j) {
    // The pseudo count is added to the nominal, down and up values alike, so the distances between
    // them stay as given while empty bins are lifted off zero.
    const double nj = p + nominal_bin_content_[j];
    double mj = nj;
    for (std::size_t s = 0; s < ns; ++s) {
      const auto& sys = systematics_[s];
      const auto [v, dv] = TL_TRY(interp::histosys_interp(sys.interp, params[s], p + sys.down[j], nj, p + sys.up[j]));
      // Each systematic adds only its shift from the nominal, so several combine additively. With
      // nj = 10 and interpolated values 12 and 9, the mass is 10 + 2 - 1 = 11. For the same reason
      // the derivative for s is just its own dv.
      mj += v - nj;
      if (d) (*d)[j * ns + s] = dv;
    }
    if (!std::isfinite(mj))
      return validation_error(format("MorphingHistogramPdf interpolated mass is not finite (bin {})", j));
    // Added shifts can push a bin to zero or below, for example 1 - 0.8 - 0.7 = -0.5. The floor
    // keeps the later log and reciprocal defined, and the derivatives are cleared because a
    // floored mass no longer varies with the parameters.
    if (mj <= 0.0) {
      mj = kMinNormal;
      if (d) std::fill_n(d->begin() + static_cast<std::ptrdiff_t>(j * ns), ns, 0.0);
    }
    m[j] = mj;
  }
  double total = 0.0;
  for (double v : m) total += v;
  // The bins are finite one by one, but their sum may still overflow.
  if (!std::isfinite(total) || !(total > 0.0))
    return validation_error(format("MorphingHistogramPdf total mass must be finite and >0, got {}", total));
  return total;
}

Result<std::pair<std::vector<double>, double>> MorphingHistogramPdf::masses_and_total(
    std::span<const double> params) const {
  std::vector<double> m;
  const double total = TL_TRY(morph(params, m, nullptr));
  return std::pair{std::move(m), total};
}

Status MorphingHistogramPdf::validate_support_matches(const EventStore& events) const {
  auto b = events.bounds(observable_);
  if (!b) return validation_error(format("missing bounds for '{}'", observable_));
  return check_support_match("MorphingHistogramPdf", "events", bin_edges_.front(), bin_edges_.back(), *b);
}

// Bins are numbered from 0, and the last one includes its upper edge: with edges 0, 1 and 3, x = 3
// belongs to bin 1. Callers use the result directly as an index, so a value that fits no bin must
// come back as an error.
Result<std::size_t> MorphingHistogramPdf::bin_index(double x) const {
  const double e0 = bin_edges_.front(), eb = bin_edges_.back();
  const std::size_t nb = log_bin_widths_.size();
  if (!std::isfinite(x)) return validation_error("MorphingHistogramPdf requires finite x");
  if (x < e0 || x > eb)
    return validation_error(format("MorphingHistogramPdf x out of range: x={} not in [{}, {}]", x, e0, eb));
  if (nb == 0) return validation_error("MorphingHistogramPdf has 0 bins");
  if (x >= eb) return nb - 1;
  const std::size_t t = EdgeLookup{lookup_e0_, lookup_inv_width_, lookup_uniform_}.upper(bin_edges_, x);
  // Must be tested before t - 1 is formed, since the unsigned subtraction would wrap to a huge
  // index.
  if (t == 0)
    return validation_error(format("MorphingHistogramPdf x below first edge unexpectedly: x={}, x_min={}", x, e0));
  if (t - 1 >= nb)
    return validation_error(
        format("MorphingHistogramPdf bin lookup failed for x={}: idx={} >= n_bins={}", x, t - 1, nb));
  return t - 1;
}

Status MorphingHistogramPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                            std::span<double> out) const {
  TL_TRY_VOID(check_out("MorphingHistogramPdf", events.n_events(), out.size()));
  TL_TRY_VOID(validate_support_matches(events));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  std::vector<double> m;
  const double log_total = std::log(TL_TRY(morph(params, m, nullptr)));
  // Masses are overwritten in place by log densities, leaving one table read per event. Mass 3 out
  // of a total of 10 in a bin of width 0.5 gives ln(0.6) = -0.511.
  for (std::size_t j = 0; j < m.size(); ++j) m[j] = std::log(m[j]) - log_total - log_bin_widths_[j];
  for (std::size_t k = 0; k < col->size(); ++k) out[k] = m[TL_TRY(bin_index((*col)[k]))];
  return {};
}

// The gradient of an event in bin b is d ln m_b minus d ln total; bin widths do not depend on the
// parameters and drop out. out_grad is laid out event by event, with ns entries for each.
Status MorphingHistogramPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                                 std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t n = events.n_events(), ns = systematics_.size();
  TL_TRY_VOID(tl_core::check_length({}, "MorphingHistogramPdf out_logp", out_logp.size(), n));
  TL_TRY_VOID(tl_core::check_length({}, "MorphingHistogramPdf params", params.size(), ns));
  TL_TRY_VOID(tl_core::check_length({}, "MorphingHistogramPdf out_grad", out_grad.size(), n * ns));
  TL_TRY_VOID(validate_support_matches(events));
  auto col = events.column(observable_);
  if (!col) return validation_error(format("missing column '{}'", observable_));
  std::vector<double> m, d;
  const double total = TL_TRY(morph(params, m, &d));
  const std::size_t nb = m.size();
  std::vector<double> g(ns, 0.0);
  // Sums the derivatives over bins to get that of the total. This has to happen before the loop
  // below rescales d in place to log derivatives.
  for (std::size_t j = 0; j < nb; ++j)
    for (std::size_t s = 0; s < ns; ++s) g[s] += d[j * ns + s];
  const double log_total = std::log(total), inv_total = 1.0 / total;
  for (std::size_t s = 0; s < ns; ++s) g[s] *= inv_total;
  // Per bin: the log density and d ln m_b / d alpha_s.
  std::vector<double> lp(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    lp[j] = std::log(m[j]) - log_total - log_bin_widths_[j];
    const double inv_m = 1.0 / m[j];
    for (std::size_t s = 0; s < ns; ++s) d[j * ns + s] *= inv_m;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = TL_TRY(bin_index((*col)[k]));
    out_logp[k] = lp[b];
    const double* db = d.data() + b * ns;
    double* gk = out_grad.data() + k * ns;
    // With mass 3 and slope 0.6 in the bin, and total 10 with slope 1, the entry is 0.2 - 0.1 =
    // 0.1. A floored bin has a zero row, so only the term from the total remains.
    for (std::size_t s = 0; s < ns; ++s) gk[s] = db[s] - g[s];
  }
  return {};
}

Result<EventStore> MorphingHistogramPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                                std::span<const Bounds> support, Rng& rng) const {
  if (support.size() != 1)
    return validation_error(format("MorphingHistogramPdf expects 1D support, got {} dims", support.size()));
  const auto [low, high] = support[0];
  TL_TRY_VOID(
      check_support_match("MorphingHistogramPdf", "support", bin_edges_.front(), bin_edges_.back(), support[0]));
  std::vector<double> m;
  const double total = TL_TRY(morph(params, m, nullptr));
  const std::size_t nb = m.size();
  std::vector<double> cdf(nb);
  double acc = 0.0;
  for (std::size_t j = 0; j < nb; ++j) {
    acc += m[j] / total;
    cdf[j] = acc;
  }
  // Rounding can leave the accumulated sum slightly below 1, and a u1 above it would then find no
  // entry.
  cdf.back() = 1.0;
  const double lo = std::min(low, high), hi = std::max(low, high);
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k) {
    const double u1 = uniform(rng);
    const std::size_t i =
        std::min(nb - 1, static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u1) - cdf.begin()));
    const double u2 = uniform(rng);
    // Uniform within the chosen bin: edges 2 and 5 with u2 = 0.5 give 3.5. The clamp keeps
    // rounding, or a small difference between support and edges, from placing a draw outside the
    // requested support.
    draws.push_back(clamp_to(bin_edges_[i] + (bin_edges_[i + 1] - bin_edges_[i]) * u2, lo, hi));
  }
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::morphing_histogram
