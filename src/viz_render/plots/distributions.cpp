/*
 * Draws the first channel as two stacked panels: sample histograms with data points above, and the
 * data to MC ratio below. List lengths are checked before any drawing, because the later loops
 * index by bin without tests. Both panels use the same bin edges and width, so their bins line up.
 * Each panel draws its axes first and then its data inside its own clip group. Element positions
 * noted around the axes let a label of the upper panel be moved once the lower axes exist.
 */
#include "viz_render/plots/distributions.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/lengths.hpp"
#include "viz_render/plots/text_box.hpp"

namespace tl_viz_render::plots::distributions {

namespace {

using tl_viz::distributions::BandEnvelope;
using tl_viz::distributions::DistributionsChannelArtifact;

constexpr const char* kKind = "distributions";
constexpr const char* kHatchId = "mc_band_hatch";

std::optional<RenderError> check_lengths(const DistributionsChannelArtifact& ch, bool blinded, bool mc_band) {
  // The length of data_y defines the bin count even for a blinded channel, and every other list is
  // measured against it.
  const std::size_t n = ch.data_y.size();
  // Bin b spans edges b and b + 1, so n bins need n + 1 edges.
  if (auto e = require_length(kKind, "bin_edges", ch.bin_edges.size(), n + 1)) return e;
  for (std::size_t i = 0; i < ch.samples.size(); ++i) {
    const std::string field = "samples[" + std::to_string(i) + "].postfit_y";
    if (auto e = require_length(kKind, field, ch.samples[i].postfit_y.size(), n)) return e;
  }
  // A blinded channel draws no points, so these lists are never read and may have any length. The
  // drawing code must keep the same condition.
  if (!blinded) {
    const std::pair<const char*, const std::vector<double>*> lists[] = {
        {"data_yerr_lo", &ch.data_yerr_lo},   {"data_yerr_hi", &ch.data_yerr_hi},   {"ratio_y", &ch.ratio_y},
        {"ratio_yerr_lo", &ch.ratio_yerr_lo}, {"ratio_yerr_hi", &ch.ratio_yerr_hi},
    };
    for (const auto& [name, list] : lists) {
      if (auto e = require_length(kKind, name, list->size(), n)) return e;
    }
  }
  auto band = [&](const char* name, const std::optional<BandEnvelope>& b) -> std::optional<RenderError> {
    if (!b) return std::nullopt;
    if (auto e = require_length(kKind, std::string(name) + ".lo", b->lo.size(), n)) return e;
    return require_length(kKind, std::string(name) + ".hi", b->hi.size(), n);
  };
  // The MC band matters only if it is going to be drawn, while the ratio band is drawn whenever it
  // is present. A missing band passes.
  if (mc_band) {
    if (auto e = band("mc_band_postfit", ch.mc_band_postfit)) return e;
  }
  return band("ratio_band", ch.ratio_band);
}

// Bin b's rectangle between the values lo and hi (hi above lo on the page).
svg::Rect bin_rect(const PlotRect& r, const Axis& xa, const Axis& ya, double e0, double e1, double lo, double hi,
                   const ShapeStyle& style) {
  const double x0 = map_x(r, xa, e0);
  const double y_hi = map_y(r, ya, hi);
  // Page y grows downward, so the top edge comes from hi and the height is the mapped lo minus the
  // mapped hi.
  return svg::Rect{style, x0, y_hi, map_x(r, xa, e1) - x0, map_y(r, ya, lo) - y_hi};
}

// The y tick labels (end-anchored, centred on their tick) among elements [begin, end).
std::vector<svg::Text*> y_tick_labels(Canvas& canvas, std::size_t begin, std::size_t end) {
  // The pointers lead to the canvas elements themselves, so a change made through one moves the
  // drawn text. Use them before anything more is pushed.
  std::vector<svg::Text*> out;
  for (std::size_t i = begin; i < end; ++i) {
    auto* t = std::get_if<svg::Text>(&canvas.elements[i]);
    // Labels are recognised by their style alone, so other text in the range with the same anchor,
    // baseline and no rotation would be picked up too.
    if (t != nullptr && !t->rotation && t->anchor == TextAnchor::End && t->baseline == TextBaseline::Central) {
      out.push_back(t);
    }
  }
  return out;
}

// The main panel's lowest y tick label sits on its bottom edge, 4 above the ratio panel's top
// label: it moves up the least that clears the labels of the ratio axis.
void clear_bottom_tick_label(Canvas& canvas, std::size_t main_begin, std::size_t main_end, std::size_t ratio_begin,
                             std::size_t ratio_end) {
  const auto main_labels = y_tick_labels(canvas, main_begin, main_end);
  if (main_labels.empty()) return;
  // The greatest y is the lowest on the page. The empty check above keeps the iterator valid.
  svg::Text* lowest = *std::max_element(main_labels.begin(), main_labels.end(),
                                        [](const svg::Text* a, const svg::Text* b) { return a->y < b->y; });
  for (const svg::Text* other : y_tick_labels(canvas, ratio_begin, ratio_end)) {
    // The box is measured again for each label because an earlier pass may have moved the text.
    const Box a = text_box(canvas, *lowest);
    const Box b = text_box(canvas, *other);
    // If this label ends at 204 and the other begins at 200, it rises by 4.5, which leaves a gap
    // of 0.5.
    if (a.overlaps(b)) lowest->y -= a.y1 - b.y0 + 0.5;
  }
}

}  // namespace

SvgResult render(const tl_viz::distributions::DistributionsArtifact& a, const VizConfig& config) {
  if (a.channels.empty() || a.channels.front().data_y.empty()) return placeholder_svg("No distribution data");
  const DistributionsChannelArtifact& ch = a.channels.front();
  const bool blinded = ch.data_is_blinded.value_or(false);
  // The same flag drives both the length check and the drawing, so a band that is drawn has been
  // checked.
  const bool draw_band = config.distributions.show_mc_band && ch.mc_band_postfit.has_value();
  if (auto e = check_lengths(ch, blinded, draw_band)) return std::unexpected(std::move(*e));
  const std::size_t n = ch.data_y.size();

  auto canvas_r = Canvas::create(config.figure.width, config.figure.height * 1.3);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const std::vector<Color> palette = palette_colors(config.palette);
  // Samples beyond the end of the palette share one grey.
  auto sample_color = [&](std::size_t i) { return i < palette.size() ? palette[i] : Color::hex("#888888"); };

  const double x0 = ch.bin_edges.empty() ? 0.0 : ch.bin_edges.front();
  const double x1 = ch.bin_edges.empty() ? 1.0 : ch.bin_edges.back();
  double ymax = 0.0;
  // fmax ignores a NaN operand, so one bad bin does not spoil the range. Error bars are not
  // counted.
  for (double v : ch.data_y) ymax = std::fmax(ymax, v);
  for (double v : ch.total_postfit_y) ymax = std::fmax(ymax, v);

  // The main panel shares its x axis with the ratio panel right below it, 4 units away: its
  // tick labels would be drawn across the ratio panel's frame, so only the ratio panel's
  // labels are written.
  Axis main_x = Axis::auto_linear(6, x0, x1);
  main_x.tick_labels.clear();
  // The factor leaves headroom above the highest bin: a maximum of 100 asks for an axis up to 130.
  Axis main_y = Axis::auto_linear(5, 0.0, 1.3 * ymax);
  main_y.title = "Events";
  const Axis ratio_x = Axis::auto_linear(6, x0, x1);
  Axis ratio_y =
      Axis::auto_linear(3, config.distributions.ratio_y_range.first, config.distributions.ratio_y_range.second);
  ratio_y.title = "Data / MC";

  const double ls = config.font.label_size;
  const double ts = config.font.tick_size;
  double tickw = 0.0;
  // The left margin depends on the widest tick label, so the y axis has to be built before the
  // layout is computed.
  for (const auto& l : main_y.tick_labels) tickw = std::max(tickw, measure_text(canvas.font.regular, l, ts).width);
  const double left = tickw + ls + 22;
  const double top = config.experiment.name.empty() ? 12.0 : ls * 1.3 + 20;
  const double avail = canvas.height - top - (ts + ls + 20);
  // The panels share what is left after the header and the lower labels: of 400 units the ratio
  // panel gets 100, the gap 4 and the main panel 296.
  const double ratio_h = 0.25 * avail;
  const double main_h = avail - ratio_h - 4;
  const double width = canvas.width - left - 15;
  const PlotRect main{left, top, width, main_h};
  const PlotRect ratio{left, top + main_h + 4, width, ratio_h};

  draw_experiment_header(canvas, main, config);
  // Positions are stored as indices, which stay correct while more elements are appended.
  const std::size_t main_axes_begin = canvas.elements.size();
  draw_axes(canvas, main, main_x, main_y, config);
  const std::size_t main_axes_end = canvas.elements.size();
  begin_clip_group(canvas, canvas.push_clip(main.x, main.y, main.width, main.height));

  const auto& e = ch.bin_edges;
  // Running top of the stack in each bin: after a sample of 5, one of 3 is drawn from 5 to 8. It
  // is raised only after the whole sample has been drawn.
  std::vector<double> bottom(n, 0.0);
  for (std::size_t i = 0; i < ch.samples.size(); ++i) {
    const ShapeStyle fill{sample_color(i), std::nullopt, 1.0};
    const auto& y = ch.samples[i].postfit_y;
    for (std::size_t b = 0; b < n; ++b)
      canvas.push(bin_rect(main, main_x, main_y, e[b], e[b + 1], bottom[b], bottom[b] + y[b], fill));
    for (std::size_t b = 0; b < n; ++b) bottom[b] += y[b];
  }

  if (draw_band) {
    const BandEnvelope& band = *ch.mc_band_postfit;
    const ShapeStyle shade{Color{0, 0, 0, 0.08}, std::nullopt, 1.0};
    for (std::size_t b = 0; b < n; ++b) {
      const svg::Rect rect = bin_rect(main, main_x, main_y, e[b], e[b + 1], band.lo[b], band.hi[b], shade);
      canvas.push(rect);
      if (b == 0) {
        // The first bin passes the pattern id to hatch_rect, and later bins point to it by the
        // same id in their raw markup. The two uses must keep sharing kHatchId, or the references
        // would find no pattern.
        canvas.hatch_rect(kHatchId, Color{100, 100, 100, 1.0}, rect.x, rect.y, rect.width, rect.height, 4);
        continue;
      }
      // This rectangle has no colours set; the visible hatching comes from the raw element after
      // it.
      canvas.push(svg::Rect{ShapeStyle{std::nullopt, std::nullopt, 1.0}, rect.x, rect.y, rect.width, rect.height});
      std::string raw = "<rect x=\"";
      append_fixed(raw, rect.x, 2);
      raw += "\" y=\"";
      append_fixed(raw, rect.y, 2);
      raw += "\" width=\"";
      append_fixed(raw, rect.width, 2);
      raw += "\" height=\"";
      append_fixed(raw, rect.height, 2);
      raw += "\" fill=\"url(#";
      raw += kHatchId;
      raw += ")\" />";
      canvas.push(svg::Raw{std::move(raw)});
    }
  }

  const Color observed = config.colors.observed;
  // Blinding replaces only the data points with a word; the stack and the band remain.
  if (blinded) {
    svg::Text t;
    t.content = "BLINDED";
    t.color = Color{200, 200, 200, 1.0};
    t.size = 2 * ls;
    t.anchor = TextAnchor::Middle;
    t.baseline = TextBaseline::Central;
    t.bold = true;
    t.x = left + width / 2;
    t.y = top + main_h / 2;
    canvas.push(std::move(t));
  } else {
    for (std::size_t b = 0; b < n; ++b) {
      const double xc = map_x(main, main_x, (e[b] + e[b + 1]) / 2);
      const double v = ch.data_y[b];
      // The errors are distances from the value, unlike the bands, whose lo and hi are positions
      // on the axis. A value of 10 with errors 3 and 4 gives a bar from 7 to 14.
      canvas.error_bar(LineStyle{observed, 1.0, std::nullopt}, xc, map_y(main, main_y, v - ch.data_yerr_lo[b]),
                       map_y(main, main_y, v + ch.data_yerr_hi[b]), 0);
      canvas.marker(MarkerStyle{observed, 2.5, false, true}, xc, map_y(main, main_y, v));
    }
  }
  end_clip_group(canvas);

  const std::size_t ratio_axes_begin = canvas.elements.size();
  draw_axes(canvas, ratio, ratio_x, ratio_y, config);
  // This call belongs directly after the ratio axes: the current element count serves as the end
  // of their range, and anything pushed in between would be searched for labels too.
  clear_bottom_tick_label(canvas, main_axes_begin, main_axes_end, ratio_axes_begin, canvas.elements.size());
  begin_clip_group(canvas, canvas.push_clip(ratio.x, ratio.y, ratio.width, ratio.height));
  // Data and simulation agree at a ratio of 1, which the dashed line marks.
  const double yr = map_y(ratio, ratio_y, 1.0);
  canvas.push(svg::Line{LineStyle{Color{150, 150, 150, 1.0}, 0.6, std::string("6 3")}, left, yr, left + width, yr});
  // The ratio band depends neither on blinding nor on the switch for the MC band.
  if (ch.ratio_band) {
    const ShapeStyle shade{Color{0, 0, 0, 0.1}, std::nullopt, 1.0};
    for (std::size_t b = 0; b < n; ++b) {
      canvas.push(bin_rect(ratio, ratio_x, ratio_y, e[b], e[b + 1], ch.ratio_band->lo[b], ch.ratio_band->hi[b], shade));
    }
  }
  // The ratio lists were length-checked only for unblinded data, so they may be indexed only under
  // this condition.
  if (!blinded) {
    for (std::size_t b = 0; b < n; ++b) {
      const double xc = map_x(ratio, ratio_x, (e[b] + e[b + 1]) / 2);
      const double r = ch.ratio_y[b];
      canvas.error_bar(LineStyle{observed, 0.8, std::nullopt}, xc, map_y(ratio, ratio_y, r - ch.ratio_yerr_lo[b]),
                       map_y(ratio, ratio_y, r + ch.ratio_yerr_hi[b]), 0);
      canvas.marker(MarkerStyle{observed, 2.0, false, true}, xc, map_y(ratio, ratio_y, r));
    }
  }
  end_clip_group(canvas);

  // The channel name is added after both clip groups are closed, so it lies on top of the
  // histograms.
  svg::Text title;
  title.content = ch.channel_name;
  title.color = Color{0, 0, 0, 1.0};
  title.size = config.font.size;
  title.bold = true;
  title.x = left + 5;
  title.y = top + 14;
  canvas.push(std::move(title));

  std::vector<LegendEntry> entries;
  entries.reserve(ch.samples.size() + 1);
  for (std::size_t i = 0; i < ch.samples.size(); ++i) {
    entries.push_back({ch.samples[i].name, legend_symbol::Swatch{}, sample_color(i)});
  }
  // The data entry follows the samples and is listed for a blinded channel as well.
  entries.push_back({"Data", legend_symbol::Marker{}, observed});
  draw_legend(canvas, main, entries, false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::distributions
