/*
 * Draws a square matrix as coloured cells and sizes the canvas from the number and length of the
 * names, not from the configured figure size. The shape of the data is checked first, since the
 * drawing loops index it without further tests. Cells, names, colour bar and frame are all placed
 * from the same left, top and grid values.
 */
#include "viz_render/plots/corr.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/grid_header.hpp"
#include "viz_render/plots/lengths.hpp"

namespace tl_viz_render::plots::corr {

namespace {

constexpr Color kBlack{0, 0, 0, 1.0};

svg::Text text(std::string content, double x, double y, double size, Color color, TextAnchor anchor) {
  return svg::text(std::move(content), x, y, size, color, anchor, TextBaseline::Central);
}

}  // namespace

SvgResult render(const tl_viz::corr::CorrArtifact& a, const VizConfig& config) {
  const auto& names = a.parameter_names;
  if (names.empty()) return placeholder_svg("No correlation data");
  const std::size_t n = names.size();
  if (auto e = require_length("corr", "corr", a.corr.size(), n)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < n; ++i) {
    // The row index goes into the field name, so an error about the third row speaks of "corr[2]".
    const std::string field = "corr[" + std::to_string(i) + "]";
    if (auto e = require_length("corr", field, a.corr[i].size(), n)) return std::unexpected(std::move(*e));
  }

  const double ts = config.font.tick_size;
  // Up to 20 names get large cells with printed values: 20 names make a grid of 440 units, while
  // 21 make one of 294 without values.
  const double cell = n <= 20 ? 22.0 : 14.0;
  const double grid = cell * static_cast<double>(n);
  std::size_t longest = 0;
  for (const auto& s : names) longest = std::max(longest, s.size());
  // The width is an estimate of half the tick size per byte of the longest name, capped at 180. At
  // tick size 10, 12 bytes give 60 and the cap is reached at 36.
  const double labelw = std::min(0.5 * ts * static_cast<double>(longest), 180.0);
  const double left = labelw + 10;
  constexpr double top = 35.0;
  // The extra 70 is the 10 left of the names plus 60 right of the grid for the colour bar and its
  // labels. The extra 55 is the 35 above the grid plus 20 below the name space.
  auto canvas_r = Canvas::create(grid + labelw + 70, grid + labelw + 55);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;
  // A wide header only adds room on the right; the grid keeps its place because left is already
  // fixed.
  canvas.width = std::max(canvas.width, grid_header_width(canvas, config));
  draw_grid_header(canvas, PlotRect{left, top, grid, grid}, config);

  const bool values = n <= 20;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double v = a.corr[i][j];
      const double x = left + cell * static_cast<double>(j);
      const double y = top + cell * static_cast<double>(i);
      canvas.push(svg::Rect{ShapeStyle{rdbu_r(v), std::nullopt, 1.0}, x, y, cell, cell});
      if (values) {
        // Strong correlations of either sign have dark cells, so their values are written in
        // white.
        const Color ink = std::fabs(v) > 0.6 ? Color{255, 255, 255, 1.0} : kBlack;
        // The offset 11 is half of the 22 unit cell, the only cell size for which values are
        // printed.
        canvas.push(text(fixed(v, 2), x + 11, y + 11, 8, ink, TextAnchor::Middle));
      }
    }
  }
  const double ls = 0.85 * ts;
  for (std::size_t i = 0; i < n; ++i) {
    canvas.push(text(names[i], left - 4, top + cell * (static_cast<double>(i) + 0.5), ls, kBlack, TextAnchor::End));
  }
  // Turned -45 degrees and end-anchored, each name runs down and to the left of its column,
  // into the space kept below the grid.
  for (std::size_t j = 0; j < n; ++j) {
    svg::Text t =
        text(names[j], left + cell * (static_cast<double>(j) + 0.5), top + grid + 4, ls, kBlack, TextAnchor::End);
    t.rotation = -45.0;
    canvas.push(std::move(t));
  }
  const double bar_x = left + grid + 10;
  for (int k = 0; k < 50; ++k) {
    // Strip 0 has the colour of +1 and strip 49 that of -1. Each is 0.5 taller than its step, so
    // neighbours overlap and leave no visible seams.
    canvas.push(svg::Rect{ShapeStyle{rdbu_r(1.0 - 2.0 * k / 49.0), std::nullopt, 1.0}, bar_x, top + grid / 50 * k, 20,
                          grid / 50 + 0.5});
  }
  canvas.push(text("+1.0", left + grid + 33, top, ls, kBlack, TextAnchor::Start));
  canvas.push(text("0.0", left + grid + 33, top + grid / 2, ls, kBlack, TextAnchor::Start));
  canvas.push(text("\u22121.0", left + grid + 33, top + grid, ls, kBlack, TextAnchor::Start));
  const LineStyle frame{kBlack, 0.5, std::nullopt};
  // The frame comes after the cells, which would otherwise cover the inner half of its lines.
  canvas.push(svg::Line{frame, left, top, left + grid, top});
  canvas.push(svg::Line{frame, left, top + grid, left + grid, top + grid});
  canvas.push(svg::Line{frame, left, top, left, top + grid});
  canvas.push(svg::Line{frame, left + grid, top, left + grid, top + grid});
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::corr
