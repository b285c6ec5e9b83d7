// Combining marks that the face cannot attach: written as texts of their own over their letter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "viz_render/canvas.hpp"

namespace tl_viz_render {
namespace {

Canvas canvas() { return std::move(*Canvas::create(518.4, 302.4)); }

svg::Text text(std::string content, TextAnchor anchor = TextAnchor::Start) {
  svg::Text t = svg::text(std::move(content), 100, 50, 10, Color{0, 0, 0, 1}, anchor, TextBaseline::Central);
  return t;
}

std::vector<svg::Text> texts(const Canvas& c) {
  std::vector<svg::Text> out;
  for (const auto& e : c.elements) out.push_back(std::get<svg::Text>(e));
  return out;
}

// Ink centre and bottom (y up, user units at size 10) of a glyph.
struct Ink {
  double centre, bottom, top;
};
Ink ink(const Face& f, char32_t ch) {
  const auto b = f.ink_box(f.glyph(ch));
  const double s = 10.0 / f.units_per_em();
  return {(b[0] + b[2]) / 2.0 * s, b[1] * s, b[3] * s};
}

TEST(Marks, TextsTheFaceShapesAloneStayWhole) {
  // No mark; a mark the face anchors on a Latin letter; a mark with no letter before it.
  for (const char* s : {"plain", "a\u0302", "\u0302x"}) {
    Canvas c = canvas();
    c.push(text(s));
    ASSERT_EQ(c.elements.size(), 1u) << s;
    EXPECT_EQ(texts(c)[0].content, s);
  }
}

TEST(Marks, PlacedOverTheLetterForEveryAnchor) {
  for (const TextAnchor anchor : {TextAnchor::Start, TextAnchor::Middle, TextAnchor::End}) {
    Canvas c = canvas();
    c.push(text("(\u03B8\u0302 \u2212 1)", anchor));
    const auto ts = texts(c);
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[0].content, "(\u03B8 \u2212 1)");
    EXPECT_EQ(ts[0].anchor, anchor);
    EXPECT_EQ(ts[1].content, "\u0302");
    EXPECT_EQ(ts[1].anchor, TextAnchor::Start);
    EXPECT_EQ(ts[1].baseline, TextBaseline::Central);
    const Face& f = c.font.regular;
    const double width = measure_text(f, ts[0].content, 10).width;
    const double start = 100 - (anchor == TextAnchor::Middle ? width / 2 : anchor == TextAnchor::End ? width : 0);
    const double theta_pen = start + measure_text(f, "(", 10).width;
    // Over the theta's ink; its bottom clear of the theta's top by the mark's clearance of x-height.
    EXPECT_NEAR(ts[1].x + ink(f, U'\u0302').centre, theta_pen + ink(f, U'\u03B8').centre, 0.05);
    const double clearance = ink(f, U'\u0302').bottom - f.x_height() * 10.0 / f.units_per_em();
    EXPECT_NEAR((ts[1].y - ink(f, U'\u0302').bottom) - (50 - ink(f, U'\u03B8').top), -clearance, 1e-9);
  }
}

TEST(Marks, StackedMarksAndTurnedText) {
  Canvas c = canvas();
  c.push(text("\u03BC\u0302\u0302"));
  auto ts = texts(c);
  ASSERT_EQ(ts.size(), 3u);
  const Face& f = c.font.regular;
  const Ink m = ink(f, U'\u0302');
  const double clearance = m.bottom - f.x_height() * 10.0 / f.units_per_em();
  EXPECT_DOUBLE_EQ(ts[1].x, ts[2].x);
  EXPECT_NEAR(ts[1].y - ts[2].y, m.top - m.bottom + clearance, 1e-9);  // the second sits on the first

  // Turned by -90 degrees about its anchor: the mark's offset turns with it.
  Canvas flat = canvas();
  flat.push(text("\u03BC\u0302"));
  svg::Text turned_text = text("\u03BC\u0302");
  turned_text.rotation = -90.0;
  Canvas turned = canvas();
  turned.push(turned_text);
  const svg::Text a = texts(flat)[1];
  const svg::Text b = texts(turned)[1];
  ASSERT_TRUE(b.rotation.has_value());
  EXPECT_EQ(*b.rotation, -90.0);
  // rotate(-90) maps an offset (dx, dy) to (dy, -dx).
  EXPECT_NEAR(b.x - 100, a.y - 50, 1e-9);
  EXPECT_NEAR(b.y - 50, -(a.x - 100), 1e-9);
}

}  // namespace
}  // namespace tl_viz_render
