// Axes of the plots that draw data against coordinates: nice linear and decade scales, the
// plot area that leaves room for labels, titles and the header, and the axis decoration.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/config.hpp"

namespace tl_viz_render {

struct PlotRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Axis {
  std::string title;
  std::vector<double> ticks;
  std::vector<std::string> tick_labels;
  std::vector<double> minor_ticks;
  double min = 0.0;
  double max = 1.0;
  bool log = false;

  // Steps of 1, 2 or 5 times a power of ten over a range widened to whole steps.
  static Axis auto_linear(std::size_t n_ticks, double min, double max);
  // Whole decades, minor ticks at 2..9 times each decade's predecessor.
  static Axis auto_log(double min, double max);

  // Fraction of the way from min to max (log axes on natural logarithms, floored at 1e-20).
  double fraction(double v) const;
};

inline double map_x(const PlotRect& r, const Axis& a, double v) { return r.x + r.width * a.fraction(v); }
inline double map_y(const PlotRect& r, const Axis& a, double v) {
  const double b = r.y + r.height;
  return b + a.fraction(v) * (r.y - b);
}

// The ticks and labels of auto_linear (n_ticks, min, max) over the range [min, max] itself, not
// widened: for panels whose scale is fixed by their contents. Ticks beyond the range are not drawn.
Axis linear_scale(std::size_t n_ticks, double min, double max);

void draw_frame(Canvas& canvas, const PlotRect& rect);
// The x axis's ticks and tick labels along the bottom edge alone (no grid, no mirrored ticks),
// as draw_axes draws them. Returns the baseline of an axis title below the labels.
double draw_x_scale(Canvas& canvas, const PlotRect& rect, const Axis& x_axis, const VizConfig& config);
void draw_axes(Canvas& canvas, const PlotRect& rect, const Axis& x_axis, const Axis& y_axis, const VizConfig& config);
PlotRect axes_plot_area(const Canvas& canvas, const Axis& x_axis, const Axis& y_axis, const VizConfig& config);

// The axis-plot prologue: area, header, axes, then the plot-area clip. Returns the area; the
// data elements that follow go inside a group under the returned clip id.
struct AxisPlot {
  PlotRect area;
  std::string clip_id;
};
AxisPlot axis_plot_prologue(Canvas& canvas, const Axis& x_axis, const Axis& y_axis, const VizConfig& config);
// Opens and closes the group that clips the data elements to the plot area.
void begin_clip_group(Canvas& canvas, const std::string& clip_id);
void end_clip_group(Canvas& canvas);

}  // namespace tl_viz_render
