// The three embedded faces as the SVG drawing uses them: FreeType faces for cairo, HarfBuzz
// fonts for shaping. Built afresh by every conversion.
#pragma once

#include <cairo.h>
#include <hb.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <span>

namespace tl_viz_render::output {

struct DrawFace {
  FT_Face ft = nullptr;  // owned by the cairo face
  cairo_font_face_t* cairo = nullptr;
  hb_font_t* hb = nullptr;
  int upem = 2048;
  int ascender = 1984;
  int descender = -494;

  DrawFace() = default;
  DrawFace(const DrawFace&) = delete;
  DrawFace& operator=(const DrawFace&) = delete;
  ~DrawFace();

  bool load(std::span<const std::uint8_t> bytes);
};

struct Faces {
  DrawFace regular, bold, italic;
  bool ok = false;

  Faces();
  const DrawFace& pick(bool bold_face, bool italic_face) const;
  // Whether any of the three faces maps the character.
  bool maps(char32_t c) const;
};

}  // namespace tl_viz_render::output
