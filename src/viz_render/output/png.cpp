#include "viz_render/output/png.hpp"

#include <cairo.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <memory>
#include <optional>
#include <string>

#include "support/pool.hpp"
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

// Rows per independently deflated band. Fixed, so the bytes do not depend on the thread count.
constexpr std::uint32_t kBandRows = 64;

struct Band {
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  uLong raw_size = 0;
  bool ok = false;
};

// One band of scanlines (filter byte 0, then R, G, B, A per pixel) deflated as raw blocks that
// end on a byte boundary, so the bands concatenate into one stream. The image is opaque (drawn
// over opaque white), so cairo's premultiplied pixels are the straight ones; its native ARGB32
// words are the bytes B, G, R, A on a little-endian machine.
void deflate_band(Band& band, const unsigned char* data, std::size_t stride, std::uint32_t w, std::uint32_t y0,
                  std::uint32_t y1, bool last) {
  static_assert(std::endian::native == std::endian::little, "ARGB32 rows are read as B, G, R, A bytes");
  const std::size_t row_bytes = 1 + static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> raw(row_bytes * (y1 - y0));
  for (std::uint32_t y = y0; y < y1; ++y) {
    const unsigned char* src = data + y * stride;
    std::uint8_t* dst = raw.data() + (y - y0) * row_bytes;
    *dst++ = 0;
    for (std::uint32_t x = 0; x < w; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = src[3];
    }
  }
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  band.deflated.resize(deflateBound(&zs, raw.size()) + 16);
  zs.next_in = raw.data();
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = band.deflated.data();
  zs.avail_out = static_cast<uInt>(band.deflated.size());
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  band.ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && zs.avail_in == 0;
  band.deflated.resize(zs.total_out);
  deflateEnd(&zs);
  band.adler = adler32(1, raw.data(), static_cast<uInt>(raw.size()));
  band.raw_size = static_cast<uLong>(raw.size());
}

// The image data stream of an opaque ARGB32 surface: bands deflated on the worker pool, joined
// behind one zlib header with the combined checksum.
std::optional<std::vector<std::uint8_t>> image_data(cairo_surface_t* surface, std::uint32_t w, std::uint32_t h) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  const std::uint32_t n = (h + kBandRows - 1) / kBandRows;
  std::vector<Band> bands(n);
  tl_support::pool::parallel_for_index(n, [&](std::size_t i) {
    const auto y0 = static_cast<std::uint32_t>(i) * kBandRows;
    deflate_band(bands[i], data, stride, w, y0, std::min(h, y0 + kBandRows), i + 1 == n);
  });
  std::vector<std::uint8_t> out{0x78, 0x01};
  uLong adler = 1;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (!bands[i].ok) return std::nullopt;
    out.insert(out.end(), bands[i].deflated.begin(), bands[i].deflated.end());
    adler = i == 0 ? bands[i].adler : adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(bands[i].raw_size));
  }
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return out;
}

// A PNG file of 8-bit RGBA: libpng writes the signature, the header and the chunks around the
// image data.
std::expected<std::vector<std::uint8_t>, RenderError> encode(cairo_surface_t* surface, std::uint32_t w,
                                                             std::uint32_t h) {
  const auto idat = image_data(surface, w, h);
  if (!idat) return std::unexpected(png_error("failed to compress the image data"));
  PngWriter writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (png == nullptr) return std::unexpected(png_error("failed to create the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(png_error(writer.error.empty() ? "PNG encoder failure" : writer.error));
  }
  png_set_write_fn(png, &writer, write_bytes, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  static constexpr png_byte kIdat[5] = "IDAT";
  static constexpr png_byte kIend[5] = "IEND";
  png_write_chunk(png, kIdat, idat->data(), idat->size());
  png_write_chunk(png, kIend, nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return std::move(writer.out);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RenderError> svg_to_png(std::string_view svg, std::uint32_t dpi) {
  auto doc = SvgDocument::parse(svg, RenderError::Kind::PngEncoding);
  if (!doc) return std::unexpected(std::move(doc).error());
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
  if (!drawn) return std::unexpected(std::move(drawn).error());
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(png_error(cairo_status_to_string(cairo_status(cr.get()))));
  }
  cr.reset();
  return encode(surface.get(), w, h);
}

}  // namespace tl_viz_render::output::png
