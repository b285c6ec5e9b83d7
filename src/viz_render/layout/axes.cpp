/*
 * Chooses tick positions and labels for linear and logarithmic axes, maps values onto a plot
 * rectangle, and draws the frame, ticks, grid and titles. An Axis is built first by auto_linear,
 * auto_log or linear_scale; axes_plot_area then sizes the rectangle from its labels and titles,
 * and the drawing functions place each tick through map_x or map_y. axis_plot_prologue runs these
 * drawing steps in order and returns the clip id for the data group. Titles must be set before the
 * area is computed, because they take up margin.
 */
#include "viz_render/layout/axes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render {

namespace {

constexpr Color kBlack{0, 0, 0, 1.0};

// Truncation toward zero, saturating at the ends of the signed 64-bit range (NaN gives 0).
std::int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which is what the largest 64-bit integer rounds to as a double. Casting a
  // value at or beyond it would be undefined behaviour.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Values lo, lo + step, ... up to hi + eps by repeated addition; stops when adding the step no
// longer moves the value (huge offsets against a small step).
template <class F>
void walk(double lo, double hi, double step, double eps, F&& take) {
  double v = lo;
  while (v <= hi + eps) {
    take(v);
    const double next = v + step;
    // Near 1e17 neighbouring doubles lie 16 apart, so adding 1 changes nothing and the loop would
    // never end.
    if (!(next > v)) break;
    v = next;
  }
}

std::string superscript_exponent(std::int32_t e) {
  static const char* kDigits[] = {"\u2070", "\u00B9", "\u00B2", "\u00B3", "\u2074",
                                  "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
  std::string out = "10";
  const std::string dec = std::to_string(e);
  for (char c : dec) {
    if (c == '-') {
      out += "\u207B";
    } else {
      out += kDigits[c - '0'];
    }
  }
  return out;
}

LineStyle tick_style(double width) { return LineStyle{kBlack, width, std::nullopt}; }

svg::Text label(std::string content, double x, double y, double size, TextAnchor anchor, TextBaseline baseline) {
  return svg::text(std::move(content), x, y, size, kBlack, anchor, baseline);
}

}  // namespace

// The raw spacing is rounded to a round step, then the range grows outward to multiples of it. For
// 0 to 97 with n_ticks 6, raw is 19.4, mag 10 and r 1.94, so the step is 20 and the ticks run 0,
// 20, ... 100. The tick count is thus a target, not a promise.
Axis Axis::auto_linear(std::size_t n_ticks, double min, double max) {
  Axis a;
  double step = 1.0;
  // A range of practically no width would give a zero step, so it is opened by 1 on each side: 5
  // to 5 becomes 4 to 6 with ticks at 4, 5 and 6.
  if (std::fabs(max - min) < 1e-15) {
    min -= 1.0;
    max += 1.0;
  } else {
    const double raw = (max - min) / (static_cast<double>(std::max<std::size_t>(n_ticks, 2)) - 1.0);
    const double mag = std::pow(10.0, std::floor(std::log10(std::fabs(raw))));
    const double r = raw / mag;
    const double factor = r <= 1.5 ? 1.0 : r <= 3.5 ? 2.0 : r <= 7.5 ? 5.0 : 10.0;
    step = mag * factor;
    min = step * std::floor(min / step);
    max = step * std::ceil(max / step);
  }
  a.min = min;
  a.max = max;
  // Non-finite input ends here with min and max stored but no ticks or labels, before any walk
  // starts.
  if (!std::isfinite(step) || !(step > 0) || !std::isfinite(min) || !std::isfinite(max)) return a;
  const double eps = 0.01 * step;
  // Enough decimals to show the step's leading digit: 0.2 gives one, 0.05 gives two.
  const int decimals = step < 1 ? to_i32(-std::floor(std::log10(step))) : 0;
  walk(min, max, step, eps, [&](double v) {
    a.ticks.push_back(v);
    // Repeated addition can leave a tiny residue where zero is meant; snapping it keeps a stray
    // minus sign out of the label. The tick position itself is left as computed.
    const double shown = std::fabs(v) < eps ? 0.0 : v;
    a.tick_labels.push_back(step >= 1 ? std::to_string(trunc_i64(shown)) : fixed(shown, decimals));
  });
  const double minor = step / 5.0;
  const double eps2 = 0.01 * minor;
  walk(min, max, minor, eps2, [&](double v) {
    for (double t : a.ticks) {
      // A minor position that coincides with a major tick is dropped, leaving four minor ticks
      // between neighbours. The tolerance is a hundredth of the minor step, to absorb rounding in
      // both walks.
      if (std::fabs(t - v) < eps2) return;
    }
    a.minor_ticks.push_back(v);
  });
  return a;
}

// The range is widened to whole powers of ten. For 3 to 450 the exponents run from 0 to 3, giving
// an axis from 1 to 1000. Minor ticks are kept only strictly between half the data minimum and
// twice the maximum, here 1.5 and 900, so they run from 2 to 800.
Axis Axis::auto_log(double min, double max) {
  Axis a;
  a.log = true;
  // Zero and negative input is lifted to 1e-20 so that the logarithm stays finite; such a minimum
  // starts the axis at exponent -20.
  const double lo = std::log10(std::max(min, 1e-20));
  const double hi = std::log10(std::max(max, 1e-20));
  const std::int32_t e_lo = to_i32(std::floor(lo));
  const std::int32_t e_hi = to_i32(std::ceil(hi));
  a.min = std::pow(10.0, e_lo);
  a.max = std::pow(10.0, e_hi);
  for (std::int64_t e = e_lo; e <= e_hi; ++e) {
    a.ticks.push_back(std::pow(10.0, static_cast<double>(e)));
    a.tick_labels.push_back(superscript_exponent(static_cast<std::int32_t>(e)));
    for (int k = 2; k <= 9; ++k) {
      const double v = k * std::pow(10.0, static_cast<double>(e - 1));
      if (min * 0.5 < v && v < max * 2.0) a.minor_ticks.push_back(v);
    }
  }
  return a;
}

// The result is not clamped: values outside the range give fractions below 0 or above 1, and the
// tick drawing filters them by position. On a log axis from 1 to 1000 the value 10 lies at one
// third.
double Axis::fraction(double v) const {
  if (!log) return (v - min) / (max - min);
  const double l0 = std::log(std::max(min, 1e-20));
  const double l1 = std::log(std::max(max, 1e-20));
  return (std::log(std::max(v, 1e-20)) - l0) / (l1 - l0);
}

Axis linear_scale(std::size_t n_ticks, double min, double max) {
  Axis a = Axis::auto_linear(n_ticks, min, max);
  // Only a proper range replaces the widened one. An empty range keeps auto_linear's opened
  // limits, so that fraction does not divide by zero.
  if (std::isfinite(min) && std::isfinite(max) && max > min) {
    a.min = min;
    a.max = max;
  }
  return a;
}

namespace {

// The bottom ticks and their labels (and, when given, each tick's grid line and top tick, in
// that order per tick), then the minor ticks.
void draw_bottom_x_ticks(Canvas& canvas, const PlotRect& r, const Axis& xa, const VizConfig& config,
                         const LineStyle* grid_style, bool top_ticks) {
  const double L = r.x, R = r.x + r.width, T = r.y, B = r.y + r.height;
  const bool in = config.axes.tick_direction == "in";
  const double Ml = config.axes.tick_length;
  const double ml = config.axes.minor_tick_length;
  const double ts = config.font.tick_size;
  const LineStyle major = tick_style(0.6);
  const LineStyle minor = tick_style(0.4);
  // Outer end of the ticks, from which the labels hang. Inward ticks take no room below the edge,
  // so there it is the edge itself.
  const double bx = in ? B : B + Ml;
  for (std::size_t j = 0; j < xa.ticks.size(); ++j) {
    const double px = map_x(r, xa, xa.ticks[j]);
    // Half a unit of slack keeps ticks that rounding pushes just past the frame. The negated test
    // also skips a NaN position.
    if (!(px >= L - 0.5 && px <= R + 0.5)) continue;
    if (grid_style != nullptr) canvas.push(svg::Line{*grid_style, px, T, px, B});
    canvas.push(svg::Line{major, px, B, px, in ? B - Ml : B + Ml});
    if (top_ticks) canvas.push(svg::Line{major, px, T, px, in ? T + Ml : T - Ml});
    if (j < xa.tick_labels.size()) {
      canvas.push(label(xa.tick_labels[j], px, bx + 3, ts, TextAnchor::Middle, TextBaseline::Hanging));
    }
  }
  for (double v : xa.minor_ticks) {
    const double px = map_x(r, xa, v);
    if (!(px >= L - 0.5 && px <= R + 0.5)) continue;
    canvas.push(svg::Line{minor, px, B, px, in ? B - ml : B + ml});
  }
}

}  // namespace

void draw_frame(Canvas& canvas, const PlotRect& r) {
  const double L = r.x, R = r.x + r.width, T = r.y, B = r.y + r.height;
  const LineStyle s = tick_style(0.8);
  canvas.push(svg::Line{s, L, T, R, T});
  canvas.push(svg::Line{s, L, B, R, B});
  canvas.push(svg::Line{s, L, T, L, B});
  canvas.push(svg::Line{s, R, T, R, B});
}

void draw_axes(Canvas& canvas, const PlotRect& r, const Axis& xa, const Axis& ya, const VizConfig& config) {
  const double L = r.x, R = r.x + r.width, T = r.y, B = r.y + r.height;
  const bool in = config.axes.tick_direction == "in";
  const double Ml = config.axes.tick_length;
  const double ml = config.axes.minor_tick_length;
  const double ts = config.font.tick_size;
  Color grid = config.grid.color;
  // The configured alpha replaces whatever alpha the grid colour carries.
  grid.a = config.grid.alpha;
  const LineStyle grid_style{grid, 0.5, std::string("3 3")};
  const LineStyle major = tick_style(0.6);
  const LineStyle minor = tick_style(0.4);

  draw_frame(canvas, r);
  const double bx = in ? B : B + Ml;
  draw_bottom_x_ticks(canvas, r, xa, config, config.grid.show ? &grid_style : nullptr, config.axes.show_top_ticks);
  const double ax = in ? L : L - Ml;
  for (std::size_t i = 0; i < ya.ticks.size(); ++i) {
    const double py = map_y(r, ya, ya.ticks[i]);
    if (!(py >= T - 0.5 && py <= B + 0.5)) continue;
    if (config.grid.show) canvas.push(svg::Line{grid_style, L, py, R, py});
    canvas.push(svg::Line{major, L, py, in ? L + Ml : L - Ml, py});
    if (config.axes.show_right_ticks) canvas.push(svg::Line{major, R, py, in ? R - Ml : R + Ml, py});
    if (i < ya.tick_labels.size()) {
      canvas.push(label(ya.tick_labels[i], ax - 4, py, ts, TextAnchor::End, TextBaseline::Central));
    }
  }
  for (double v : ya.minor_ticks) {
    const double py = map_y(r, ya, v);
    if (!(py >= T - 0.5 && py <= B + 0.5)) continue;
    canvas.push(svg::Line{minor, L, py, in ? L + ml : L - ml, py});
  }
  const double ls = config.font.label_size;
  if (!xa.title.empty()) {
    // The same baseline that draw_x_scale returns, so a change to this offset belongs in both
    // places.
    canvas.push(label(xa.title, L + r.width / 2, bx + ts + 14, ls, TextAnchor::Middle, TextBaseline::Auto));
  }
  if (!ya.title.empty()) {
    // The title sits 40 left of the frame, but never so far that its glyphs leave the canvas
    // (a narrow tick column puts L - 40 within a cap height of the edge); the rotated glyphs
    // reach left of the baseline by their height above it.
    const double ink_top = ink_extent(canvas.font.regular, ya.title, ls).second;
    const double x = std::max(L - 40, ink_top + 1.0);
    auto t = label(ya.title, x, T + r.height / 2, ls, TextAnchor::Middle, TextBaseline::Auto);
    t.rotation = -90.0;
    canvas.push(std::move(t));
  }
}

double draw_x_scale(Canvas& canvas, const PlotRect& r, const Axis& xa, const VizConfig& config) {
  const double B = r.y + r.height;
  const double bx = config.axes.tick_direction == "in" ? B : B + config.axes.tick_length;
  draw_bottom_x_ticks(canvas, r, xa, config, nullptr, false);
  return bx + config.font.tick_size + 14;
}

// Margins add up from what will be drawn. With tick size 10, label size 12, a widest y label of
// 20, both titles and no experiment name, left is 61, top 12 and bottom 49, so a 400 by 300 canvas
// leaves 324 by 239.
PlotRect axes_plot_area(const Canvas& canvas, const Axis& xa, const Axis& ya, const VizConfig& config) {
  const double ts = config.font.tick_size;
  const double ls = config.font.label_size;
  double t = 23.0;
  if (!ya.tick_labels.empty()) {
    double w = 0.0;
    for (const auto& l : ya.tick_labels) w = std::max(w, measure_text(canvas.font.regular, l, ts).width);
    t = w + 8 + 15;
  }
  const double left = t + (ya.title.empty() ? 0.0 : ls + 6);
  const double top = config.experiment.name.empty() ? 12.0 : 1.3 * ls + 20;
  const double bottom = ts + 6 + 15 + (xa.title.empty() ? 0.0 : ls + 6);
  const double W = canvas.width;
  const double H = canvas.height;
  const double w = W - left - 15;
  const double h = H - top - bottom;
  // Each side is held to at least 50 so the mapping keeps a positive extent; on a very small
  // canvas the area can then reach past its edge.
  return PlotRect{left, top, w >= 50 ? w : 50.0, h >= 50 ? h : 50.0};
}

AxisPlot axis_plot_prologue(Canvas& canvas, const Axis& xa, const Axis& ya, const VizConfig& config) {
  const PlotRect area = axes_plot_area(canvas, xa, ya, config);
  draw_experiment_header(canvas, area, config);
  draw_axes(canvas, area, xa, ya, config);
  // The clip is registered but not yet applied: the header and axes stay outside it, and the
  // caller wraps its data elements with begin_clip_group and end_clip_group.
  std::string id = canvas.push_clip(area.x, area.y, area.width, area.height);
  return {area, std::move(id)};
}

// Pushes a bare opening tag, so each call needs a matching end_clip_group; otherwise later
// elements would end up inside the group and the markup would not balance.
void begin_clip_group(Canvas& canvas, const std::string& clip_id) {
  canvas.push(svg::Raw{"<g clip-path=\"url(#" + clip_id + ")\">"});
}

void end_clip_group(Canvas& canvas) { canvas.push(svg::Raw{"</g>"}); }

}  // namespace tl_viz_render
