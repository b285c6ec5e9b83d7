// Densities trained from ROOT trees: histogram and kernel templates with weight (reweighting)
// and horizontal (shifted observable) systematics.
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "inference/unbinned/message.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "inference/unbinned/pdf/horizontal_morphing_kde.hpp"
#include "inference/unbinned/pdf/kde.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"
#include "inference/unbinned/pdf/morphing_kde.hpp"
#include "inference/unbinned/spec_compile.hpp"
#include "root/file.hpp"

namespace tl_unbinned::spec::detail {

namespace {

using tl_unbinned::detail::format;
using HistSys = pdf::morphing_histogram::HistogramSystematic;

// Returns a view into the argument, empty when it is all whitespace. build_template uses it only
// to test for blank names and expressions; the strings themselves are stored and passed on
// untrimmed.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

interp::HistoSysInterpCode code_of(HistoSysInterpCodeSpec c) {
  return c == HistoSysInterpCodeSpec::Code4p ? interp::HistoSysInterpCode::Code4p : interp::HistoSysInterpCode::Code0;
}

}  // namespace

// The edges must be ascending for upper_bound. With edges {0, 1, 2}, a value of 1 finds the edge 2
// at position 2 and gives bin 1; both 2 and 5 give 3 - 2 = 1; -0.1 gives -1.
std::ptrdiff_t template_bin(std::span<const double> edges, double v) {
  // Written as a negated >= so that NaN, for which >= is false, leaves here too and does not reach
  // the search.
  if (edges.empty() || !(v >= edges.front())) return -1;
  if (v >= edges.back()) return static_cast<std::ptrdiff_t>(edges.size()) - 2;
  // Number of edges <= v, less one.
  const auto it = std::upper_bound(edges.begin(), edges.end(), v);
  return static_cast<std::ptrdiff_t>(it - edges.begin()) - 1;
}

// Validates the spec, loads all columns in one pass over the tree, then builds the nominal
// template and its variations. Every per-event array (x, w, factors, shifted) is matched by
// position: entry i is the same event in each, so whatever drops or reorders events must do so in
// all of them.
SpecResult<BuiltPdf> build_template(const ProcessCtx& c, const PdfSpec& s) {
  const bool hist = s.kind == PdfKind::HistogramFromTree;
  const std::string_view kind = pdf_type_name(s.kind);
  const std::string& proc = c.process;
  auto fail = [](std::string m) -> SpecResult<BuiltPdf> { return std::unexpected(err(std::move(m))); };

  const DataSpec& src = s.source;
  // An explicit format wins over the file name; the name is consulted only when the document gives
  // none.
  const bool parquet = src.format ? *src.format == DataFormat::Parquet : is_parquet_name(src.file.native());
  if (parquet)
    return fail(
        format("process '{}' {} requires a ROOT source (got Parquet): source.file={}", proc, kind, src.file.native()));
  if (src.channel) {
    return fail(
        format("process '{}' {}: source.channel is not supported (ROOT sources do not have channels)", proc, kind));
  }
  auto obs_it = c.observables.find(s.observable);
  if (obs_it == c.observables.end()) {
    return fail(
        format("process '{}' references unknown observable '{}' (channel '{}')", proc, s.observable, c.channel));
  }
  const event_store::ObservableSpec& obs = obs_it->second;
  const auto [low, high] = obs.bounds;
  if (hist) {
    // Empty edges become NaN, and a comparison with NaN is false, so they pass this support test
    // and are reported by the check for at least two edges further down. Reading front() or back()
    // of an empty vector would be undefined.
    const double first = s.bin_edges.empty() ? std::nan("") : s.bin_edges.front();
    const double last = s.bin_edges.empty() ? std::nan("") : s.bin_edges.back();
    if (std::abs(first - low) > 1e-12 || std::abs(last - high) > 1e-12) {
      return fail(
          format("process '{}' histogram_from_tree bin_edges support [{}, {}] must match observable '{}' "
                 "bounds {} (channel '{}')",
                 proc, first, last, s.observable, model::bounds_debug(obs.bounds), c.channel));
    }
  }
  const std::string path = join_path(c.base_dir, src.file.native());
  auto file = tl_root::file::RootFile::open(path);
  if (!file) return std::unexpected(wrap_load(format("failed to open ROOT file {}", path), file.error().display()));

  // Weight systematics: names, expressions and which of them reshape the template.
  std::unordered_set<std::string> weight_params, shape_params;
  // Holds up and down for each weight systematic in document order, so systematic k owns entries
  // 2k and 2k + 1. The loop that reads the loaded factors relies on this layout.
  std::vector<std::string> extra_exprs;
  for (const auto& w : s.weight_systematics) {
    if (trim(w.param).empty())
      return fail(format("process '{}' {}: weight systematic param name must be non-empty", proc, kind));
    // insert reports false in second when the name is already present, which makes the set both
    // the record and the duplicate test.
    if (!weight_params.insert(w.param).second)
      return fail(format("process '{}' {}: duplicate weight systematic param '{}'", proc, kind, w.param));
    if (trim(w.up).empty() || trim(w.down).empty()) {
      return fail(format("process '{}' {}: weight systematic '{}' requires non-empty up/down expressions", proc, kind,
                         w.param));
    }
    if (!w.apply_to_shape && !w.apply_to_yield) {
      return fail(
          format("process '{}' {}: weight systematic '{}' is a no-op (apply_to_shape=false and "
                 "apply_to_yield=false)",
                 proc, kind, w.param));
    }
    // Only shape-changing names are recorded, so a nuisance may move the yield through a weight
    // and the shape through a horizontal systematic. Two shape sources for one nuisance are
    // refused below.
    if (w.apply_to_shape) shape_params.insert(w.param);
    extra_exprs.push_back(w.up);
    extra_exprs.push_back(w.down);
  }
  // Horizontal systematics: each adds its shifted observable twice to the training columns.
  std::vector<event_store::ObservableSpec> training{obs};
  std::unordered_set<std::string> horizontal_params;
  for (const auto& h : s.horizontal_systematics) {
    if (trim(h.param).empty())
      return fail(format("process '{}' {}: horizontal systematic param name must be non-empty", proc, kind));
    if (!horizontal_params.insert(h.param).second)
      return fail(format("process '{}' {}: duplicate horizontal systematic param '{}'", proc, kind, h.param));
    if (shape_params.contains(h.param)) {
      return fail(
          format("process '{}' {}: horizontal systematic '{}' conflicts with weight_systematics shape "
                 "modifier of the same param (choose one shape source for this nuisance)",
                 proc, kind, h.param));
    }
    if (!c.index.contains(h.param)) {
      return fail(format("process '{}' {} references unknown horizontal systematic nuisance parameter '{}'", proc, kind,
                         h.param));
    }
    if (trim(h.up).empty() || trim(h.down).empty()) {
      return fail(format("process '{}' {}: horizontal systematic '{}' requires non-empty up/down expressions", proc,
                         kind, h.param));
    }
    // For observable mass and parameter jes the columns are __mass__jes__up and __mass__jes__down.
    // Values are fetched by column name later, so a declared observable with the same name would
    // be ambiguous and is refused.
    std::string up = format("__{}__{}__up", s.observable, h.param);
    std::string down = format("__{}__{}__down", s.observable, h.param);
    if (c.observables.contains(up) || c.observables.contains(down)) {
      return fail(format("process '{}' {}: internal horizontal systematic column name collision for '{}'", proc, kind,
                         h.param));
    }
    // Shifted values belong to the template, not to the observed data: the histogram puts
    // those past the bounds in its edge bins, so only their finiteness is checked on loading.
    // Kernel centres stay within the support the kernels are normalised on.
    const std::pair<double, double> shifted_bounds =
        hist ? std::pair{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}
             : obs.bounds;
    // The nominal observable sits at position 0, so systematic j gets positions 1 + 2j (up) and 2
    // + 2j (down). Keep this push order: the columns are read back by those positions.
    training.push_back({std::move(up), h.up, shifted_bounds});
    training.push_back({std::move(down), h.down, shifted_bounds});
  }
  if (!src.tree) {
    return std::unexpected(wrap(format("process '{}' {} source requires tree name", proc, kind),
                                format("data.tree is required for ROOT files (file: {})", src.file.native())));
  }
  // These views point into the strings of s.source, which outlive the load call; an empty optional
  // means no selection or no weight was given.
  std::optional<std::string_view> sel, wexpr;
  if (src.selection) sel = *src.selection;
  if (src.weight) wexpr = *src.weight;
  auto loaded =
      event_store::EventStore::from_tree_with_extra_weights(*file, *src.tree, training, sel, wexpr, extra_exprs);
  if (!loaded) {
    return std::unexpected(
        wrap_load(format(hist ? "failed to load histogram training data for process '{}' (channel '{}') "
                                "from {}"
                              : "failed to load KDE training data for process '{}' (channel '{}') from {}",
                         proc, c.channel, path),
                  loaded.error().display()));
  }
  const event_store::EventStore& store = loaded->store;
  // Copies the column out of the store, because the vectors are shortened and moved from below
  // while the store is only read.
  auto column = [&](const std::string& name) -> SpecResult<std::vector<double>> {
    auto col = store.column(name);
    if (!col) {
      return std::unexpected(err(format(
          hist ? "histogram training data missing column '{}'" : "KDE training data missing column '{}'", name)));
    }
    return std::vector<double>(col->begin(), col->end());
  };
  auto x = column(s.observable);
  if (!x) return std::unexpected(x.error());
  // Without a weight expression each event counts as 1, so the sums below turn into event counts
  // and need no separate path.
  std::vector<double> w = store.weights() ? std::vector<double>(store.weights()->begin(), store.weights()->end())
                                          : std::vector<double>(x->size(), 1.0);
  std::vector<std::pair<std::vector<double>, std::vector<double>>> shifted;
  for (std::size_t j = 0; j < s.horizontal_systematics.size(); ++j) {
    auto up = column(training[1 + 2 * j].name);
    if (!up) return std::unexpected(up.error());
    auto down = column(training[2 + 2 * j].name);
    if (!down) return std::unexpected(down.error());
    shifted.emplace_back(std::move(*up), std::move(*down));
  }
  std::vector<std::vector<double>> factors = loaded->extra_weights;
  if (s.max_events) {
    const std::uint64_t max_events = s.max_events->value;
    if (max_events == 0) return fail(format("process '{}' {} max_events must be > 0", proc, kind));
    // Keeps the first max_events entries and leaves shorter vectors alone. It has to run on every
    // per-event array: with five events and a limit of 3, a factor column left at five would fail
    // the length checks against n. The sums and yield ratios are therefore taken from the kept
    // events only.
    auto cut = [&](std::vector<double>& v) {
      if (v.size() > max_events) v.resize(static_cast<std::size_t>(max_events));
    };
    cut(*x);
    cut(w);
    for (auto& f : factors) cut(f);
    for (auto& [u, d] : shifted) {
      cut(u);
      cut(d);
    }
  }
  const std::size_t n = x->size();
  const std::vector<double>& edges = s.bin_edges;
  // Guards the unsigned subtraction: a kernel density may have no edges, and 0 - 1 would wrap to a
  // huge count.
  const std::size_t n_bins = edges.size() >= 2 ? edges.size() - 1 : 0;

  // Shifted values below the first edge fall in the first bin, as those above the last
  // edge fall in the last.
  auto bin_all = [&](const std::vector<double>& v, const std::string& label, std::vector<std::size_t>& bins,
                     bool shifted) -> std::optional<SpecError> {
    bins.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::ptrdiff_t b = template_bin(edges, v[i]);
      // Only shifted values are pulled into the first bin. NaN fails the < test as well, so it
      // keeps -1 and is reported as out of range even when shifted is true.
      if (b < 0 && shifted && v[i] < edges.front()) b = 0;
      if (b < 0) {
        return err(format("process '{}' histogram_from_tree: {} x out of range: x={} not in [{}, {}]", proc, label,
                          v[i], edges.front(), edges.back()));
      }
      bins[i] = static_cast<std::size_t>(b);
    }
    return std::nullopt;
  };

  // Nominal template and total.
  std::vector<std::size_t> nominal_bins;
  std::vector<double> content;
  if (hist) {
    if (edges.size() < 2) return fail(format("process '{}' histogram_from_tree requires at least 2 bin_edges", proc));
    // The nominal bins are kept, not just the contents, because weight systematics reuse them: a
    // reweighted event stays in its bin.
    if (auto e = bin_all(*x, "nominal", nominal_bins, false)) return std::unexpected(*e);
    content.assign(n_bins, 0.0);
    for (std::size_t i = 0; i < n; ++i) content[nominal_bins[i]] += w[i];
  }
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += w[i];
  // The total is the divisor of the yield factors below, so zero, negative and non-finite sums
  // stop here. An event list emptied by the selection also ends here, with a total of 0.
  if (!std::isfinite(total) || !(total > 0.0)) {
    return fail(format("process '{}' {}: nominal sum of weights must be finite and > 0, got {}", proc, kind, total));
  }

  BuiltPdf out;
  out.observable = s.observable;
  std::vector<HistSys> weight_vars, center_vars;
  // Checked before the loop because it indexes the factors in pairs; a short list would be read
  // past its end.
  if (!s.weight_systematics.empty() && factors.size() != 2 * s.weight_systematics.size()) {
    return fail(format("process '{}' {}: internal error: expected {} extra weight columns, got {}", proc, kind,
                       2 * s.weight_systematics.size(), factors.size()));
  }
  for (std::size_t k = 0; k < s.weight_systematics.size(); ++k) {
    const WeightSystematicSpec& ws = s.weight_systematics[k];
    const std::vector<double>& u = factors[2 * k];
    const std::vector<double>& d = factors[2 * k + 1];
    if (u.size() != n || d.size() != n) {
      return fail(
          format("process '{}' {}: weight systematic '{}' length mismatch: expected {} events, got up={} "
                 "down={}",
                 proc, kind, ws.param, n, u.size(), d.size()));
    }
    // The shape and yield flags are handled independently, so one systematic can add a template
    // variation, a rate modifier or both.
    if (ws.apply_to_shape) {
      HistSys var;
      var.interp = code_of(ws.interp);
      if (hist) {
        var.up.assign(n_bins, 0.0);
        var.down.assign(n_bins, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
          // The factor multiplies the nominal weight instead of replacing it: an event of weight 2
          // with an up factor of 1.1 adds 2.2 to its bin.
          var.up[nominal_bins[i]] += w[i] * u[i];
          var.down[nominal_bins[i]] += w[i] * d[i];
        }
      } else {
        var.up.resize(n);
        var.down.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          // A kernel density has no bins, so the variation keeps one weight per event, in the
          // order of the centres in x.
          var.up[i] = w[i] * u[i];
          var.down[i] = w[i] * d[i];
        }
      }
      weight_vars.push_back(std::move(var));
      // The names follow the order of the variations: weight systematics first, then horizontal
      // ones. The same order is used when the variations are handed to the density, so the two
      // must change together.
      out.shape_names.push_back(ws.param);
    }
    if (ws.apply_to_yield) {
      double up_total = 0.0, down_total = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        up_total += w[i] * u[i];
        down_total += w[i] * d[i];
      }
      if (!std::isfinite(up_total) || !(up_total > 0.0) || !std::isfinite(down_total) || !(down_total > 0.0)) {
        return fail(format("process '{}' {}: weight systematic '{}' totals must be finite and > 0, got up={} down={}",
                           proc, kind, ws.param, up_total, down_total));
      }
      // Ratios to the nominal total: with total 200, an up sum of 210 and a down sum of 190 give
      // hi = 1.05 and lo = 0.95.
      const double hi = up_total / total, lo = down_total / total;
      // Finite positive totals do not guarantee this, since the quotient of a very large and a
      // very small number can still overflow or underflow to zero.
      if (!std::isfinite(hi) || !(hi > 0.0) || !std::isfinite(lo) || !(lo > 0.0)) {
        return fail(
            format("process '{}' {}: weight systematic '{}' yield factors must be finite and > 0, got lo={}, "
                   "hi={}",
                   proc, kind, ws.param, lo, hi));
      }
      // The modifier stores the position of the parameter, not its name, so a yield systematic
      // needs a parameter known to the model.
      auto it = c.index.find(ws.param);
      if (it == c.index.end()) {
        return fail(
            format("process '{}' references unknown weight systematic nuisance parameter '{}'", proc, ws.param));
      }
      model::RateModifier r;
      r.kind = model::RateModifierKind::WeightSys;
      r.interp_code = code_of(ws.interp);
      r.alpha_index = it->second;
      r.lo = lo;
      r.hi = hi;
      out.extra_modifiers.push_back(r);
    }
  }
  for (std::size_t j = 0; j < s.horizontal_systematics.size(); ++j) {
    const HorizontalSystematicSpec& h = s.horizontal_systematics[j];
    // Bound by reference because the kernel branch moves the columns out; entry j must not be used
    // again after that.
    auto& [up, down] = shifted[j];
    if (up.size() != n || down.size() != n) {
      return fail(
          format("process '{}' {}: horizontal systematic '{}' length mismatch: expected {} events, got up={} "
                 "down={}",
                 proc, kind, h.param, n, up.size(), down.size()));
    }
    HistSys var;
    var.interp = code_of(h.interp);
    if (hist) {
      std::vector<std::size_t> bins;
      var.up.assign(n_bins, 0.0);
      var.down.assign(n_bins, 0.0);
      // bin_all resizes and overwrites bins, which lets the up and down passes share one buffer.
      // The up contents must be summed before the down call replaces the bin numbers.
      if (auto e = bin_all(up, format("horizontal systematic '{}'/up", h.param), bins, true))
        return std::unexpected(*e);
      // The event keeps its nominal weight and changes only its bin, the reverse of a weight
      // systematic. No event is dropped, so each variation adds up the same weights as the nominal
      // template.
      for (std::size_t i = 0; i < n; ++i) var.up[bins[i]] += w[i];
      if (auto e = bin_all(down, format("horizontal systematic '{}'/down", h.param), bins, true))
        return std::unexpected(*e);
      for (std::size_t i = 0; i < n; ++i) var.down[bins[i]] += w[i];
    } else {
      // Here the variation holds shifted kernel centres, one per event, where a weight variation
      // holds weights; that is why the two lists are kept apart until the density is chosen.
      var.up = std::move(up);
      var.down = std::move(down);
    }
    center_vars.push_back(std::move(var));
    out.shape_names.push_back(h.param);
  }

  // Takes the result of any of the factories below and derives the concrete density type from it.
  // out is captured by reference and moved from on success, so this must be the last step on each
  // path.
  auto done = [&](auto r) -> SpecResult<BuiltPdf> {
    if (!r) return std::unexpected(err(r.error().display()));
    out.pdf = std::make_shared<const typename decltype(r)::value_type>(std::move(*r));
    return std::move(out);
  };
  // An omitted pseudo-count means 0. Only the histogram densities receive it.
  const double pseudo = s.pseudo_count.value_or(0.0);
  if (hist) {
    if (weight_vars.empty() && center_vars.empty())
      return done(pdf::histogram::HistogramPdf::from_edges_and_contents(s.observable, edges, content, pseudo));
    std::vector<HistSys> all = std::move(weight_vars);
    // Appending the horizontal variations after the weight ones matches shape_names. Both kinds
    // can share one list here because binning has already reduced them to up and down contents.
    for (auto& v : center_vars) all.push_back(std::move(v));
    return done(pdf::morphing_histogram::MorphingHistogramPdf::make(s.observable, edges, std::move(content),
                                                                    std::move(all), pseudo));
  }
  // Tested before the weight-only case because this density takes both lists: with one of each
  // kind, the other order would pick the weight-only density and lose the horizontal shift.
  if (!center_vars.empty()) {
    return done(pdf::horizontal_morphing_kde::HorizontalMorphingKdePdf::make(s.observable, obs.bounds, std::move(*x),
                                                                             std::move(w), std::move(weight_vars),
                                                                             std::move(center_vars), s.bandwidth));
  }
  if (!weight_vars.empty()) {
    return done(pdf::morphing_kde::MorphingKdePdf::make(s.observable, obs.bounds, std::move(*x), std::move(w),
                                                        std::move(weight_vars), s.bandwidth));
  }
  // Reached only without any shape variation; yield-only systematics end here too, with their
  // effect carried by extra_modifiers.
  return done(pdf::kde::KdePdf::from_samples(s.observable, obs.bounds, std::move(*x), std::move(w), s.bandwidth));
}

}  // namespace tl_unbinned::spec::detail
