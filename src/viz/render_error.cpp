/*
 * Builds the display text of an error from a fixed prefix chosen by its kind, followed by the
 * unchanged payload.
 */
#include "viz/render_error.hpp"

namespace tl_viz_render {

std::string RenderError::display() const {
  const char* prefix = "";
  // Without a default label, compiler switch warnings can point out a new Kind; an unlisted value
  // shows the payload alone.
  switch (kind) {
    case Kind::UnknownArtifactKind:
      prefix = "unknown artifact kind: ";
      break;
    case Kind::Deserialization:
      prefix = "deserialization error: ";
      break;
    case Kind::Config:
      prefix = "config error: ";
      break;
    case Kind::Font:
      prefix = "font error: ";
      break;
    case Kind::Layout:
      prefix = "layout error: ";
      break;
    case Kind::Io:
      prefix = "io error: ";
      break;
    case Kind::PngEncoding:
      prefix = "PNG encoding error: ";
      break;
    case Kind::PdfConversion:
      prefix = "PDF conversion error: ";
      break;
  }
  return prefix + payload;
}

}  // namespace tl_viz_render
