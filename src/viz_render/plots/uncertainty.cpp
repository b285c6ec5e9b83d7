/*
 * Draws one 22-unit row per group and a final bold row for the total, all through the same row
 * lambda. No groups gives a placeholder. The label column is measured first to fix the area, then
 * the largest magnitude, total included, fixes the bar scale. Rows must come after both, since
 * they are placed and sized from them.
 */
#include "viz_render/plots/uncertainty.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::uncertainty {

namespace {

svg::Text text(std::string content, double x, double y, double size, TextAnchor anchor, bool bold) {
  svg::Text t = svg::text(std::move(content), x, y, size, Color{0, 0, 0, 1.0}, anchor, TextBaseline::Central);
  t.bold = bold;
  return t;
}

}  // namespace

SvgResult render(const tl_viz::uncertainty::UncertaintyBreakdownArtifact& a, const VizConfig& config) {
  if (a.groups.empty()) return placeholder_svg("No uncertainty data");
  const double n = static_cast<double>(a.groups.size());
  constexpr double h = 22.0;
  // The extra row is the total. The floor of 230 holds up to 4 groups, where the sum is 210.
  auto canvas_r = Canvas::create(config.figure.width, std::max((n + 1) * h + 100, 230.0));
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const double ts = config.font.tick_size;
  double W = measure_text(canvas.font.regular, "Total", ts).width;
  for (const auto& g : a.groups) W = std::max(W, measure_text(canvas.font.regular, g.name, ts).width);
  const PlotRect area{W + 25, 35, canvas.width - W - 40, (n + 1) * h};
  draw_experiment_header(canvas, area, config);

  double m = std::fabs(a.total);
  // Without this reset a NaN total would survive into the scale if every impact were NaN as well.
  if (std::isnan(m)) m = 0.0;
  for (const auto& g : a.groups) m = std::fmax(m, std::fabs(g.impact));
  // The longest bar takes 1/1.2 of the width, leaving space for its number. At width 480 and a
  // maximum of 0.2 the scale is 2000 and that bar is 400 long. The 0.001 floor prevents division
  // by zero.
  const double scale = area.width / (1.2 * std::max(m, 0.001));
  const std::vector<Color> palette = palette_colors(config.palette);
  auto row = [&](std::size_t i, const std::string& label, double value, Color fill, bool total) {
    const double cy = 35 + h * (static_cast<double>(i) + 0.5);
    canvas.push(text(label, area.x - 5, cy, ts, TextAnchor::End, total));
    // Length uses the magnitude, so negative impacts also grow to the right; the sign survives
    // only in the printed value.
    const double len = std::fabs(value) * scale;
    canvas.push(svg::Rect{ShapeStyle{fill, std::nullopt, 1.0}, area.x, cy - 6.6, len, 13.2});
    canvas.push(text(fixed(value, 4), area.x + len + 4, cy, 0.85 * ts, TextAnchor::Start, total));
  };
  for (std::size_t i = 0; i < a.groups.size(); ++i) {
    Color c = palette[i % palette.size()];
    c.a = 0.8;
    row(i, a.groups[i].name, a.groups[i].impact, c, false);
  }
  row(a.groups.size(), "Total", a.total, Color{60, 60, 60, 1.0}, true);
  // This is the border between the last group's row and the total's row.
  const double ys = 35 + h * n;
  canvas.push(svg::Line{LineStyle{Color{200, 200, 200, 1.0}, 0.5, std::nullopt}, area.x, ys, area.x + area.width, ys});
  draw_frame(canvas, area);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::uncertainty
