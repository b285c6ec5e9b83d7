#include "viz_render/output/png.hpp"

#include <cairo.h>
#include <png.h>

#include <csetjmp>
#include <memory>
#include <string>

#include "viz_render/output/draw.hpp"

namespace tl_viz_render::output::png {

namespace {

RenderError png_error(std::string msg) { return RenderError{RenderError::Kind::PngEncoding, std::move(msg)}; }

// Saturating float-to-unsigned conversion: negative and NaN give 0.
std::uint32_t to_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

struct PngWriter {
  std::vector<std::uint8_t> out;
  std::string error;
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out.insert(w->out.end(), data, data + n);
}

void on_error(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = msg;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Straight-alpha RGBA rows from cairo's premultiplied native-endian ARGB32.
std::vector<std::uint8_t> rgba_rows(cairo_surface_t* s, std::uint32_t w, std::uint32_t h) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    std::uint8_t* o = rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t p = row[x];
      const unsigned a = p >> 24;
      unsigned r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      o[4 * x] = static_cast<std::uint8_t>(r);
      o[4 * x + 1] = static_cast<std::uint8_t>(g);
      o[4 * x + 2] = static_cast<std::uint8_t>(b);
      o[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return rgba;
}

std::expected<std::vector<std::uint8_t>, RenderError> encode(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                                             std::uint32_t h) {
  PngWriter writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (png == nullptr) return std::unexpected(png_error("failed to create the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_const_bytep> rows(h);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(png_error(writer.error.empty() ? "PNG encoder failure" : writer.error));
  }
  png_set_write_fn(png, &writer, write_bytes, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A plot is mostly flat colour: fast compression with the Sub and Up filters keeps the file
  // small at a fraction of the default effort.
  png_set_compression_level(png, 3);
  png_set_filter(png, 0, PNG_FILTER_SUB | PNG_FILTER_UP);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = rgba.data() + static_cast<std::size_t>(y) * w * 4;
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), h);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(writer.out);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RenderError> svg_to_png(std::string_view svg, std::uint32_t dpi) {
  auto doc = SvgDocument::parse(svg);
  if (!doc) return std::unexpected(png_error(std::move(doc.error())));
  const float scale = static_cast<float>(dpi) / 72.0f;
  const std::uint32_t w = to_u32(doc->width() * scale);
  const std::uint32_t h = to_u32(doc->height() * scale);
  if (w == 0 || h == 0 || w >= (1u << 29)) return std::unexpected(png_error("failed to create pixmap"));
  const std::string too_large = "image of " + std::to_string(w) + "\u00D7" + std::to_string(h) + " pixels is too large";
  if (w > 32767 || h > 32767) return std::unexpected(png_error(too_large));
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(png_error(too_large));
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
  cairo_paint(cr.get());
  cairo_scale(cr.get(), scale, scale);
  auto drawn = doc->draw(cr.get(), false);
  if (!drawn) return std::unexpected(png_error(std::move(drawn.error())));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(png_error(cairo_status_to_string(cairo_status(cr.get()))));
  }
  cr.reset();
  return encode(rgba_rows(surface.get(), w, h), w, h);
}

}  // namespace tl_viz_render::output::png
