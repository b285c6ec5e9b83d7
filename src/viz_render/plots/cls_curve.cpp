/*
 * Draws a CLs scan in layers, where each later layer covers the earlier ones: axes, wide band,
 * narrow band, expected curve, observed curve, then the alpha line with its label. All of the data
 * goes through the same pair of axes, so curves and bands line up. The data layers sit inside a
 * clip group, and the legend is added after that group is closed.
 */
#include "viz_render/plots/cls_curve.hpp"

#include <algorithm>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::cls_curve {

namespace {

// A log axis has no place for zero or negative values, so they are raised to this floor before
// mapping. It lies a decade under the 0.001 passed to auto_log.
constexpr double kFloor = 1e-4;

std::vector<Point> curve(const PlotRect& r, const Axis& xa, const Axis& ya, const std::vector<double>& mu,
                         const std::vector<double>& y) {
  // The shorter list sets the number of points, and extra values in the other are ignored.
  const std::size_t n = std::min(mu.size(), y.size());
  std::vector<Point> pts;
  pts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pts.emplace_back(map_x(r, xa, mu[i]), map_y(r, ya, std::max(y[i], kFloor)));
  return pts;
}

Color translucent(Color c) {
  c.a = 0.5;
  return c;
}

}  // namespace

SvgResult render(const tl_viz::cls::ClsCurveArtifact& a, const VizConfig& config) {
  if (a.mu_values.empty()) return placeholder_svg("No CLs data");
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  // The range comes from the first and last mu, not from a search for the extremes, so the scan
  // has to be in order. The empty check above makes front and back valid.
  Axis xa = Axis::auto_linear(6, a.mu_values.front(), a.mu_values.back());
  xa.title = "\u03BC";
  Axis ya = Axis::auto_log(0.001, 1.0);
  ya.title = "CL\u209B";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  std::vector<double> xs;
  xs.reserve(a.mu_values.size());
  for (double mu : a.mu_values) xs.push_back(map_x(r, xa, mu));
  auto edge = [&](const std::vector<double>& series) {
    std::vector<double> out;
    out.reserve(series.size());
    for (double v : series) out.push_back(map_y(r, ya, std::max(v, kFloor)));
    return out;
  };
  // The expected series pair up from the outside in: 4 with 0 for the 2 sigma band, 3 with 1 for
  // the 1 sigma band, and 2 alone as the dashed central curve.
  canvas.fill_between(xs, edge(a.cls_exp[4]), edge(a.cls_exp[0]),
                      ShapeStyle{translucent(config.colors.band_2sigma), std::nullopt, 1.0});
  canvas.fill_between(xs, edge(a.cls_exp[3]), edge(a.cls_exp[1]),
                      ShapeStyle{translucent(config.colors.band_1sigma), std::nullopt, 1.0});
  canvas.polyline(curve(r, xa, ya, a.mu_values, a.cls_exp[2]), LineStyle{config.colors.expected, 1.2, "6 3"});
  canvas.polyline(curve(r, xa, ya, a.mu_values, a.cls_obs), LineStyle{config.colors.observed, 1.5, std::nullopt});

  const Color alpha_color{200, 60, 60, 1.0};
  const double y_alpha = map_y(r, ya, a.alpha);
  canvas.push(svg::Line{LineStyle{alpha_color, 0.8, "4 2"}, r.x, y_alpha, r.x + r.width, y_alpha});
  svg::Text label;
  label.content = "\u03B1 = " + shortest(a.alpha);
  label.color = alpha_color;
  label.size = 0.8 * config.font.tick_size;
  label.anchor = TextAnchor::End;
  // The label ends 4 units inside the right edge and sits 4 above the line, as page y grows
  // downward.
  label.x = r.x + r.width - 4;
  label.y = y_alpha - 4;
  canvas.push(std::move(label));
  end_clip_group(canvas);

  const std::vector<LegendEntry> entries{
      {"Observed", legend_symbol::Line{}, config.colors.observed},
      {"Expected", legend_symbol::Line{"6 3"}, config.colors.expected},
      {"\u00B11\u03C3", legend_symbol::Swatch{}, config.colors.band_1sigma},
      {"\u00B12\u03C3", legend_symbol::Swatch{}, config.colors.band_2sigma},
  };
  draw_legend(canvas, r, entries, false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::cls_curve
