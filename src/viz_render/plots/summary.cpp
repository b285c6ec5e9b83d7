/*
 * Draws one 28-unit row per entry: label, error bar, marker and the numbers in text. No entries
 * gives a placeholder. A first pass over the entries measures the labels and a second finds the
 * value range, because X needs both the area and the range before a row can be placed. The same
 * range feeds the printed scale, which returns the height for the parameter title.
 */
#include "viz_render/plots/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::summary {

SvgResult render(const tl_viz::summary::SummaryArtifact& a, const VizConfig& config) {
  if (a.entries.empty()) return placeholder_svg("No summary data");
  const double n = static_cast<double>(a.entries.size());
  constexpr double h = 28.0;
  // The floor of 200 holds up to 3 rows (3 * 28 + 100 = 184); 4 rows give 212.
  auto canvas_r = Canvas::create(config.figure.width, std::max(n * h + 100, 200.0));
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const double ts = config.font.tick_size;
  double W = 0.0;
  for (const auto& e : a.entries) W = std::max(W, measure_text(canvas.font.regular, e.label, ts).width);
  const PlotRect area{W + 25, 35, canvas.width - W - 40, n * h};
  draw_experiment_header(canvas, area, config);

  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const auto& e : a.entries) {
    // Two sigma are reserved although one is drawn, which leaves room beside the bar for the value
    // text.
    lo = std::fmin(lo, e.mu_hat - 2 * e.sigma);
    hi = std::fmax(hi, e.mu_hat + 2 * e.sigma);
  }
  double span = hi - lo;
  // The minimum only sets the padding, but it keeps r1 - r0 above zero when a single entry has
  // sigma 0: r0 and r1 then lie 0.015 either side of the value. The negated test also catches a
  // NaN span.
  if (!(span >= 0.1)) span = 0.1;
  const double r0 = lo - 0.15 * span;
  const double r1 = hi + 0.15 * span;
  // For a single entry of 1.0 with sigma 0.2 the range is 0.6..1.4, padded by 0.12 to 0.48..1.52,
  // so 1.0 maps to the middle of the area.
  auto X = [&](double v) { return area.x + area.width * (v - r0) / (r1 - r0); };

  const std::vector<Color> palette = palette_colors(config.palette);
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& e = a.entries[i];
    // Colours repeat once there are more entries than palette colours; the modulo needs a
    // non-empty palette.
    const Color c = palette[i % palette.size()];
    const double cy = 35 + h * (static_cast<double>(i) + 0.5);
    svg::Text label;
    label.content = e.label;
    label.color = Color{0, 0, 0, 1.0};
    label.size = ts;
    label.anchor = TextAnchor::End;
    label.baseline = TextBaseline::Central;
    label.x = area.x - 5;
    label.y = cy;
    canvas.push(std::move(label));
    canvas.error_bar_h(LineStyle{c, 1.5, std::nullopt}, X(e.mu_hat - e.sigma), X(e.mu_hat + e.sigma), cy, 6);
    canvas.marker(MarkerStyle{c, 3.5, false, true}, X(e.mu_hat), cy);
    svg::Text value;
    value.content = fixed(e.mu_hat, 3) + " \u00B1 " + fixed(e.sigma, 3);
    value.color = Color{100, 100, 100, 1.0};
    value.size = 0.85 * ts;
    value.baseline = TextBaseline::Central;
    value.x = X(e.mu_hat + e.sigma) + 6;
    value.y = cy;
    canvas.push(std::move(value));
  }
  // The scale of the values under the rows, titled with the parameter's name.
  const double title_y = draw_x_scale(canvas, area, linear_scale(6, r0, r1), config);
  svg::Text poi;
  poi.content = a.meta.poi_name;
  poi.color = Color{0, 0, 0, 1.0};
  poi.size = config.font.label_size;
  poi.anchor = TextAnchor::Middle;
  poi.x = area.x + area.width / 2;
  poi.y = title_y;
  canvas.push(std::move(poi));
  draw_frame(canvas, area);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::summary
