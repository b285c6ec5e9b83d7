/*
 * Draws the first channel only. Slice fractions are checked before the canvas is created, then
 * each slice becomes a polygon that starts where the previous one ended. A running list of text
 * boxes, seeded with the header and the title, lets each label be moved off the text placed before
 * it, so slice order decides which label gives way.
 */
#include "viz_render/plots/pie.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"
#include "viz_render/plots/text_box.hpp"

namespace tl_viz_render::plots::pie {

namespace {

// Checked on the floating-point count, before it is converted to an integer and used to reserve
// points.
constexpr double kMaxSegments = 1e6;
constexpr double kGap = 1.5;  // between a moved label's ink and the text it clears

// One segment per 0.02 radians and at least 10: a half turn gets 157, a sliver still gets 10.
double segments(double sweep) { return std::floor(std::max(sweep / 0.02, 10.0)); }

// Moves a label the least that clears the text already placed (and a small gap): vertically toward the middle
// of the figure, then back inside the canvas horizontally.
void clear_label(const Canvas& canvas, const std::vector<Box>& taken, svg::Text& t, double mid_y) {
  Box b = text_box(canvas, t);
  // Moving off one box can land the label on another, so the boxes are scanned again until a pass
  // moves nothing; the cap ends the search when labels keep pushing it back and forth.
  for (int pass = 0; pass < 8; ++pass) {
    bool moved = false;
    for (const Box& o : taken) {
      if (!b.overlaps(o)) continue;
      // y grows downwards, so a label above the middle drops below the obstacle and one lower down
      // rises above it.
      const double dy = t.y < mid_y ? o.y1 - b.y0 + kGap : o.y0 - b.y1 - kGap;
      t.y += dy;
      b.y0 += dy;
      b.y1 += dy;
      moved = true;
    }
    if (!moved) break;
  }
  double dx = 0.0;
  if (b.x0 < 1) dx = 1 - b.x0;
  if (b.x1 > canvas.width - 1) dx = canvas.width - 1 - b.x1;
  t.x += dx;
}

}  // namespace

SvgResult render(const tl_viz::pie::PieArtifact& a, const VizConfig& config) {
  if (a.channels.empty() || a.channels.front().slices.empty()) return placeholder_svg("No pie data");
  const auto& ch = a.channels.front();
  constexpr double kTau = 2 * std::numbers::pi;
  for (const auto& s : ch.slices) {
    if (!std::isfinite(s.fraction) || segments(s.fraction * kTau) > kMaxSegments) {
      return std::unexpected(RenderError{RenderError::Kind::Layout, "pie slice '" + s.sample_name + "' fraction " +
                                                                        shortest(s.fraction) + " is out of range"});
    }
  }
  auto canvas_r = Canvas::create(config.figure.width, config.figure.height);
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;
  const double W = canvas.width;
  const double H = canvas.height;
  draw_experiment_header(canvas, PlotRect{15, 35, W - 30, H - 50}, config);

  const double cx = 0.4 * (W - 30) + 15;
  const double cy = 0.5 * (H - 50) + 35;
  // On a 600 by 400 canvas the height limits the pie: min(350, 399) / 2 - 5 = 170.
  const double r = 0.5 * std::min(H - 50, 0.7 * (W - 30)) - 5;

  svg::Text title;
  title.content = ch.channel_name;
  title.color = Color{0, 0, 0, 1.0};
  title.size = config.font.label_size;
  title.anchor = TextAnchor::Middle;
  title.bold = true;
  title.x = cx;
  title.y = 30;
  std::vector<Box> taken = text_boxes(canvas);
  // Reserved now although the title is pushed last, so labels avoid it.
  taken.push_back(text_box(canvas, title));

  const std::vector<Color> palette = palette_colors(config.palette);
  // Starts at twelve o'clock, and with y pointing down a growing angle runs clockwise.
  double angle = -std::numbers::pi / 2;
  for (std::size_t k = 0; k < ch.slices.size(); ++k) {
    const auto& slice = ch.slices[k];
    const double sweep = slice.fraction * kTau;
    const auto K = static_cast<std::size_t>(segments(sweep));
    std::vector<Point> pts;
    pts.reserve(K + 2);
    pts.emplace_back(cx, cy);
    // K segments need K + 1 arc points, the centre making K + 2.
    for (std::size_t m = 0; m <= K; ++m) {
      const double t = angle + sweep * static_cast<double>(m) / static_cast<double>(K);
      pts.emplace_back(cx + r * std::cos(t), cy + r * std::sin(t));
    }
    canvas.polygon(pts, ShapeStyle{palette[k % palette.size()], std::nullopt, 1.0});
    // Slices of 3% or less keep their wedge but get no label.
    if (slice.fraction > 0.03) {
      const double mid = angle + sweep / 2;
      svg::Text label;
      label.content = slice.sample_name + " (" + fixed(100 * slice.fraction, 1) + "%)";
      label.color = Color{0, 0, 0, 1.0};
      label.size = 0.85 * config.font.tick_size;
      // Text grows away from the pie on either side and is centred near the top and bottom, where
      // the cosine is within 0.1 of zero.
      label.anchor = std::cos(mid) < -0.1  ? TextAnchor::End
                     : std::cos(mid) > 0.1 ? TextAnchor::Start
                                           : TextAnchor::Middle;
      label.baseline = TextBaseline::Central;
      label.x = cx + (r + 14) * std::cos(mid);
      label.y = cy + (r + 14) * std::sin(mid);
      clear_label(canvas, taken, label, cy);
      taken.push_back(text_box(canvas, label));
      canvas.push(std::move(label));
    }
    // Fractions are not normalised: a sum of 0.9 leaves a tenth of the circle open.
    angle += sweep;
  }
  canvas.push(std::move(title));
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::pie
