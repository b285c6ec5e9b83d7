/*
 * Draws each contour as a line with a text label at its first point, then marks the best fit on
 * top. Axis ranges come from the grid values, not from the contours, and whatever lies outside the
 * plot area is clipped.
 */
#include "viz_render/plots/contour.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"

namespace tl_viz_render::plots::contour {

SvgResult render(const tl_viz::contour::ContourArtifact& a, const VizConfig& config) {
  // The placeholder appears only if both lists are empty; grid points without contours still give
  // axes and the best-fit marker.
  if (a.contours.empty() && a.grid_points.empty()) return placeholder_svg("No contour data");
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  // An axis without grid values falls back to 0..1, because front and back need an element.
  Axis xa =
      a.x_values.empty() ? Axis::auto_linear(6, 0, 1) : Axis::auto_linear(6, a.x_values.front(), a.x_values.back());
  Axis ya =
      a.y_values.empty() ? Axis::auto_linear(6, 0, 1) : Axis::auto_linear(6, a.y_values.front(), a.y_values.back());
  xa.title = a.x_label;
  ya.title = a.y_label;
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  Color faded = config.colors.expected;
  faded.a = 0.6;
  const Color colors[3] = {config.colors.expected, faded, config.colors.signal};
  for (std::size_t i = 0; i < a.contours.size(); ++i) {
    const auto& line = a.contours[i];
    // The three colours repeat, so contour 3 looks like contour 0.
    const Color color = colors[i % 3];
    const std::size_t n = std::min(line.x.size(), line.y.size());
    // The label below reads pts.front(), so an empty contour has to be skipped. A single point
    // gets its label but no line.
    if (n == 0) continue;
    std::vector<Point> pts;
    pts.reserve(n);
    for (std::size_t j = 0; j < n; ++j) pts.emplace_back(map_x(r, xa, line.x[j]), map_y(r, ya, line.y[j]));
    if (n >= 2) canvas.polyline(pts, LineStyle{color, 1.5, std::nullopt});
    svg::Text t;
    t.content = line.cl_label;
    t.color = color;
    t.size = 0.8 * config.font.tick_size;
    t.x = pts.front().first + 3;
    t.y = pts.front().second - 3;
    canvas.push(std::move(t));
  }
  canvas.marker(MarkerStyle{config.colors.observed, 4.0, true, false}, map_x(r, xa, a.x_hat), map_y(r, ya, a.y_hat));
  end_clip_group(canvas);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::contour
