// Draws the SVG subset the canvas writes (defs with patterns and clip paths, clipped groups,
// rect, line, polyline, polygon, path, circle, text) onto a cairo context, as browsers show
// it: text in the embedded Inter faces shaped with HarfBuzz, dominant-baseline honoured.
#pragma once

#include <cairo.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "viz/render_error.hpp"

namespace tl_viz_render::output {

// A parsed document and its size in user units.
class SvgDocument {
 public:
  // Failures of parsing and of drawing are errors of kind `failure` (the output's conversion
  // error) carrying the conversion's message ("SVG data parsing failed cause ...", "SVG has an
  // invalid size").
  static std::expected<SvgDocument, RenderError> parse(std::string_view text, RenderError::Kind failure);

  SvgDocument(SvgDocument&&) noexcept;
  SvgDocument& operator=(SvgDocument&&) noexcept;
  ~SvgDocument();

  float width() const;
  float height() const;

  // Draws the document with the context's current transform mapping user units. With
  // `vector_text` a character that no face maps is an error (a PDF cannot show it) and text
  // keeps its character mapping.
  std::expected<void, RenderError> draw(cairo_t* cr, bool vector_text) const;

 private:
  struct Impl;
  explicit SvgDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kMissingGlyph = "A piece of text could not be displayed with any font.";
inline constexpr const char* kTooDeep = "The SVG's nesting depth is too high.";

}  // namespace tl_viz_render::output
