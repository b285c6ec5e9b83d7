#include "viz_render/plots/profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/text_box.hpp"

namespace tl_viz_render::plots::profile {

namespace {

struct Segment {
  Point a, b;
};

// Whether the segment passes through the box (clipped against it, Liang-Barsky).
bool crosses(const Segment& s, const Box& box) {
  const double dx = s.b.first - s.a.first;
  const double dy = s.b.second - s.a.second;
  double t0 = 0.0;
  double t1 = 1.0;
  const double p[] = {-dx, dx, -dy, dy};
  const double q[] = {s.a.first - box.x0, box.x1 - s.a.first, s.a.second - box.y0, box.y1 - s.a.second};
  for (int k = 0; k < 4; ++k) {
    if (p[k] == 0.0) {
      if (q[k] < 0) return false;
      continue;
    }
    const double t = q[k] / p[k];
    if (p[k] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  return !(std::isnan(t0) || std::isnan(t1));
}

}  // namespace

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
  const double R = r.x + r.width;
  const double B = r.y + r.height;
  std::vector<Segment> strong;  // lines a label must not lie under
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const Segment seg{pts[i - 1], pts[i]};
    if (std::isfinite(seg.a.first + seg.a.second + seg.b.first + seg.b.second)) strong.push_back(seg);
  }
  std::vector<Box> labels;
  std::vector<double> level_ys;
  // 2ΔNLL = 1 and 4 are the 1σ and 2σ intervals of one parameter.
  for (const auto& [level, text] : {std::pair{1.0, "1\u03C3"}, std::pair{4.0, "2\u03C3"}}) {
    const double y = map_y(r, ya, level);
    canvas.push(svg::Line{LineStyle{ref, 0.8, "6 3"}, r.x, y, R, y});
    strong.push_back({{r.x, y}, {R, y}});
    level_ys.push_back(y);
    svg::Text t = svg::text(text, R - 4, y - 3, 0.85 * ts, ref, TextAnchor::End, TextBaseline::Auto);
    // A line at the top edge takes its label below it, inside the plot.
    if (const Box b = text_box(canvas, t); b.y0 < r.y + 1) t.y = y + 3 + (t.y - b.y0);
    labels.push_back(text_box(canvas, t));
    canvas.push(std::move(t));
  }

  const double x = r.x + r.width * xa.fraction(a.mu_hat);
  canvas.push(svg::Line{LineStyle{config.colors.expected, 0.8, "6 3"}, x, r.y, x, B});
  strong.push_back({{x, r.y}, {x, B}});
  std::vector<Segment> faint;  // grid lines: avoided where the strong lines allow
  if (config.grid.show) {
    for (double v : xa.ticks) faint.push_back({{map_x(r, xa, v), r.y}, {map_x(r, xa, v), B}});
    for (double v : ya.ticks) faint.push_back({{r.x, map_y(r, ya, v)}, {R, map_y(r, ya, v)}});
  }

  svg::Text t = svg::text("\u03BC\u0302 = " + fixed(a.mu_hat, 3), x + 3, r.y + 12, 0.85 * ts, config.colors.expected,
                          TextAnchor::Start, TextBaseline::Auto);
  // How far the label's ink reaches above and below its baseline.
  const Box at_top = text_box(canvas, t);
  const double above = t.y - at_top.y0;
  const double below = at_top.y1 - t.y;
  // Candidate baselines: the usual one near the top, then just under and just over each level;
  // at each, right of the line and then left of it. The first with no line through it wins.
  std::vector<double> baselines{t.y};
  for (double y : level_ys) {
    baselines.push_back(y + 3 + above);
    baselines.push_back(y - 3 - below);
  }
  // Clear of the frame and of inward ticks.
  const double inset = (config.axes.tick_direction == "in" ? config.axes.tick_length : 0.0) + 1;
  double best_cost = std::numeric_limits<double>::infinity();
  svg::Text best = t;
  for (double baseline : baselines) {
    for (const bool right : {true, false}) {
      svg::Text c = t;
      c.y = baseline;
      c.anchor = right ? TextAnchor::Start : TextAnchor::End;
      c.x = right ? x + 3 : x - 3;
      const Box b = text_box(canvas, c);
      if (b.y0 < r.y + inset || b.y1 > B - inset) continue;
      double cost = b.x0 < r.x + inset || b.x1 > R - inset ? 1e6 : 0.0;
      for (const Box& l : labels) cost += l.overlaps(b) ? 1e6 : 0.0;
      for (const Segment& s : strong) cost += crosses(s, b) ? 1e3 : 0.0;
      for (const Segment& s : faint) cost += crosses(s, b) ? 1.0 : 0.0;
      if (cost < best_cost) {
        best_cost = cost;
        best = c;
      }
      if (cost == 0.0) break;
    }
    if (best_cost == 0.0) break;
  }
  canvas.push(std::move(best));
  end_clip_group(canvas);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::profile
