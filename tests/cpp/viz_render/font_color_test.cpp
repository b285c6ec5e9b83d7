// Text measurement against the advances of the embedded faces (independently read with
// fontTools: "Events" = 6536 units Regular, 6864 Bold; glyph 0 = 1344), colours and palettes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "viz_render/color.hpp"
#include "viz_render/font.hpp"

namespace tl_viz_render {
namespace {

// Checks text measurement, the embedded font style block, colour parsing and printing, and the
// palettes against fixed numbers. Widths are sums of glyph advances scaled by size over units per
// em: glyph 0 has 1344 units of 2048, so at size 10 it measures 6.5625. The tests share no state,
// and the faces come from FontHandle::embedded(), which must succeed before a face is used.
TEST(MeasureText, PerEmAdvancesAndAscenderHeights) {
  auto font = FontHandle::embedded();
  ASSERT_TRUE(font.has_value());
  struct Case {
    const Face* face;
    const char* text;
    double size;
    double width;
  };
  const Case cases[] = {
      {&font->regular, "Events", 10.0, 31.918945},
      {&font->bold, "Events", 10.0, 33.515625},
      {&font->regular, "Events", 8.5, 27.131104},
      {&font->regular, "\xE4\xB8\xAD", 10.0, 6.5625},  // a CJK ideograph: glyph 0
      {&font->regular, "\xCE\xBC", 2048.0, 1200.0},    // mu has its own glyph
      {&font->regular, "", 10.0, 0.0},
  };
  for (const Case& c : cases) {
    const TextMetrics m = measure_text(*c.face, c.text, c.size);
    // The tolerance grows with the width, but its floor of 1e-6 keeps the empty string's zero
    // width testable.
    EXPECT_NEAR(m.width, c.width, 1e-6 * std::max(1.0, c.width)) << c.text << " at " << c.size;
  }
  for (const Face* f : {&font->regular, &font->bold, &font->italic}) {
    const TextMetrics m = measure_text(*f, "Events", 10.0);
    EXPECT_NEAR(m.height, 10.0, 1e-5);
    EXPECT_NEAR(m.ascent, 8.0064564, 1e-6);
  }
  // No shaping: a string measures as the sum of its characters (the faces carry no kern table).
  const double av = measure_text(font->regular, "AV", 10).width;
  // "AV" is a pair that kerning usually pulls together, so applied kerning would show here.
  EXPECT_NEAR(av, measure_text(font->regular, "A", 10).width + measure_text(font->regular, "V", 10).width, 1e-5);
}

TEST(FontStyle, ThreeFacesInOrder) {
  const std::string& s = svg_font_style();
  ASSERT_TRUE(
      s.starts_with("<style>\n@font-face {\n  font-family: 'Inter';\n  font-weight: 400;\n"
                    "  font-style: normal;\n  src: url('data:font/ttf;base64,AAEAAA"));
  ASSERT_TRUE(s.ends_with("') format('truetype');\n}\n</style>"));
  const auto w400 = s.find("font-weight: 400;\n  font-style: normal;");
  const auto w700 = s.find("font-weight: 700;\n  font-style: normal;");
  const auto it = s.find("font-weight: 400;\n  font-style: italic;");
  EXPECT_LT(w400, w700);
  EXPECT_LT(w700, it);
  // Needed beside the order checks: a missing italic block gives npos, the largest size_t, and
  // would pass the comparison above.
  EXPECT_NE(it, std::string::npos);
  std::size_t n = 0;
  // Each search starts one past the last hit, or it would find the same rule again.
  for (auto p = s.find("@font-face {"); p != std::string::npos; p = s.find("@font-face {", p + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST(Color, HexGroupsAndRefusals) {
  struct Case {
    const char* text;
    Color want;
  };
  // Each pair of characters is read by itself, and one that cannot be read gives 0 without
  // spoiling the others: "12zz56" becomes 18, 0, 86. A leading plus is accepted, so "+f" is 15.
  // Digits after the sixth are ignored, so the alpha stays 1.0.
  const Case cases[] = {
      {"#1D4ED8", {29, 78, 216, 1.0}},
      {"1D4ED8", {29, 78, 216, 1.0}},
      {"#1d4ed8", {29, 78, 216, 1.0}},
      {"#11223344", {17, 34, 51, 1.0}},
      {"#zz0000", {0, 0, 0, 1.0}},
      {"12zz56", {18, 0, 86, 1.0}},
      {"+f0000", {15, 0, 0, 1.0}},
      {"-10000", {0, 0, 0, 1.0}},
      {"12\xCE\xBC"
       "56",
       {18, 0, 86, 1.0}},
  };
  for (const Case& c : cases) {
    const auto got = Color::hex_checked(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Too short, or a group boundary inside a multi-byte character: no colour.
  for (const char* bad : {"", "#", "#12345", "abcd",
                          "#1\xCE\xBC"
                          "4567",
                          "12345\xCE\xBC"}) {
    EXPECT_FALSE(Color::hex_checked(bad).has_value()) << bad;
  }
  EXPECT_EQ(color_text(Color::hex("#1D4ED8")), "#1d4ed8");
  EXPECT_EQ(color_text(Color{255, 255, 255, 0.5}), "rgba(255,255,255,0.500)");
  // An alpha this close to 1 prints as plain hex, not as rgba().
  EXPECT_EQ(color_text(Color{1, 2, 3, 0.9999995}), "#010203");
}

TEST(Color, PalettesAndDivergingMap) {
  EXPECT_EQ(palette_colors("tableau10").size(), 10u);
  EXPECT_EQ(palette_colors("atlas_wong").size(), 7u);
  EXPECT_EQ(palette_colors("cms_petroff6").size(), 6u);
  // Names are case-sensitive: "Tableau10" does not get the tableau10 palette, whose first colour
  // is checked below.
  EXPECT_EQ(palette_colors("Tableau10").front(), Color::hex("#4C78A8"));
  EXPECT_EQ(palette_colors("hep2026"), palette_colors("anything"));
  EXPECT_EQ(palette_colors("tableau10").front(), Color::hex("#4e79a7"));
  struct Case {
    double v;
    Color want;
  };
  // Values are clamped to [-1, 1] and blended from white towards blue or red. At -0.5 the red
  // channel is (255 + 33) / 2 = 144, and the green one, 178.5, rounds up to 179.
  const Case cases[] = {{0.0, {255, 255, 255, 1.0}}, {-1.0, {33, 102, 172, 1.0}}, {-7.0, {33, 102, 172, 1.0}},
                        {1.0, {178, 24, 43, 1.0}},   {2.0, {178, 24, 43, 1.0}},   {-0.5, {144, 179, 214, 1.0}},
                        {0.5, {217, 140, 149, 1.0}}};
  for (const Case& c : cases) EXPECT_EQ(rdbu_r(c.v), c.want) << c.v;
  EXPECT_EQ(rdbu_r(std::nan("")), (Color{255, 255, 255, 1.0}));
}

}  // namespace
}  // namespace tl_viz_render
