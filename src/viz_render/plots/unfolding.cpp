/*
 * Holds two independent plots: a response matrix drawn as a grid of cells, and an unfolded
 * spectrum drawn on axes. Both return the same placeholder for empty input and check list lengths
 * before indexing. The matrix is laid out with fixed margins and sizes its canvas from the cell
 * count, while the spectrum uses the configured figure size. In the spectrum, truth bars are
 * pushed first so that the data points stay visible on top of them.
 */
#include "viz_render/plots/unfolding.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/grid_header.hpp"
#include "viz_render/plots/lengths.hpp"

namespace tl_viz_render::plots::unfolding {

namespace {

constexpr const char* kPlaceholder = "No unfolding data";

// Mixes a colour channel with white: k = 0 gives 255 and k = 1 gives e. For e = 31 and k = 0.5 the
// sum is 15.5 + 127.5 = 143. k must lie in 0..1 so that the result fits the byte.
std::uint8_t blend(double k, std::uint8_t e) {
  return static_cast<std::uint8_t>(std::min(std::round(k * e + (1 - k) * 255), 255.0));
}

}  // namespace

SvgResult render_matrix(const tl_viz::unfolding::ResponseMatrixArtifact& a, const VizConfig& config) {
  const auto& m = a.matrix;
  if (m.empty()) return placeholder_svg(kPlaceholder);
  const std::size_t R = m.size();
  const std::size_t C = m.front().size();
  // The first row sets the column count and the others are checked against it, because the drawing
  // loop reads C cells from each row.
  for (std::size_t r = 1; r < R; ++r) {
    if (auto e = require_length("response_matrix", "matrix[" + std::to_string(r) + "]", m[r].size(), C)) {
      return std::unexpected(std::move(*e));
    }
  }
  const std::size_t M = std::max(R, C);
  const double s = M <= 20 ? 22.0 : 14.0;
  const double gw = s * static_cast<double>(C);
  const double gh = s * static_cast<double>(R);
  // The grid sits at (60, 35), so the extra 100 leaves 40 on the right and 65 below for the axis
  // title. A matrix of 2 rows and 3 columns gives a grid of 66 by 44 on a canvas of 166 by 144.
  auto canvas_r = Canvas::create(gw + 100, gh + 100);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;
  // The header's width can only be measured once the canvas exists, so the canvas is widened
  // afterwards when a small matrix is narrower than its header.
  canvas.width = std::max(canvas.width, grid_header_width(canvas, config));
  draw_grid_header(canvas, PlotRect{60, 35, gw, gh}, config);

  double V = 0.0;
  for (const auto& row : m) {
    for (double v : row) V = std::fmax(V, v);
  }
  // Keeps the division below defined when no cell is positive; negative cells are clamped to k = 0
  // and come out white.
  V = std::max(V, 1e-10);
  const Color e = config.colors.expected;
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      const double v = m[r][c];
      const double k = std::clamp(v / V, 0.0, 1.0);
      const Color fill{blend(k, e.r), blend(k, e.g), blend(k, e.b), (1 - k) + k * e.a};
      const double x = 60 + s * static_cast<double>(c);
      const double y = 35 + s * static_cast<double>(r);
      canvas.push(svg::Rect{ShapeStyle{fill, std::nullopt, 1.0}, x, y, s, s});
      // Numbers appear only up to 15 bins a side. Cells are then 22 wide, which is why the fixed
      // offset of 11 below hits their centre.
      if (M <= 15) {
        svg::Text t;
        t.content = fixed(v, 2);
        t.color = k > 0.5 ? Color{255, 255, 255, 1.0} : Color{0, 0, 0, 1.0};
        t.size = 7;
        t.anchor = TextAnchor::Middle;
        t.baseline = TextBaseline::Central;
        t.x = x + 11;
        t.y = y + 11;
        canvas.push(std::move(t));
      }
    }
  }
  svg::Text truth;
  truth.content = "Truth bin";
  truth.color = Color{0, 0, 0, 1.0};
  truth.size = config.font.label_size;
  truth.anchor = TextAnchor::Middle;
  truth.x = 60 + gw / 2;
  truth.y = 35 + gh + 20;
  // The copy has to be taken before truth is moved into the canvas; it shares colour, size and
  // anchor.
  svg::Text reco = truth;
  reco.content = "Reco bin";
  reco.x = 30;
  reco.y = 35 + gh / 2;
  reco.rotation = -90.0;
  canvas.push(std::move(truth));
  canvas.push(std::move(reco));
  return canvas.finish_svg();
}

SvgResult render(const tl_viz::unfolding::UnfoldedSpectrumArtifact& a, const VizConfig& config) {
  if (a.values.empty()) return placeholder_svg(kPlaceholder);
  const std::size_t n = a.values.size();
  // Truth is optional: without it bars is 0, and the edges are then neither required nor indexed.
  const std::size_t bars = std::min(n, a.truth_values.size());
  if (auto e = require_length("unfolding", "bins", a.bins.size(), n)) return std::unexpected(std::move(*e));
  if (bars > 0) {
    if (auto e = require_length("unfolding", "bin_edges", a.bin_edges.size(), bars + 1)) {
      return std::unexpected(std::move(*e));
    }
  }
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;

  Axis xa =
      a.bin_edges.empty() ? Axis::auto_linear(6, 0, 1) : Axis::auto_linear(6, a.bin_edges.front(), a.bin_edges.back());
  xa.title = a.observable_label;
  double top = 0.0;
  // The y range is built from values and errors_total, stopping at the shorter list, whereas the
  // points further down are drawn from bins.
  for (std::size_t i = 0; i < std::min(n, a.errors_total.size()); ++i)
    top = std::fmax(top, a.values[i] + a.errors_total[i]);
  Axis ya = Axis::auto_linear(5, 0, 1.3 * top);
  ya.title = a.y_label;
  const AxisPlot plot = axis_plot_prologue(canvas, xa, ya, config);
  const PlotRect& r = plot.area;
  begin_clip_group(canvas, plot.clip_id);

  Color fill = config.colors.expected;
  fill.a = 0.2;
  const ShapeStyle bar_style{fill, Stroke{config.colors.expected, 1.0}, 1.0};
  for (std::size_t i = 0; i < bars; ++i) {
    const double x0 = map_x(r, xa, a.bin_edges[i]);
    const double y = map_y(r, ya, a.truth_values[i]);
    canvas.push(svg::Rect{bar_style, x0, y, map_x(r, xa, a.bin_edges[i + 1]) - x0, map_y(r, ya, 0) - y});
  }
  const Color obs = config.colors.observed;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = a.bins[i];
    // Points sit at the middle of their own bin's low and high, so they do not depend on bin_edges
    // beyond the axis range.
    const double x = map_x(r, xa, (b.low + b.high) / 2);
    canvas.error_bar(LineStyle{obs, 1.0, std::nullopt}, x, map_y(r, ya, b.value - b.error_total),
                     map_y(r, ya, b.value + b.error_total), 3);
    canvas.marker(MarkerStyle{obs, 2.5, false, true}, x, map_y(r, ya, b.value));
  }
  end_clip_group(canvas);

  std::vector<LegendEntry> entries{{"Unfolded", legend_symbol::Marker{}, obs}};
  if (!a.truth_values.empty()) entries.push_back({"Truth", legend_symbol::Swatch{}, config.colors.expected});
  draw_legend(canvas, r, entries, false, config.font.size);
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::unfolding
