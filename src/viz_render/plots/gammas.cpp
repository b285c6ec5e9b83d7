/*
 * Lays the entries out as rows of fixed height, so the canvas grows with their number while its
 * width comes from the config. The name column is measured first, since the plot area takes the
 * width it leaves. A single linear mapping then places error bars, markers and tick labels, and
 * the frame goes on after the rows.
 */
#include "viz_render/plots/gammas.hpp"

#include <algorithm>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::gammas {

SvgResult render(const tl_viz::gammas::GammasArtifact& a, const VizConfig& config) {
  if (a.entries.empty()) return placeholder_svg("No gamma entries");
  const double n = static_cast<double>(a.entries.size());
  const double h = 18.0;
  // Room for the header above the rows and the tick labels and title below: 7 entries need 226 and
  // get the minimum of 230, 8 get 244.
  auto canvas_r = Canvas::create(config.figure.width, std::max(h * n + 100, 230.0));
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  const double size = 0.9 * config.font.tick_size;
  double labelw = 0.0;
  for (const auto& e : a.entries) labelw = std::max(labelw, measure_text(canvas.font.regular, e.name, size).width);
  const PlotRect area{labelw + 25, 35, canvas.width - labelw - 40, h * n};
  const double c = area.x + area.width / 2;
  const double B = area.y + area.height;
  // The area is one unit of value wide with 1.0 at its centre, so 0.5 falls on the left edge and
  // 1.5 on the right.
  auto at = [&](double v) { return c + area.width * (v - 1.0); };
  draw_experiment_header(canvas, area, config);

  Color band = config.colors.band_1sigma;
  band.a = 0.3;
  // Half the area's width around the centre, so the band spans 0.75 to 1.25 whatever the entries
  // hold.
  canvas.push(svg::Rect{ShapeStyle{band, std::nullopt, 1.0}, c - area.width / 4, area.y, area.width / 2, area.height});
  canvas.push(svg::Line{LineStyle{Color{150, 150, 150, 1.0}, 0.6, std::string("6 3")}, c, area.y, c, B});

  const Color point = config.colors.expected;
  const Color black{0, 0, 0, 1.0};
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& e = a.entries[i];
    const double y = area.y + h * (static_cast<double>(i) + 0.5);
    canvas.push(svg::text(e.name, area.x - 4, y, size, black, TextAnchor::End, TextBaseline::Central));
    canvas.error_bar_h(LineStyle{point, 1.0, std::nullopt}, at(e.postfit_value - e.postfit_sigma),
                       at(e.postfit_value + e.postfit_sigma), y, 3);
    canvas.marker(MarkerStyle{point, 2.0, false, true}, at(e.postfit_value), y);
  }

  for (double v : {0.5, 0.75, 1.0, 1.25, 1.5}) {
    const double x = at(v);
    if (!(area.x <= x && x <= area.x + area.width)) continue;
    canvas.push(
        svg::text(fixed(v, 2), x, B + 12, config.font.tick_size, black, TextAnchor::Middle, TextBaseline::Auto));
  }
  canvas.push(svg::text("\u03B3", c, B + 26, config.font.label_size, black, TextAnchor::Middle, TextBaseline::Auto));
  draw_frame(canvas, area);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::gammas
