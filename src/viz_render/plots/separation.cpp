/*
 * Overlays the two shapes of the first channel as histograms on common axes; further channels are
 * not drawn. Missing channels or an empty signal shape lead to a placeholder, while mismatched
 * list lengths lead to an error. The axes are built from the data, the prologue turns them into a
 * plot area, and the bars are mapped through both. The bars lie between the begin and end of the
 * clip group; the caption and legend come after it.
 */
#include "viz_render/plots/separation.hpp"

#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/lengths.hpp"

namespace tl_viz_render::plots::separation {

SvgResult render(const tl_viz::separation::SeparationArtifact& a, const VizConfig& config) {
  // The order of the two tests matters: front() is undefined on an empty list.
  if (a.channels.empty() || a.channels.front().signal_shape.empty()) return placeholder_svg("No separation data");
  const auto& ch = a.channels.front();
  const std::size_t n = ch.signal_shape.size();
  // The n signal bins need n + 1 edges, since bar i spans edges i and i + 1.
  if (auto e = require_length("separation", "bin_edges", ch.bin_edges.size(), n + 1)) {
    return std::unexpected(std::move(*e));
  }
  if (auto e = require_length("separation", "background_shape", ch.background_shape.size(), n)) {
    return std::unexpected(std::move(*e));
  }
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  double m = 0.0;
  for (double v : ch.signal_shape) m = std::fmax(m, v);
  for (double v : ch.background_shape) m = std::fmax(m, v);
  const Axis xa = Axis::auto_linear(6, ch.bin_edges.front(), ch.bin_edges.back());
  // The extra 20% leaves headroom above the tallest bin: a peak of 0.25 asks for an axis up to
  // 0.3.
  Axis ya = Axis::auto_linear(5, 0.0, 1.2 * m);
  ya.title = "Normalised";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);
  auto bars = [&](const std::vector<double>& shape, Color color) {
    Color fill = color;
    fill.a = 0.3;
    const ShapeStyle style{fill, Stroke{color, 1.0}, 1.0};
    for (std::size_t i = 0; i < n; ++i) {
      const double x0 = map_x(r, xa, ch.bin_edges[i]);
      const double y = map_y(r, ya, shape[i]);
      // SVG y grows downwards, so the bar's top is its y and its height is the distance from there
      // down to the mapped zero.
      canvas.push(svg::Rect{style, x0, y, map_x(r, xa, ch.bin_edges[i + 1]) - x0, map_y(r, ya, 0.0) - y});
    }
  };
  bars(ch.signal_shape, config.colors.expected);
  bars(ch.background_shape, config.colors.signal);
  end_clip_group(canvas);

  svg::Text t;
  t.content = ch.channel_name + ": sep = " + fixed(ch.separation, 4);
  t.color = Color{0, 0, 0, 1.0};
  t.size = config.font.size;
  t.x = r.x + 5;
  t.y = r.y + 14;
  canvas.push(std::move(t));
  draw_legend(canvas, r,
              {{"Signal", legend_symbol::Swatch{}, config.colors.expected},
               {"Background", legend_symbol::Swatch{}, config.colors.signal}},
              false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::separation
