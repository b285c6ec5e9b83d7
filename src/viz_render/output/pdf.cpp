/*
 * Converts SVG text to PDF bytes in memory: the document is parsed, drawn onto a cairo PDF
 * surface, and streamed through append into a vector. The bytes are complete only after the
 * surface is finished, so errors are checked after that step and the header is changed last.
 */
#include "viz_render/output/pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <memory>
#include <string>

#include "viz_render/output/draw.hpp"

namespace tl_viz_render::output::pdf {

namespace {

RenderError pdf_error(std::string msg) { return RenderError{RenderError::Kind::PdfConversion, std::move(msg)}; }

// cairo may deliver the output in many pieces, which are added in order to the vector passed as
// closure.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + n);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RenderError> svg_to_pdf(std::string_view svg) {
  auto doc = SvgDocument::parse(svg, RenderError::Kind::PdfConversion);
  if (!doc) return std::unexpected(std::move(doc).error());
  // Declared before the surface so that it is destroyed after it; an early return can still make
  // cairo write into it.
  std::vector<std::uint8_t> out;
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_pdf_surface_create_for_stream(append, &out, doc->width(), doc->height()), cairo_surface_destroy);
  const char* unknown = "An unknown error occurred during the conversion.";
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(pdf_error(unknown));
  // No creation date, so equal input gives equal bytes.
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "");
  cairo_surface_set_fallback_resolution(surface.get(), 108, 108);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  auto drawn = doc->draw(cr.get(), true);
  if (!drawn) return std::unexpected(std::move(drawn).error());
  // Read before the context is released, since its drawing errors are lost with it.
  const cairo_status_t st = cairo_status(cr.get());
  cr.reset();
  cairo_surface_finish(surface.get());
  if (st != CAIRO_STATUS_SUCCESS || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(pdf_error(unknown));
  }
  surface.reset();
  // cairo writes the 1.5 header; the file uses nothing newer, and is declared 1.7.
  static constexpr std::string_view kOld = "%PDF-1.5";
  // Position 7 is the minor version digit. Replacing one byte by another keeps the file's length,
  // so its internal offsets still hold.
  if (out.size() >= kOld.size() && std::equal(kOld.begin(), kOld.end(), out.begin())) out[7] = '7';
  return out;
}

}  // namespace tl_viz_render::output::pdf
