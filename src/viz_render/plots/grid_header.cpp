/*
 * Measures and draws the experiment header above a plot rectangle. The width function and the
 * drawing function use the same text sizes and gaps, so a canvas sized by the first holds what the
 * second places; a change to either has to be made in both. Both read the canvas fonts, and an
 * empty experiment name switches the whole header off, energy text included.
 */
#include "viz_render/plots/grid_header.hpp"

#include <algorithm>
#include <string>

#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots {

namespace {

// A value of zero or below counts as unset and drops its part, and the comma appears only between
// two parts; with neither set the result is empty.
std::string energy_text(const ExperimentConfig& ex) {
  std::string right;
  if (ex.sqrt_s_tev > 0) right += "\u221As = " + shortest(ex.sqrt_s_tev) + " TeV";
  if (ex.lumi_fb_inv > 0) {
    if (!right.empty()) right += ", ";
    right += shortest(ex.lumi_fb_inv) + " fb\u207B\u00B9";
  }
  return right;
}

double name_status_width(const Canvas& canvas, const VizConfig& config) {
  const ExperimentConfig& ex = config.experiment;
  const double ls = config.font.label_size;
  const double wn = measure_text(canvas.font.bold, ex.name, 1.3 * ls).width;
  return wn + (ex.status.empty() ? 0.0 : 5 + measure_text(canvas.font.italic, ex.status, 1.3 * 0.85 * ls).width);
}

}  // namespace

double grid_header_width(const Canvas& canvas, const VizConfig& config) {
  if (config.experiment.name.empty()) return 0.0;
  const double wr = measure_text(canvas.font.regular, energy_text(config.experiment), config.font.tick_size).width;
  // The larger of the two widths, not their sum, because the energy text can go on its own line.
  return std::max(name_status_width(canvas, config), wr) + 4;
}

void draw_grid_header(Canvas& canvas, const PlotRect& rect, const VizConfig& config) {
  const ExperimentConfig& ex = config.experiment;
  if (ex.name.empty()) return;
  constexpr double kMargin = 2.0;
  const double ls = config.font.label_size;
  const double y = rect.y - 6;
  const double wn = measure_text(canvas.font.bold, ex.name, 1.3 * ls).width;
  const double ws = ex.status.empty() ? 0.0 : 5 + measure_text(canvas.font.italic, ex.status, 1.3 * 0.85 * ls).width;
  double x0 = rect.x + 0.02 * rect.width;
  // Shifts left only as far as needed. On a canvas 200 wide, texts of 180 starting at 62 would end
  // at 242, so they start at 18 and end at 198.
  if (x0 + wn + ws > canvas.width - kMargin) x0 = std::max(kMargin, canvas.width - kMargin - wn - ws);

  svg::Text name;
  name.content = ex.name;
  name.color = Color{0, 0, 0, 1.0};
  name.size = 1.3 * ls;
  name.bold = true;
  name.x = x0;
  name.y = y;
  canvas.push(name);
  if (!ex.status.empty()) {
    svg::Text status;
    status.content = ex.status;
    status.color = Color{0, 0, 0, 1.0};
    status.size = 1.3 * 0.85 * ls;
    status.italic = true;
    status.x = x0 + wn + 5;
    status.y = y;
    canvas.push(std::move(status));
  }
  std::string right = energy_text(ex);
  if (right.empty()) return;
  const double ts = config.font.tick_size;
  const double wr = measure_text(canvas.font.regular, right, ts).width;
  svg::Text t;
  t.content = std::move(right);
  t.color = Color{80, 80, 80, 1.0};
  t.size = ts;
  t.anchor = TextAnchor::End;
  t.x = std::min(rect.x + rect.width, canvas.width - kMargin);
  t.y = y;
  if (t.x - wr < x0 + wn + ws + 6) {
    // One line up: the name's cap height above its baseline plus a gap.
    t.y = y - 0.75 * 1.3 * ls - 4;
    // The text is anchored at its end, so its left edge is t.x - wr. With wr = 150 and a rectangle
    // ending at 120 it would start at -30; moving the end to 152 starts it at the margin, and the
    // inner minimum keeps the end on the canvas.
    t.x = std::max(t.x, std::min(kMargin + wr, canvas.width - kMargin));
  }
  canvas.push(std::move(t));
}

}  // namespace tl_viz_render::plots
