// The SVG drawing behind PNG and PDF output, checked pixel by pixel on an image surface.
#include <gtest/gtest.h>

#include <cairo.h>

#include <memory>
#include <string>

#include "viz_render/output/draw.hpp"

namespace tl_viz_render::output {
namespace {

struct Image {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr, cairo_surface_destroy};
  int stride = 0;

  // Red channel of the pixel at user coordinates (x, y) (1 unit = 1 pixel).
  int red(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(surface.get()) + y * stride;
    return (reinterpret_cast<const std::uint32_t*>(row)[x] >> 16) & 255;
  }
  // Whether any pixel of the row range [y0, y1) is darker than mid grey.
  bool dark_rows(int y0, int y1, int x0, int x1) const {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        if (red(x, y) < 128) return true;
      }
    }
    return false;
  }
};

Image draw(const std::string& body, int w = 100, int h = 60) {
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
                          std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) +
                          "\">\n<style>ignored { fill: red; }</style>\n" + body + "</svg>\n";
  auto doc = SvgDocument::parse(svg, RenderError::Kind::PngEncoding);
  EXPECT_TRUE(doc.has_value());
  Image img;
  img.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  img.stride = cairo_image_surface_get_stride(img.surface.get());
  cairo_t* cr = cairo_create(img.surface.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  EXPECT_TRUE(doc->draw(cr, false).has_value());
  cairo_destroy(cr);
  cairo_surface_flush(img.surface.get());
  return img;
}

TEST(Draw, ClipGroupsNegativeRectsAndPatterns) {
  const Image clip = draw(
      "<defs>\n<clipPath id=\"clip0\"><rect x=\"10.00\" y=\"10.00\" width=\"30.00\" height=\"30.00\" /></clipPath>\n"
      "</defs>\n<g clip-path=\"url(#clip0)\">\n"
      "<line x1=\"0\" y1=\"20\" x2=\"100\" y2=\"20\" stroke=\"#000000\" stroke-width=\"4\" />\n</g>\n"
      "<rect x=\"60\" y=\"10\" width=\"-20\" height=\"20\" fill=\"#000000\" />\n");
  EXPECT_LT(clip.red(20, 20), 50);   // inside the clip
  EXPECT_EQ(clip.red(5, 20), 255);   // left of it
  EXPECT_EQ(clip.red(70, 20), 255);  // right of it
  EXPECT_EQ(clip.red(50, 15), 255);  // the negative-width rect is not painted

  // A 45-degree hatch: dark pixels inside the box, none outside, and some light ones inside.
  const Image hatch = draw(
      "<defs>\n<pattern id=\"h\" patternUnits=\"userSpaceOnUse\" width=\"4\" height=\"4\" "
      "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#000000\" "
      "stroke-width=\"0.8\"/></pattern>\n</defs>\n"
      "<rect x=\"10.00\" y=\"10.00\" width=\"40.00\" height=\"40.00\" fill=\"url(#h)\" />\n");
  int dark = 0, light = 0;
  for (int y = 12; y < 48; ++y) {
    for (int x = 12; x < 48; ++x) (hatch.red(x, y) < 200 ? dark : light)++;
  }
  EXPECT_GT(dark, 100);
  EXPECT_GT(light, 300);
  EXPECT_FALSE(hatch.dark_rows(0, 8, 0, 100));
  EXPECT_FALSE(hatch.dark_rows(0, 60, 52, 100));
}

TEST(Draw, TextBaselinesAnchorsAndDefaultSize) {
  // Hanging text hangs below its y; auto text stands on it; central straddles it.
  const auto run = [](const char* baseline) {
    return draw(std::string("<text x=\"50\" y=\"30\" font-family=\"Inter, sans-serif\" font-size=\"20.0\" "
                            "fill=\"#000000\" text-anchor=\"middle\" dominant-baseline=\"") +
                baseline + "\">HH</text>\n");
  };
  const Image hanging = run("hanging"), autob = run("auto"), central = run("central");
  EXPECT_FALSE(hanging.dark_rows(0, 30, 0, 100));
  EXPECT_TRUE(hanging.dark_rows(32, 50, 0, 100));
  EXPECT_TRUE(autob.dark_rows(16, 29, 0, 100));
  EXPECT_FALSE(autob.dark_rows(31, 60, 0, 100));
  EXPECT_TRUE(central.dark_rows(24, 29, 0, 100));
  EXPECT_TRUE(central.dark_rows(31, 36, 0, 100));
  // Middle anchor: the run is centred on x = 50.
  EXPECT_TRUE(autob.dark_rows(16, 29, 35, 50));
  EXPECT_TRUE(autob.dark_rows(16, 29, 50, 65));
  EXPECT_FALSE(autob.dark_rows(0, 60, 0, 30));
  EXPECT_FALSE(autob.dark_rows(0, 60, 70, 100));
  // No font-size: 16 (cap height about 11.6 above the baseline at y 30).
  const Image plain = draw("<text x=\"10\" y=\"30\">H</text>\n");
  EXPECT_TRUE(plain.dark_rows(19, 22, 0, 100));
  EXPECT_FALSE(plain.dark_rows(0, 17, 0, 100));
}

TEST(Draw, DepthLimit) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<g>";
  for (int i = 0; i < 300; ++i) deep += "</g>";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">" + deep + "</svg>";
  auto doc = SvgDocument::parse(svg, RenderError::Kind::PngEncoding);
  ASSERT_TRUE(doc.has_value());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10);
  cairo_t* cr = cairo_create(s);
  auto r = doc->draw(cr, false);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload, kTooDeep);
}

}  // namespace
}  // namespace tl_viz_render::output
