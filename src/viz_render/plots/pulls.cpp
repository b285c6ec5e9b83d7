/*
 * Draws one 20-unit row per entry into an SVG, in artifact order. An empty artifact yields a
 * placeholder, and a failed canvas creation is passed on as the error. Label widths are measured
 * first because they fix the plot area, which in turn fixes the centre and the unit that place
 * every pull. Shapes are pushed back to front: bands, zero line, rows, scale, frame.
 */
#include "viz_render/plots/pulls.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"

namespace tl_viz_render::plots::pulls {

namespace {

constexpr Color kBlack{0, 0, 0, 1.0};

Color with_alpha(Color c, double a) {
  c.a = a;
  return c;
}

}  // namespace

SvgResult render(const tl_viz::pulls::PullsArtifact& a, const VizConfig& config) {
  if (a.entries.empty()) return placeholder_svg("No pull entries");
  const double n = static_cast<double>(a.entries.size());
  const double h = 20.0;
  auto canvas_r = Canvas::create(config.figure.width, h * n + 80);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const double ts = config.font.tick_size;
  double labelw = 0.0;
  for (const auto& e : a.entries) labelw = std::max(labelw, measure_text(canvas.font.regular, e.name, ts).width);
  // The area starts 25 units right of the widest label's width and stops 15 short of the canvas
  // edge: a 600-wide canvas with 80-wide labels gives 105 to 585.
  const PlotRect area{labelw + 25, 35, canvas.width - labelw - 40, h * n};
  const double c = area.x + area.width / 2;
  const double B = area.y + area.height;
  // A sixth of the width per unit of pull makes -3..3 fill the area. At width 480 a unit is 80, so
  // a pull of -1.5 lands 120 left of the centre.
  const double u = area.width / 6;
  draw_experiment_header(canvas, area, config);

  const ShapeStyle band2{with_alpha(config.colors.band_2sigma, 0.35), std::nullopt, 1.0};
  const ShapeStyle band1{with_alpha(config.colors.band_1sigma, 0.35), std::nullopt, 1.0};
  canvas.push(svg::Rect{band2, c - 2 * u, area.y, 4 * u, area.height});
  canvas.push(svg::Rect{band1, c - u, area.y, 2 * u, area.height});
  canvas.push(svg::Line{LineStyle{Color{100, 100, 100, 1.0}, 0.6, std::string("6 3")}, c, area.y, c, B});

  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& e = a.entries[i];
    const double y = area.y + h * (static_cast<double>(i) + 0.5);
    canvas.push(svg::text(e.name, area.x - 5, y, ts, kBlack, TextAnchor::End, TextBaseline::Central));
    const double px = c + u * e.pull;
    // Near-zero pulls get no bar, but their error bar and marker are still drawn. For the others,
    // min and fabs keep the rectangle's width positive on either side of the centre.
    if (std::fabs(px - c) > 0.01) {
      const Color bar = e.pull < 0 ? config.colors.negative_pull : config.colors.positive_pull;
      canvas.push(svg::Rect{ShapeStyle{with_alpha(bar, 0.7), std::nullopt, 1.0}, std::min(px, c), y - 6,
                            std::fabs(px - c), 12});
    }
    canvas.error_bar_h(LineStyle{kBlack, 1.0, std::nullopt}, c + u * (e.pull - e.constraint),
                       c + u * (e.pull + e.constraint), y, 3);
    canvas.marker(MarkerStyle{kBlack, 2.0, false, true}, px, y);
  }

  for (int k = -3; k <= 3; ++k) {
    canvas.push(svg::text(std::to_string(k), c + u * k, B + 14, ts, Color{80, 80, 80, 1.0}, TextAnchor::Middle,
                          TextBaseline::Auto));
  }
  canvas.push(svg::text("(\u03B8\u0302 \u2212 \u03B8\u2080) / \u0394\u03B8", c, B + 28, config.font.label_size, kBlack,
                        TextAnchor::Middle, TextBaseline::Auto));
  draw_frame(canvas, area);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::pulls
