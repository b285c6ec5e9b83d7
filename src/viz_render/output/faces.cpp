/*
 * Loads the embedded fonts for both libraries that draw text: cairo through FreeType, and HarfBuzz
 * for shaping. A FreeType face is handed to its cairo face, whose destroy callback frees it,
 * possibly after the DrawFace is gone. Creating and freeing these faces shares one library and one
 * mutex.
 */
#include "viz_render/output/faces.hpp"

#include <cairo-ft.h>

#include <mutex>

#include "viz_render/font_data.hpp"

namespace tl_viz_render::output {

namespace {

// FreeType faces that cairo may keep alive past the render (its font caches) are freed by
// cairo's own destroy callback, so the library they belong to lives for the process.
FT_Library render_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    FT_Init_FreeType(&l);
    return l;
  }();
  return lib;
}

std::mutex& ft_mutex() {
  static std::mutex m;
  return m;
}

// Only the key's address matters; it identifies the callback entry on the cairo face.
const cairo_user_data_key_t kFaceKey{};

void done_face(void* p) {
  std::lock_guard lock(ft_mutex());
  FT_Done_Face(static_cast<FT_Face>(p));
}

}  // namespace

// ft is not freed here: done_face does that when cairo drops its last reference.
DrawFace::~DrawFace() {
  if (hb != nullptr) hb_font_destroy(hb);
  if (cairo != nullptr) cairo_font_face_destroy(cairo);
}

bool DrawFace::load(std::span<const std::uint8_t> bytes) {
  {
    // The lock ends with this block because done_face, called below on failure, takes the same
    // mutex and would deadlock.
    std::lock_guard lock(ft_mutex());
    FT_Library lib = render_library();
    // FreeType reads from these bytes without copying them, so they must outlive the face.
    if (lib == nullptr || FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &ft) != 0) {
      return false;
    }
  }
  FT_Select_Charmap(ft, FT_ENCODING_UNICODE);
  cairo = cairo_ft_font_face_create_for_ft_face(ft, 0);
  if (cairo_font_face_set_user_data(cairo, &kFaceKey, ft, done_face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(cairo);
    cairo = nullptr;
    done_face(ft);
    return false;
  }
  upem = ft->units_per_EM;
  ascender = ft->ascender;
  descender = ft->descender;
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb = hb_font_create(face);
  hb_font_set_scale(hb, upem, upem);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return true;
}

Faces::Faces() {
  // Loading stops at the first failure, and ok must be tested before pick or maps is used.
  ok = regular.load(font_data::regular()) && bold.load(font_data::bold()) && italic.load(font_data::italic());
}

const DrawFace& Faces::pick(bool bold_face, bool italic_face) const {
  // Bold wins over italic, so text with both is drawn upright bold.
  return bold_face ? bold : italic_face ? italic : regular;
}

bool Faces::maps(char32_t c) const {
  for (const DrawFace* f : {&regular, &bold, &italic}) {
    if (FT_Get_Char_Index(f->ft, c) != 0) return true;
  }
  return false;
}

}  // namespace tl_viz_render::output
