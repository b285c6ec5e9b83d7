/*
 * Draws two panels that share the same rows: impact bars on the left, pulls with constraints on
 * the right. The input lists are checked against the row count before anything is indexed, and a
 * mismatch is returned as an error. The label width fixes where the panels start, and the largest
 * impact fixes the scale of the left one. The left panel's scale must be drawn before the right
 * panel's title, because both titles use the height it returns. A colour key for the two impact
 * directions closes the plot at the bottom.
 */
#include "viz_render/plots/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/plots/lengths.hpp"

namespace tl_viz_render::plots::ranking {

namespace {

constexpr Color kBlack{0, 0, 0, 1.0};

Color with_alpha(Color c, double a) {
  c.a = a;
  return c;
}

svg::Text text(std::string content, double x, double y, double size, TextAnchor anchor, TextBaseline baseline) {
  return svg::text(std::move(content), x, y, size, kBlack, anchor, baseline);
}

}  // namespace

SvgResult render(const tl_viz::ranking::RankingArtifact& a, const VizConfig& config) {
  if (a.names.empty()) return placeholder_svg("No ranking entries");
  // A top_n larger than the list is ignored and all names are shown. A top_n of 0 is accepted and
  // gives zero rows, which the later code has to cope with.
  const std::size_t rows =
      config.ranking.top_n && *config.ranking.top_n <= a.names.size() ? *config.ranking.top_n : a.names.size();
  const std::pair<const char*, const std::vector<double>*> lists[] = {{"delta_mu_up", &a.delta_mu_up},
                                                                      {"delta_mu_down", &a.delta_mu_down},
                                                                      {"pull", &a.pull},
                                                                      {"constraint", &a.constraint}};
  // The loops below index these four lists up to rows without further checks, so this has to come
  // first.
  for (const auto& [field, list] : lists) {
    if (auto e = require_length("ranking", field, list->size(), rows)) return std::unexpected(std::move(*e));
  }
  const double n = static_cast<double>(rows);
  // The floor of 280 applies up to 8 rows (8 * 20 + 110 = 270); 9 rows give 290.
  auto canvas_r = Canvas::create(config.figure.width, std::max(n * 20 + 110, 280.0));
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const double T = config.font.tick_size;
  double u = 25.0;
  if (rows > 0) {
    double w = 0.0;
    for (std::size_t i = 0; i < rows; ++i) w = std::max(w, measure_text(canvas.font.regular, a.names[i], T).width);
    u = w + 10 + 15;
  }
  const double A = canvas.width - u - 15;
  const PlotRect impact{u, 35, 0.65 * A, n * 20};
  // The panels split the width A as 65% and 35%, with the 8-unit gap taken from the right one, so
  // this panel ends 15 units before the canvas edge.
  const PlotRect pulls{u + 0.65 * A + 8, 35, A - 0.65 * A - 8, n * 20};
  const double bottom = 35 + n * 20;
  draw_experiment_header(canvas, impact, config);

  double D = 0.0;
  for (std::size_t i = 0; i < rows; ++i)
    D = std::fmax(D, std::fmax(std::fabs(a.delta_mu_up[i]), std::fabs(a.delta_mu_down[i])));
  const double E = u + impact.width / 2;
  // The largest impact reaches 1/1.15 of the half width. With D = 0.1 and a 460-wide panel, s is
  // 2000 and that bar is 200 long out of 230. The floor of 0.01 avoids a division by zero when all
  // impacts are zero.
  const double s = impact.width / (std::max(D, 0.01) * 2 * 1.15);
  const ShapeStyle up_fill{with_alpha(config.colors.expected, 0.7), std::nullopt, 1.0};
  const ShapeStyle down_fill{with_alpha(config.colors.signal, 0.7), std::nullopt, 1.0};
  auto bar = [&](double impact_value, double y, const ShapeStyle& fill) {
    const double b = std::fabs(s * impact_value);
    // Written as a negated comparison so that a NaN length is skipped along with the tiny ones.
    if (!(b > 0.01)) return;
    canvas.push(svg::Rect{fill, impact_value >= 0 ? E : E - b, y, b, 4.4});
  };
  for (std::size_t i = 0; i < rows; ++i) {
    const double y = (static_cast<double>(i) + 0.5) * 20 + 35;
    canvas.push(text(a.names[i], u - 5, y, T, TextAnchor::End, TextBaseline::Central));
    // The up bar fills the 4.4 units above the row centre and the down bar the 4.4 below, so they
    // never cover each other even when both impacts have the same sign.
    bar(a.delta_mu_up[i], y - 4.4, up_fill);
    bar(a.delta_mu_down[i], y, down_fill);
  }
  const LineStyle centre{Color{100, 100, 100, 1.0}, 0.5, std::string("6 3")};
  canvas.push(svg::Line{centre, E, 35, E, bottom});
  draw_frame(canvas, impact);
  // The impact scale in the units of the parameter of interest, under the panel.
  const double span = std::max(D, 0.01) * 1.15;
  const double title_y = draw_x_scale(canvas, impact, linear_scale(5, -span, span), config);
  canvas.push(text("\u0394" + config.ranking.poi_label, E, title_y, T, TextAnchor::Middle, TextBaseline::Auto));

  const double I = pulls.x + pulls.width / 2;
  // A quarter of the width per unit makes this panel run from -2 to 2, so the band from I - N to I
  // + N marks -1..1.
  const double N = pulls.width / 4;
  canvas.push(
      svg::Rect{ShapeStyle{with_alpha(config.colors.band_1sigma, 0.3), std::nullopt, 1.0}, I - N, 35, 2 * N, n * 20});
  canvas.push(svg::Line{centre, I, 35, I, bottom});
  for (std::size_t i = 0; i < rows; ++i) {
    const double y = (static_cast<double>(i) + 0.5) * 20 + 35;
    canvas.error_bar_h(LineStyle{kBlack, 1.0, std::nullopt}, I + N * (a.pull[i] - a.constraint[i]),
                       I + N * (a.pull[i] + a.constraint[i]), y, 3);
    canvas.marker(MarkerStyle{kBlack, 2.5, false, true}, I + N * a.pull[i], y);
  }
  draw_frame(canvas, pulls);
  canvas.push(
      text("(\u03B8\u0302 \u2212 \u03B8\u2080) / \u0394\u03B8", I, title_y, T, TextAnchor::Middle, TextBaseline::Auto));

  const double K = canvas.height - 20;
  canvas.push(svg::Rect{up_fill, u, K - 4, 10, 8});
  canvas.push(text("+1\u03C3 post-fit impact", u + 14, K, 0.9 * T, TextAnchor::Start, TextBaseline::Central));
  canvas.push(svg::Rect{down_fill, u + 130, K - 4, 10, 8});
  canvas.push(text("\u22121\u03C3 post-fit impact", u + 144, K, 0.9 * T, TextAnchor::Start, TextBaseline::Central));
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::ranking
