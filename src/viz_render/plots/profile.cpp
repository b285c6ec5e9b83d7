#include "viz_render/plots/profile.hpp"

#include <algorithm>
#include <cmath>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::profile {

SvgResult render(const tl_viz::profile::ProfileCurveArtifact& a, const VizConfig& config) {
  if (a.mu_values.empty()) return placeholder_svg("No profile data");
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  Axis xa = Axis::auto_linear(6, a.mu_values.front(), a.mu_values.back());
  xa.title = "\u03BC";
  double y_max = 0.0;
  for (double v : a.twice_delta_nll) y_max = std::fmax(y_max, v);
  y_max = std::clamp(y_max, 4.0, 10.0);
  Axis ya = Axis::auto_linear(5, 0.0, y_max);
  ya.title = "2\u0394NLL";
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  const std::size_t n = std::min(a.mu_values.size(), a.twice_delta_nll.size());
  std::vector<Point> pts;
  pts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pts.emplace_back(map_x(r, xa, a.mu_values[i]), map_y(r, ya, a.twice_delta_nll[i]));
  }
  canvas.polyline(pts, LineStyle{config.colors.observed, 1.5, std::nullopt});

  const Color ref{180, 80, 80, 1.0};
  const double ts = config.font.tick_size;
  for (const auto& [level, text] : {std::pair{1.0, "1\u03C3"}, std::pair{3.84, "2\u03C3"}}) {
    const double y = map_y(r, ya, level);
    canvas.push(svg::Line{LineStyle{ref, 0.8, "6 3"}, r.x, y, r.x + r.width, y});
    svg::Text t;
    t.content = text;
    t.color = ref;
    t.size = 0.85 * ts;
    t.anchor = TextAnchor::End;
    t.x = r.x + r.width - 4;
    t.y = y - 3;
    canvas.push(std::move(t));
  }

  const double x = r.x + r.width * xa.fraction(a.mu_hat);
  canvas.push(svg::Line{LineStyle{config.colors.expected, 0.8, "6 3"}, x, r.y, x, r.y + r.height});
  svg::Text t;
  t.content = "\u03BC\u0302 = " + fixed(a.mu_hat, 3);
  t.color = config.colors.expected;
  t.size = 0.85 * ts;
  t.anchor = TextAnchor::Start;
  t.x = x + 3;
  t.y = r.y + 12;
  canvas.push(std::move(t));
  end_clip_group(canvas);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::profile
