// The SVG canvas text, axes, legend and header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render {
namespace {

// The result of create is dereferenced unchecked, so a size passed here must be one that create
// accepts. The move takes the canvas out of the temporary result.
Canvas canvas(double w = 518.4, double h = 302.4) { return std::move(*Canvas::create(w, h)); }

// render_element appends to the string it is given, so a fresh one is used to get the text of one
// element alone.
std::string element_text(const SvgElement& e) {
  std::string s;
  render_element(s, e);
  return s;
}

TEST(Numfmt, FixedAndShortest) {
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact tie goes to the even digit
  // 0.375 is also an exact tie in binary, and here the even digit is the upper one, so it rounds
  // up where 0.125 rounded down.
  EXPECT_EQ(fixed(0.375, 2), "0.38");
  // The sign survives rounding to zero.
  EXPECT_EQ(fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(fixed(-1.0 / 0.0, 2), "-inf");
  EXPECT_EQ(shortest(518.4), "518.4");
  EXPECT_EQ(shortest(800.0), "800");
}

TEST(Canvas, EmptyDocumentAndElementText) {
  const Canvas c = canvas();
  EXPECT_EQ(c.finish_svg(), std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"518.4\" height=\"302.4\" "
                                        "viewBox=\"0 0 518.4 302.4\">\n") +
                                svg_font_style() +
                                "\n<rect x=\"0\" y=\"0\" width=\"518.4\" height=\"302.4\" fill=\"white\" />\n</svg>\n");

  svg::Text t;
  // The control character \x01 is not allowed in XML and comes out as U+FFFD, the bytes EF BF BD.
  // The apostrophe is left as it is, while the double quotes are escaped.
  t.content = "a<b & \"c\" it's\x01";
  t.color = Color{0, 0, 0, 1.0};
  t.size = 8.5;
  t.anchor = TextAnchor::End;
  t.baseline = TextBaseline::Central;
  t.bold = true;
  t.italic = true;
  t.rotation = -90.0;
  t.x = 1;
  // The nearest double to 2.005 lies slightly below it, so two decimals give 2.00 and not 2.01.
  t.y = 2.005;
  EXPECT_EQ(element_text(t),
            "<text x=\"1.00\" y=\"2.00\" font-family=\"Inter, sans-serif\" font-size=\"8.5\" fill=\"#000000\" "
            "text-anchor=\"end\" dominant-baseline=\"central\" font-weight=\"bold\" font-style=\"italic\" "
            "transform=\"rotate(-90.0,1.00,2.00)\">a&lt;b &amp; &quot;c&quot; it's\xEF\xBF\xBD</text>\n");
  // The colour's alpha decides the notation: 0.9 gives rgba(), while a stroke with alpha 1 gives
  // plain hex. The shape's own opacity is written separately.
  EXPECT_EQ(element_text(svg::Rect{ShapeStyle{Color{255, 255, 255, 0.9}, Stroke{Color{200, 200, 200, 1}, 0.5}, 0.9}, 1,
                                   2, 3, 4}),
            "<rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" fill=\"rgba(255,255,255,0.900)\" "
            "stroke=\"#c8c8c8\" stroke-width=\"0.50\" opacity=\"0.900\" />\n");
  // An opacity of 0.99995 would print as 1.000, and the attribute is left out as if the shape were
  // fully opaque.
  EXPECT_EQ(element_text(svg::Circle{ShapeStyle{std::nullopt, std::nullopt, 0.99995}, 0, 0, 1}),
            "<circle cx=\"0.00\" cy=\"0.00\" r=\"1.00\" fill=\"none\" />\n");
  EXPECT_EQ(
      element_text(svg::Polyline{{}, LineStyle{Color{}, 1.0, "3 3"}}),
      "<polyline points=\"\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.00\" stroke-dasharray=\"3 3\" />\n");
}

TEST(Canvas, CompositeShapes) {
  Canvas c = canvas();
  // The outline runs along the upper series from left to right and returns along the lower one,
  // which closes the band without crossing itself.
  c.fill_between({0, 1}, {0, 1}, {2, 3}, ShapeStyle{});
  ASSERT_EQ(c.elements.size(), 1u);
  EXPECT_EQ(std::get<svg::Path>(c.elements[0]).d, "M0.00,2.00 L1.00,3.00 L1.00,1.00 L0.00,0.00Z");
  // A single point spans no area, so the call adds no element and the count below goes up only for
  // the next call.
  c.fill_between({0}, {0}, {1}, ShapeStyle{});
  c.fill_between({0, 1, 2}, {0, 1}, {2, 3, 4}, ShapeStyle{});  // stops at the shortest series
  ASSERT_EQ(c.elements.size(), 2u);
  EXPECT_EQ(std::get<svg::Path>(c.elements[1]).d, "M0.00,2.00 L1.00,3.00 L1.00,1.00 L0.00,0.00Z");

  EXPECT_EQ(c.push_clip(1, 2, 3, 4), "clip0");
  // The same rectangle gets a new id: clips are numbered by call and not shared.
  EXPECT_EQ(c.push_clip(1, 2, 3, 4), "clip1");
  EXPECT_EQ(c.defs[0],
            "<clipPath id=\"clip0\"><rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" /></clipPath>");

  Canvas h = canvas();
  // The last argument is the pattern's spacing, used for the tile's width and height and for the
  // line's length. The rectangle that refers to the pattern is the second element, not the first.
  h.hatch_rect("legend_hatch_2", Color{255, 0, 0, 1}, 1, 2, 14, 8, 4);
  EXPECT_EQ(h.defs[0],
            "<pattern id=\"legend_hatch_2\" patternUnits=\"userSpaceOnUse\" width=\"4\" height=\"4\" "
            "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#ff0000\" "
            "stroke-width=\"0.8\"/></pattern>");
  EXPECT_EQ(element_text(h.elements[1]),
            "<rect x=\"1.00\" y=\"2.00\" width=\"14.00\" height=\"8.00\" fill=\"url(#legend_hatch_2)\" />\n");
  EXPECT_TRUE(h.finish_svg().find("<defs>\n<pattern") != std::string::npos);

  Canvas e = canvas();
  const LineStyle ls{Color{}, 1.0, std::nullopt};
  e.error_bar(ls, 5, 1, 9, 4);
  e.error_bar(ls, 5, 1, 9, std::nan(""));
  ASSERT_EQ(e.elements.size(), 4u);
  // The cap is 4 wide and centred on x = 5, so it starts at 5 - 2 = 3.
  EXPECT_EQ(std::get<svg::Line>(e.elements[1]).x1, 3.0);
  // The marker is drawn hollow: its colour goes to the outline and the inside is white, not
  // transparent.
  e.marker(MarkerStyle{Color{1, 2, 3, 1}, 3, false, false}, 0, 0);
  EXPECT_EQ(
      element_text(e.elements.back()),
      "<circle cx=\"0.00\" cy=\"0.00\" r=\"3.00\" fill=\"#ffffff\" stroke=\"#010203\" stroke-width=\"1.00\" />\n");
}

TEST(Axis, LinearTicksAndLabels) {
  struct Case {
    std::size_t n;
    double lo, hi;
    double min, max;
    std::vector<std::string> labels;
  };
  // The count is a target, not a promise: 0 to 1.2 with 5 gives a raw step of 1.2 / 4 = 0.3, taken
  // down to 0.2, hence 7 labels. For 0 to 37 the raw step 9.25 becomes 10 and the top moves to 40.
  // Equal ends, 3 and 3, are widened to 2 and 4.
  const Case cases[] = {
      {6, 0, 1, 0, 1, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {5, 0, 1.2, 0, 1.2, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0", "1.2"}},
      {5, 0, 37, 0, 40, {"0", "10", "20", "30", "40"}},
      {6, 3, 3, 2, 4, {"2", "3", "4"}},
      {0, 0, 3, 0, 4, {"0", "2", "4"}},  // a count below 2 divides by 1: raw step 3, nice step 2
      {6, -0.3, 0.2, -0.3, 0.2, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2"}},
  };
  for (const Case& c : cases) {
    const Axis a = Axis::auto_linear(c.n, c.lo, c.hi);
    EXPECT_DOUBLE_EQ(a.min, c.min);
    EXPECT_DOUBLE_EQ(a.max, c.max);
    EXPECT_EQ(a.tick_labels, c.labels) << c.lo << " " << c.hi;
    EXPECT_EQ(a.ticks.size(), a.tick_labels.size());
  }
  const Axis a = Axis::auto_linear(6, 0, 1);
  // Six majors leave five gaps, and 5 * 4 = 20. The first minor is a fifth of the 0.2 step, or
  // 0.04.
  EXPECT_EQ(a.minor_ticks.size(), 20u);  // four between each pair of majors
  EXPECT_NEAR(a.minor_ticks.front(), 0.04, 1e-12);
  // A range far beyond the step's resolution ends instead of looping.
  const Axis huge = Axis::auto_linear(6, 1e20, 1e20 + 1e4);
  // Near 1e20 neighbouring doubles are 16384 apart, so adding a step of a few thousand leaves the
  // value unchanged. A loop that only waits for the upper end would never finish.
  EXPECT_LT(huge.ticks.size(), 10u);
}

TEST(Axis, LogDecades) {
  const Axis a = Axis::auto_log(0.002, 50);
  EXPECT_DOUBLE_EQ(a.min, 0.001);
  EXPECT_DOUBLE_EQ(a.max, 100);
  EXPECT_EQ(a.tick_labels, (std::vector<std::string>{"10\u207B\u00B3", "10\u207B\u00B2", "10\u207B\u00B9", "10\u2070",
                                                     "10\u00B9", "10\u00B2"}));
  // The range widens to 0.001 ... 100, five decades with minors at 2 to 9 times the lower power,
  // so 5 * 8 = 40.
  EXPECT_EQ(a.minor_ticks.size(), 40u);  // 0.002 ... 90, the first decade's 0.0002 ... excluded
  EXPECT_NEAR(a.minor_ticks.front(), 0.002, 1e-15);
  EXPECT_NEAR(a.minor_ticks.back(), 90, 1e-12);
  const Axis z = Axis::auto_log(0.0, 1.0);  // non-positive min counts as 1e-20
  EXPECT_DOUBLE_EQ(z.min, 1e-20);
  // A negative value gets the same floor as the axis minimum, so it lands on the lower end instead
  // of giving NaN from the logarithm.
  EXPECT_NEAR(z.fraction(-5.0), 0.0, 1e-15);
}

TEST(Axis, PlotAreaAndDecoration) {
  VizConfig cfg = talvoris2026();
  Canvas c = canvas();
  Axis x = Axis::auto_linear(6, 0, 5);
  x.title = "\xCE\xBC";
  Axis y = Axis::auto_log(0.001, 1.0);
  y.title = "CL\u209B";
  const PlotRect r = axes_plot_area(c, x, y, cfg);
  double w = 0;
  // The left margin follows the widest y label, so the expected value is measured with the same
  // font and size instead of being a fixed number.
  for (const auto& l : y.tick_labels) w = std::max(w, measure_text(c.font.regular, l, 8.5).width);
  EXPECT_NEAR(r.x, w + 23 + 17, 1e-12);
  EXPECT_NEAR(r.y, 34.3, 1e-12);
  EXPECT_NEAR(r.x + r.width, 503.4, 1e-9);
  EXPECT_NEAR(r.y + r.height, 255.9, 1e-9);
  cfg.experiment.name.clear();
  // Without an experiment name no room is kept for the header, and the top margin drops from 34.3
  // to 12.
  EXPECT_NEAR(axes_plot_area(c, x, y, cfg).y, 12.0, 1e-12);

  // Outward ticks move the labels by the tick length; a tick just over half a unit outside
  // the frame is skipped.
  cfg = talvoris2026();
  cfg.axes.tick_direction = "out";
  Canvas o = canvas();
  Axis xo;
  xo.min = 0;
  xo.max = 100;
  // The range of 100 is spread over 400 units, so these factors put the first two ticks 0.5 and
  // 0.6 units left of the frame, one on each side of the tolerance.
  xo.ticks = {-0.5 * 100 / 400, -0.6 * 100 / 400, 50};
  xo.tick_labels = {"edge", "out", "mid"};
  Axis yo = Axis::auto_linear(5, 0, 4);
  draw_axes(o, PlotRect{50, 20, 400, 200}, xo, yo, cfg);
  std::vector<std::string> texts;
  for (const auto& e : o.elements) {
    if (const auto* t = std::get_if<svg::Text>(&e)) {
      texts.push_back(t->content);
      if (t->content == "mid") {
        // The frame's bottom is at 20 + 200 = 220; the tick takes 5 more and the gap to the label
        // 3.
        EXPECT_DOUBLE_EQ(t->y, 220 + 5 + 3);
      }
      // Only the y axis has a label "0", as the x labels here are words, so this picks out a y
      // label.
      if (t->content == "0") {
        EXPECT_DOUBLE_EQ(t->x, 50 - 5 - 4);
      }
    }
  }
  EXPECT_NE(std::find(texts.begin(), texts.end(), "edge"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "out"), texts.end());
}

TEST(Legend, GeometryAndHeader) {
  Canvas c = canvas();
  const PlotRect r{60, 34.3, 443.4, 238.6};
  draw_legend(c, r, {{"Observed", legend_symbol::Line{}, Color{}}}, false, 10);
  const auto& box = std::get<svg::Rect>(c.elements[0]);
  const double w = measure_text(c.font.regular, "Observed", 8.5).width;
  EXPECT_DOUBLE_EQ(box.height, 26);
  EXPECT_DOUBLE_EQ(box.width, w + 32);
  // The box sits against the right edge of the plot area with a margin of 5, so its x depends on
  // the measured text width.
  EXPECT_DOUBLE_EQ(box.x, r.x + r.width - (w + 32) - 5);
  EXPECT_EQ(std::get<svg::Line>(c.elements[1]).y1, box.y + 13);

  Canvas h = canvas();
  draw_legend(h, r,
              {{"a", legend_symbol::Swatch{}, Color{}},
               {"b", legend_symbol::Marker{}, Color{}},
               {"c", legend_symbol::Hatch{}, Color{}}},
              false, 10);
  // The pattern id carries the entry's index in the legend, here 2, not a count of hatches, which
  // keeps ids distinct when several entries are hatched.
  EXPECT_TRUE(h.defs.back().starts_with("<pattern id=\"legend_hatch_2\""));

  VizConfig cfg = talvoris2026();
  auto header_texts = [&](const VizConfig& conf) {
    Canvas k = canvas();
    draw_experiment_header(k, r, conf);
    std::vector<std::string> out;
    // std::get throws if an element is not text, so this also checks that the header draws nothing
    // else.
    for (const auto& e : k.elements) out.push_back(std::get<svg::Text>(e).content);
    return out;
  };
  EXPECT_EQ(header_texts(cfg),
            (std::vector<std::string>{"TALVORIS", "Internal", "\u221As = 13.6 TeV, 140 fb\u207B\u00B9"}));
  // Zero leaves the energy out, and the third text then holds the luminosity alone, without a
  // leading comma.
  cfg.experiment.sqrt_s_tev = 0;
  cfg.experiment.lumi_fb_inv = 36.1;
  EXPECT_EQ(header_texts(cfg).back(), "36.1 fb\u207B\u00B9");
  // With neither energy nor luminosity positive, the third text is dropped altogether and not
  // drawn empty.
  cfg.experiment.lumi_fb_inv = -1;
  EXPECT_EQ(header_texts(cfg).size(), 2u);
  // The name governs the whole header: with it empty nothing is drawn, although the luminosity is
  // valid again.
  cfg.experiment.name.clear();
  cfg.experiment.lumi_fb_inv = 140;
  EXPECT_TRUE(header_texts(cfg).empty());
}

}  // namespace
}  // namespace tl_viz_render
