/*
 * Settles one value range first, from the injected values or else from the points, and fails
 * before a canvas exists if neither gives a finite one. Both axes share that range, and the two
 * lines and the points are drawn through the axis mappings inside a clip group. The fit summary
 * and legend follow once the group is closed.
 */
#include "viz_render/plots/injection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::injection {

SvgResult render(const tl_viz::injection::InjectionArtifact& a, const VizConfig& config) {
  if (a.points.empty()) return placeholder_svg("No injection data");
  // Starting from an inverted infinite range, fmin and fmax skip NaN, but an infinite value stays
  // in lo or hi and sends the code to the fallback below.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (double v : a.mu_injected_values) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  // Without a finite injected value the range comes from the points themselves.
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    // Reset, since the first pass may have left an infinity or a one-sided range behind.
    lo = std::numeric_limits<double>::infinity();
    hi = -lo;
    for (const auto& p : a.points) {
      if (!std::isfinite(p.mu_injected)) continue;
      lo = std::fmin(lo, p.mu_injected);
      hi = std::fmax(hi, p.mu_injected);
    }
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    return std::unexpected(
        RenderError{RenderError::Kind::Layout, "injection: no finite injected value to set the axis range"});
  }
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  // A tenth of the span on each side, and at least 0.01 so a single injected value still gives an
  // axis with some width: 0 to 2 becomes -0.2 to 2.2, and 1 alone becomes 0.99 to 1.01.
  const double pad = 0.1 * std::max(hi - lo, 0.1);
  Axis xa = Axis::auto_linear(6, lo - pad, hi + pad);
  Axis ya = Axis::auto_linear(6, lo - pad, hi + pad);
  xa.title = a.poi_label + " (injected)";
  ya.title = a.poi_label + " (fitted)";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  const Color ideal{180, 180, 180, 1.0};
  // Read back from the axis, so the line ends match the values at the left and right edges of the
  // area.
  const double x0 = xa.min;
  const double x1 = xa.max;
  canvas.push(
      svg::Line{LineStyle{ideal, 0.8, std::string("6 3")}, r.x, map_y(r, ya, x0), r.x + r.width, map_y(r, ya, x1)});
  // Slope and intercept come from the artifact; nothing is fitted here, and the same two numbers
  // feed the text below.
  const double k = a.linearity_slope;
  const double b = a.linearity_intercept;
  canvas.push(svg::Line{LineStyle{config.colors.expected, 1.2, std::nullopt}, r.x, map_y(r, ya, k * x0 + b),
                        r.x + r.width, map_y(r, ya, k * x1 + b)});
  for (const auto& p : a.points) {
    const double x = map_x(r, xa, p.mu_injected);
    canvas.error_bar(LineStyle{config.colors.observed, 1.0, std::nullopt}, x,
                     map_y(r, ya, p.mu_hat_mean - p.mu_hat_std), map_y(r, ya, p.mu_hat_mean + p.mu_hat_std), 3);
    canvas.marker(MarkerStyle{config.colors.observed, 3.0, false, true}, x, map_y(r, ya, p.mu_hat_mean));
  }
  end_clip_group(canvas);

  svg::Text t;
  t.content = "slope = " + fixed(k, 4) + ", intercept = " + fixed(b, 4);
  t.color = Color{0, 0, 0, 1.0};
  t.size = 0.9 * config.font.tick_size;
  t.x = r.x + 5;
  t.y = r.y + 14;
  canvas.push(std::move(t));
  draw_legend(canvas, r,
              {{"Data", legend_symbol::Marker{}, config.colors.observed},
               {"Fit", legend_symbol::Line{}, config.colors.expected},
               {"y = x", legend_symbol::Line{std::string("6 3")}, ideal}},
              false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::injection
