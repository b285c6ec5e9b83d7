/*
 * Draws the two annotations that belong to a plot area: a legend box inside its top-right corner
 * and a line of experiment text just above it. Both take the finished rectangle and measure their
 * text with the canvas fonts, the legend to size its box and the header to put the status after
 * the name.
 */
#include "viz_render/layout/legend.hpp"

#include <algorithm>

#include "viz_render/numfmt.hpp"

namespace tl_viz_render {

void draw_legend(Canvas& canvas, const PlotRect& rect, const std::vector<LegendEntry>& entries, bool framed, double f) {
  if (entries.empty()) return;
  const double s = 0.85 * f;
  double w = 0.0;
  for (const auto& e : entries) w = std::max(w, measure_text(canvas.font.regular, e.label, s).width);
  // Rows are h apart with 6 of padding above and below: font size 10 and three entries give rows
  // of 14, a box 54 high and a first row centred 13 below its top.
  const double h = f + 4;
  const double n = static_cast<double>(entries.size());
  // Beyond the widest label the box adds 32: the text starts 26 in, after the symbol, and 6 remain
  // on the right.
  const double bx = rect.x + rect.width - (w + 32) - 5;
  const double by = rect.y + 5;
  ShapeStyle box{Color{255, 255, 255, 0.9}, std::nullopt, 1.0};
  if (framed) box.stroke = Stroke{Color{200, 200, 200, 1.0}, 0.5};
  canvas.push(svg::Rect{box, bx, by, w + 32, n * h + 12});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LegendEntry& e = entries[i];
    const double cy = by + 6 + static_cast<double>(i) * h + h / 2;
    const double sy = cy - (f - 2) / 2;
    if (std::holds_alternative<legend_symbol::Swatch>(e.symbol)) {
      canvas.push(svg::Rect{ShapeStyle{e.color, std::nullopt, 1.0}, bx + 6, sy, 14, f - 2});
    } else if (const auto* l = std::get_if<legend_symbol::Line>(&e.symbol)) {
      canvas.push(svg::Line{LineStyle{e.color, 1.5, l->dash}, bx + 6, cy, bx + 20, cy});
    } else if (std::holds_alternative<legend_symbol::Marker>(e.symbol)) {
      canvas.marker(MarkerStyle{e.color, 3.0, false, true}, bx + 13, cy);
    } else {
      // The entry index keeps the pattern ids of hatched entries in this legend apart.
      canvas.hatch_rect("legend_hatch_" + std::to_string(i), e.color, bx + 6, sy, 14, f - 2, 4);
    }
    svg::Text t;
    t.content = e.label;
    t.color = Color{0, 0, 0, 1.0};
    t.size = s;
    t.anchor = TextAnchor::Start;
    t.baseline = TextBaseline::Central;
    t.x = bx + 26;
    t.y = cy;
    canvas.push(std::move(t));
  }
}

// The name is the switch for the whole header: without it, status, energy and luminosity are not
// drawn either, and axes_plot_area reserves only a small top margin.
void draw_experiment_header(Canvas& canvas, const PlotRect& rect, const VizConfig& config) {
  const ExperimentConfig& ex = config.experiment;
  if (ex.name.empty()) return;
  const double ls = config.font.label_size;
  const double y = rect.y - 6;
  const double x0 = rect.x + 0.02 * rect.width;
  svg::Text name;
  name.content = ex.name;
  name.color = Color{0, 0, 0, 1.0};
  name.size = 1.3 * ls;
  name.bold = true;
  name.x = x0;
  name.y = y;
  canvas.push(name);
  if (!ex.status.empty()) {
    // Has to use the bold face and the size the name is drawn with, or the status would overlap it
    // or drift away.
    const double wn = measure_text(canvas.font.bold, ex.name, 1.3 * ls).width;
    svg::Text status;
    status.content = ex.status;
    status.color = Color{0, 0, 0, 1.0};
    status.size = 1.3 * 0.85 * ls;
    status.italic = true;
    status.x = x0 + wn + 5;
    status.y = y;
    canvas.push(std::move(status));
  }
  // Values of zero or below are left out, and the comma appears only when both parts are present.
  std::string right;
  if (ex.sqrt_s_tev > 0) right += "\u221As = " + shortest(ex.sqrt_s_tev) + " TeV";
  if (ex.lumi_fb_inv > 0) {
    if (!right.empty()) right += ", ";
    right += shortest(ex.lumi_fb_inv) + " fb\u207B\u00B9";
  }
  if (!right.empty()) {
    svg::Text t;
    t.content = std::move(right);
    t.color = Color{80, 80, 80, 1.0};
    t.size = config.font.tick_size;
    t.anchor = TextAnchor::End;
    t.x = rect.x + rect.width;
    t.y = y;
    canvas.push(std::move(t));
  }
}

}  // namespace tl_viz_render
