// The render road (kind and format dispatch, placeholders) and the PNG and PDF conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "viz_render/output/pdf.hpp"
#include "viz_render/output/png.hpp"
#include "viz_render/render.hpp"

namespace tl_viz_render {
namespace {

// Takes artifact JSON through render_svg and render_to_bytes, then passes SVG text on to the PNG
// and PDF converters. The two CLs records below are shared by the tests: the empty one leads to a
// placeholder and the filled one to a real plot. Bytes are compared directly where the output is
// fixed, otherwise the PNG header fields or the start of the error message are checked.
const char* kEmptyCls = R"({"alpha":0.05,"nsigma_order":[2,1,0,-1,-2],"points":[],"mu_values":[],"cls_obs":[],)"
                        R"("cls_exp":[[],[],[],[],[]],"obs_limit":0,"exp_limits":[0,0,0,0,0]})";

// Each list in cls_exp has one value per entry of mu_values, and there are as many lists as
// entries in nsigma_order, so these must be changed together.
const char* kCls =
    R"({"alpha":0.05,"nsigma_order":[2,1,0,-1,-2],"points":[],"mu_values":[0,1,2,3],"cls_obs":[1,0.3,0.04,0],)"
    R"("cls_exp":[[1,0.1,0.01,0.001],[1,0.2,0.03,0.004],[1,0.3,0.05,0.01],[1,0.4,0.1,0.03],[1,0.5,0.2,0.05]],)"
    R"("obs_limit":1.9,"exp_limits":[1,1.5,2,2.5,3]})";

// Reads width and height from the PNG header: 8 signature bytes, 4 of chunk length and 4 of chunk
// type put the width at byte 16 and the height at byte 20, both big-endian. The caller must pass
// at least 24 bytes. Widening to 32 bits before the shift keeps a high byte out of the sign bit of
// an int.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  auto be = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  return {be(16), be(20)};
}

TEST(Render, DispatchAndPlaceholders) {
  const VizConfig cfg = talvoris2026();
  auto empty = render_svg(kEmptyCls, "cls", cfg);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">No CLs "
            "data</text></svg>");
  EXPECT_EQ(empty->size(), 108u);
  auto a = render_svg(kCls, "cls", cfg);
  auto b = render_svg(kCls, "cls_curve", cfg);
  ASSERT_TRUE(a && b);
  // "cls" and "cls_curve" are two names for the same renderer.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->find("<g clip-path=\"url(#clip0)\">"), std::string::npos);

  const char* empty_profile =
      R"({"poi_index":0,"mu_hat":0,"nll_hat":0,"points":[],"mu_values":[],"q_mu_values":[],"twice_delta_nll":[]})";
  EXPECT_EQ(render_svg(empty_profile, "profile", cfg)->size(), 112u);

  struct Case {
    const char* json;
    const char* kind;
    const char* format;
    const char* message;
  };
  // The rows with two faults fix the order of the checks: the kind comes first, then the JSON,
  // then the format. So "not json" with kind "Pie" reports the kind, and "{" with format "SVG"
  // reports the JSON. A null message means that the call must succeed.
  const Case cases[] = {
      {"not json", "Pie", "svg", "unknown artifact kind: Pie"},
      {kCls, "", "svg", "unknown artifact kind: "},
      {kCls, "cls", "SVG", "unknown artifact kind: format: SVG"},
      {"{", "cls", "SVG", "deserialization error: EOF while parsing"},
      {"", "cls", "svg", "deserialization error: EOF while parsing a value"},
      {kEmptyCls, "cls", "png", nullptr},
  };
  for (const Case& c : cases) {
    auto r = render_to_bytes(c.json, c.kind, c.format, cfg);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.kind << "/" << c.format;
    EXPECT_TRUE(r.error().display().starts_with(c.message)) << r.error().display();
  }
}

TEST(Png, SizesAndRefusals) {
  auto svg = render_svg(kCls, "cls", talvoris2026());
  ASSERT_TRUE(svg.has_value());
  struct Case {
    std::uint32_t dpi;
    std::uint32_t w, h;
  };
  // Pixels are user units times dpi / 72, cut to whole numbers: 518.4 at 72 dpi gives 518. By
  // hand, 302.4 at 150 dpi is 630, but 629 is expected, so this row is sensitive to how the
  // floating-point product is formed.
  for (const Case c : {Case{220, 1584, 924}, Case{72, 518, 302}, Case{150, 1080, 629}}) {
    auto png = output::png::svg_to_png(*svg, c.dpi);
    ASSERT_TRUE(png.has_value()) << c.dpi;
    EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(png_size(*png), std::make_pair(c.w, c.h));
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // RGBA
    EXPECT_EQ((*png)[28], 0);  // not interlaced
  }
  const std::string placeholder =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">No CLs "
      "data</text></svg>";
  // 100 x 50 at 220 dpi is 305.6 x 152.8, which is cut down, not rounded.
  EXPECT_EQ(png_size(*output::png::svg_to_png(placeholder, 220)), std::make_pair(305u, 152u));
  struct Bad {
    std::string svg;
    std::uint32_t dpi;
    const char* message;
  };
  // At 1 dpi the placeholder's height is 50 / 72, which cuts to 0 pixels, so there is nothing to
  // allocate. At 4000000 dpi it would be over five million pixels wide and is refused by its size.
  // The last two rows are malformed XML: an unfinished tag and a text element that is never
  // closed.
  const Bad bad[] = {
      {placeholder, 1, "PNG encoding error: failed to create pixmap"},
      {placeholder, 0, "PNG encoding error: failed to create pixmap"},
      {placeholder, 4000000, "PNG encoding error: image of "},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"0\" height=\"5\"/>", 72,
       "PNG encoding error: SVG has an invalid size"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"-3\" height=\"5\"/>", 72,
       "PNG encoding error: SVG has an invalid size"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"inf\" height=\"5\"/>", 72,
       "PNG encoding error: SVG has an invalid size"},
      {"<svg", 72, "PNG encoding error: SVG data parsing failed cause "},
      {"<svg width=\"10\" height=\"10\"><text>a</svg>", 72, "PNG encoding error: SVG data parsing failed cause "},
  };
  for (const Bad& b : bad) {
    auto r = output::png::svg_to_png(b.svg, b.dpi);
    ASSERT_FALSE(r.has_value()) << b.svg;
    EXPECT_TRUE(r.error().display().starts_with(b.message)) << r.error().display();
  }
}

TEST(Pdf, OnePageDeterministicAndRefusesUnmappedText) {
  auto svg = render_svg(kCls, "cls", talvoris2026());
  ASSERT_TRUE(svg.has_value());
  auto a = output::pdf::svg_to_pdf(*svg);
  auto b = output::pdf::svg_to_pdf(*svg);
  ASSERT_TRUE(a && b);
  // Equal bytes mean that nothing varying from run to run, such as a creation time, may enter the
  // PDF.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::string(a->begin(), a->begin() + 8), "%PDF-1.7");
  const std::string cjk =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">\xE4\xB8\xAD"
      "</text></svg>";
  auto r = output::pdf::svg_to_pdf(cjk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "PDF conversion error: A piece of text could not be displayed with any font.");
  // The same ideograph that stops the PDF is accepted by the PNG path, so the two converters
  // differ on unmapped characters.
  EXPECT_TRUE(output::png::svg_to_png(cjk, 72).has_value());
  auto bad = output::pdf::svg_to_pdf("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"5\" height=\"0\"/>");
  ASSERT_FALSE(bad.has_value());
  // The size is refused with the same wording as for PNG, under the PDF prefix.
  EXPECT_EQ(bad.error().display(), "PDF conversion error: SVG has an invalid size");
}

}  // namespace
}  // namespace tl_viz_render
