// The embedded faces parsed for measuring, the style element that carries them inside every
// SVG document, and the text measurement all plot layouts rest on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "viz/render_error.hpp"

namespace tl_viz_render {

// One parsed face (a FreeType face over the embedded bytes).
class Face {
 public:
  Face() = default;
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;
  Face(Face&& o) noexcept : face_(o.face_), bytes_(o.bytes_) { o.face_ = nullptr; }
  Face& operator=(Face&& o) noexcept;
  ~Face();

  // Glyph of a character in the face's Unicode map; 0 when unmapped.
  unsigned glyph(char32_t c) const;
  // Advance in font units; 0 for a glyph outside the face.
  int advance(unsigned glyph) const;
  // Legacy pair kerning in font units (0 when the face has no kern table).
  int kerning(unsigned left, unsigned right) const;
  int ascender() const;
  int descender() const;
  int units_per_em() const;
  // Outline extent above (positive) and below (negative) the baseline, in font units.
  std::pair<int, int> ink_y(unsigned glyph) const;

  // Ink box (x_min, y_min, x_max, y_max) of a glyph's outline in font units; zeros for an
  // empty glyph.
  std::array<int, 4> ink_box(unsigned glyph) const;
  // The x-height of the face in font units (from its OS/2 table, else the outline of "x").
  int x_height() const;
  // The font file the face was parsed from.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  void* ft_face() const { return face_; }

 private:
  friend class FontHandle;
  void* face_ = nullptr;
  std::span<const std::uint8_t> bytes_;
};

// The regular, bold and italic faces. Owns its FreeType library; borrows the embedded bytes.
class FontHandle {
 public:
  static std::expected<FontHandle, RenderError> embedded();

  FontHandle(const FontHandle&) = delete;
  FontHandle& operator=(const FontHandle&) = delete;
  FontHandle(FontHandle&& o) noexcept;
  FontHandle& operator=(FontHandle&&) = delete;
  ~FontHandle();

  Face regular;
  Face bold;
  Face italic;

 private:
  FontHandle() = default;
  void* library_ = nullptr;
};

struct TextMetrics {
  double width = 0.0;
  double height = 0.0;
  double ascent = 0.0;
};

// Advance width of the string per em (size / units per em) in 32-bit arithmetic, one glyph
// per character, no shaping; height and ascent scaled per ascender-to-descender height.
TextMetrics measure_text(const Face& face, std::string_view text, double size);

// The lowest and highest outline extent of the string's glyphs relative to the baseline, in
// user units at `size` (y up: first <= 0 <= second for ordinary text).
std::pair<double, double> ink_extent(const Face& face, std::string_view text, double size);

// The <style> element with the three faces as base64 @font-face data.
const std::string& svg_font_style();

// Decodes one UTF-8 character at `pos` (advancing it); malformed bytes give U+FFFD.
char32_t next_char(std::string_view s, std::size_t& pos);

}  // namespace tl_viz_render
