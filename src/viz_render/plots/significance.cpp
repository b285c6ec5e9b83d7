/*
 * Plots two curves of Z against the scanned value over horizontal reference lines. An empty scan
 * gives a placeholder. Both curves contribute to the y range, and the axes then define the area
 * that curves and reference lines are mapped into. The reference lines are pushed before the
 * curves so that the curves lie on top, and the legend follows once the clip group is closed.
 */
#include "viz_render/plots/significance.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"

namespace tl_viz_render::plots::significance {

SvgResult render(const tl_viz::significance::SignificanceScanArtifact& a, const VizConfig& config) {
  if (a.scan_values.empty()) return placeholder_svg("No significance data");
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  double m = 0.0;
  for (double v : a.z_obs_values) m = std::fmax(m, v);
  for (double v : a.z_exp_values) m = std::fmax(m, v);
  // The range is taken from the first and last scan points, not from a search for the extremes, so
  // it relies on the scan being ordered.
  Axis xa = Axis::auto_linear(6, a.scan_values.front(), a.scan_values.back());
  xa.title = a.scan_label;
  // The floor of 5.5 keeps the 5 sigma line in view for weak results: with a peak of 2 the axis is
  // still asked to reach 6.05.
  Axis ya = Axis::auto_linear(5, 0.0, 1.1 * std::max(m, 5.5));
  ya.title = "Local significance (Z)";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  const Color ref{180, 80, 80, 1.0};
  for (double z : {3.0, 5.0}) {
    const double y = map_y(r, ya, z);
    canvas.push(svg::Line{LineStyle{ref, 0.7, std::string("6 3")}, r.x, y, r.x + r.width, y});
    svg::Text t;
    t.content = z == 3.0 ? "3\u03C3" : "5\u03C3";
    t.color = ref;
    t.size = 0.8 * config.font.tick_size;
    t.anchor = TextAnchor::End;
    t.x = r.x + r.width - 4;
    t.y = y - 4;
    canvas.push(std::move(t));
  }
  auto curve = [&](const std::vector<double>& z) {
    // Only points that have both a scan value and a Z are used, so a shorter or empty Z list
    // shortens its curve instead of reading past the end.
    const std::size_t n = std::min(a.scan_values.size(), z.size());
    std::vector<Point> pts;
    pts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pts.emplace_back(map_x(r, xa, a.scan_values[i]), map_y(r, ya, z[i]));
    return pts;
  };
  canvas.polyline(curve(a.z_obs_values), LineStyle{config.colors.observed, 1.5, std::nullopt});
  canvas.polyline(curve(a.z_exp_values), LineStyle{config.colors.expected, 1.2, std::string("6 3")});
  end_clip_group(canvas);

  draw_legend(canvas, r,
              {{"Z observed", legend_symbol::Line{}, config.colors.observed},
               {"Z expected", legend_symbol::Line{std::string("6 3")}, config.colors.expected}},
              false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::significance
