/*
 * Scans the templates and the interpolated histogram for the highest bin, sets the axes from that
 * and the outer bin edges, then turns each histogram into a step polyline. Legend entries are
 * collected in the same pass as the curves, so colours and dashes agree. The interpolated curve
 * goes on after the templates and so lies over them.
 */
#include "viz_render/plots/morphing.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::morphing {

SvgResult render(const tl_viz::morphing::MorphingArtifact& a, const VizConfig& config) {
  const auto& e = a.bin_edges;
  // One bin needs two edges; this also protects front(), back() and the size() - 1 below.
  if (e.size() < 2) return placeholder_svg("No morphing data");
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  // Starting at zero means negative contents never set the top, and fmax ignores NaN.
  double ymax = 0.0;
  for (const auto& t : a.templates) {
    for (double v : t.bin_contents) ymax = std::fmax(ymax, v);
  }
  for (double v : a.interpolated) ymax = std::fmax(ymax, v);
  Axis xa = Axis::auto_linear(6, e.front(), e.back());
  xa.title = a.observable_label;
  Axis ya = Axis::auto_linear(5, 0, 1.2 * ymax);
  ya.title = "Events";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  auto steps = [&](const std::vector<double>& v) {
    // A list shorter than the bins ends its outline early, and values beyond the last bin are
    // ignored, so e[i + 1] stays in range.
    const std::size_t m = std::min(v.size(), e.size() - 1);
    std::vector<Point> pts;
    pts.reserve(2 * m);
    for (std::size_t i = 0; i < m; ++i) {
      const double y = map_y(r, ya, v[i]);
      // Two points per bin at the same height; the polyline joins neighbouring bins with the
      // vertical step. Edges 0, 1, 2 with contents 5, 3 give (0,5), (1,5), (1,3), (2,3).
      pts.emplace_back(map_x(r, xa, e[i]), y);
      pts.emplace_back(map_x(r, xa, e[i + 1]), y);
    }
    return pts;
  };
  const std::vector<Color> palette = palette_colors(config.palette);
  std::vector<LegendEntry> entries;
  entries.reserve(a.templates.size() + 1);
  for (std::size_t k = 0; k < a.templates.size(); ++k) {
    // Colours repeat once the palette runs out, which requires a palette with at least one entry.
    const Color c = palette[k % palette.size()];
    canvas.polyline(steps(a.templates[k].bin_contents), LineStyle{c, 1.0, std::nullopt});
    entries.push_back({a.templates[k].label, legend_symbol::Line{}, c});
  }
  if (!a.interpolated.empty()) {
    canvas.polyline(steps(a.interpolated), LineStyle{config.colors.observed, 1.5, std::string("6 3")});
    entries.push_back({"Interp. (" + a.parameter_label + " = " + fixed(a.target_value, 2) + ")",
                       legend_symbol::Line{std::string("6 3")}, config.colors.observed});
  }
  end_clip_group(canvas);
  draw_legend(canvas, r, entries, false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::morphing
