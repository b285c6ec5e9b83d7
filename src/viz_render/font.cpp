/*
 * Turns the three embedded font files into FreeType faces and answers questions about them in two
 * forms: raw integer font units from the Face methods, and sizes in user units from measure_text
 * and ink_extent. Both text functions walk a string with next_char, look up one glyph per
 * character and sum or compare its metrics, then scale by the requested size. FontHandle::embedded
 * opens the library and faces and has to succeed before anything can be measured. The same font
 * bytes also go, base64 encoded, into the style text that svg_font_style hands out.
 */
#include "viz_render/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <span>

#include "viz_render/font_data.hpp"

namespace tl_viz_render {

namespace {

FT_Face ft(void* f) { return static_cast<FT_Face>(f); }

// Each three input bytes become four characters of six bits. A remainder of one or two bytes is
// padded with zero bits and '=' signs: the single byte 0x4D gives v = 0x4D0000, indices 19 and 16,
// and so "TQ==".
void append_base64(std::string& out, std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    const unsigned v = (unsigned{in[i]} << 16) | (rest == 2 ? unsigned{in[i + 1]} << 8 : 0u);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string make_style() {
  std::string s;
  s.reserve(1400000);
  s += "<style>";
  const struct {
    const char* weight;
    const char* style;
    std::span<const std::uint8_t> data;
  } faces[] = {{"400", "normal", font_data::regular()},
               {"700", "normal", font_data::bold()},
               {"400", "italic", font_data::italic()}};
  for (const auto& f : faces) {
    s += "\n@font-face {\n  font-family: 'Inter';\n  font-weight: ";
    s += f.weight;
    s += ";\n  font-style: ";
    s += f.style;
    s += ";\n  src: url('data:font/ttf;base64,";
    append_base64(s, f.data);
    s += "') format('truetype');\n}";
  }
  s += "\n</style>";
  return s;
}

}  // namespace

// Needs pos < s.size() on entry, since the first byte is read unchecked. At least one byte is
// consumed on each call, malformed or not, so loops that run until the end of the string
// terminate.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos++]);
  if (b0 < 0x80) return b0;
  int n = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3;
    c = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < n; ++k) {
    // The byte that breaks a sequence is not consumed; it starts the next character. C3 41
    // therefore decodes as U+FFFD followed by 'A'.
    if (pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<unsigned char>(s[pos++]) & 0x3F);
  }
  return c;
}

Face& Face::operator=(Face&& o) noexcept {
  if (this != &o) {
    if (face_ != nullptr) FT_Done_Face(ft(face_));
    face_ = o.face_;
    bytes_ = o.bytes_;
    // Clearing the source leaves one owner, so the FreeType face is released once.
    o.face_ = nullptr;
  }
  return *this;
}

Face::~Face() {
  if (face_ != nullptr) FT_Done_Face(ft(face_));
}

unsigned Face::glyph(char32_t c) const { return FT_Get_Char_Index(ft(face_), c); }

int Face::advance(unsigned glyph) const {
  if (glyph >= static_cast<unsigned>(ft(face_)->num_glyphs)) return 0;
  FT_Fixed adv = 0;
  // With FT_LOAD_NO_SCALE FreeType reports the advance in whole font units rather than 16.16
  // pixels, so the cast drops no fraction.
  if (FT_Get_Advance(ft(face_), glyph, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
  return static_cast<int>(adv);
}

int Face::kerning(unsigned left, unsigned right) const {
  if (!FT_HAS_KERNING(ft(face_))) return 0;
  FT_Vector v{};
  if (FT_Get_Kerning(ft(face_), left, right, FT_KERNING_UNSCALED, &v) != 0) return 0;
  return static_cast<int>(v.x);
}

int Face::ascender() const {
  // The hhea value is preferred, and FreeType's own figure serves only when the table is absent.
  // descender() follows the same rule, which keeps the two consistent when they are subtracted.
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft(face_), FT_SFNT_HHEA));
  return hhea != nullptr ? hhea->Ascender : ft(face_)->ascender;
}

int Face::descender() const {
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(ft(face_), FT_SFNT_HHEA));
  return hhea != nullptr ? hhea->Descender : ft(face_)->descender;
}

int Face::units_per_em() const { return ft(face_)->units_per_EM; }

std::pair<int, int> Face::ink_y(unsigned glyph) const {
  // Loading overwrites the face's single glyph slot, so this const method still changes shared
  // state: the metrics have to be read before the next load, and calls on one face must not
  // overlap.
  if (FT_Load_Glyph(ft(face_), glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return {0, 0};
  const FT_Glyph_Metrics& m = ft(face_)->glyph->metrics;
  return {static_cast<int>(m.horiBearingY - m.height), static_cast<int>(m.horiBearingY)};
}

std::array<int, 4> Face::ink_box(unsigned glyph) const {
  if (FT_Load_Glyph(ft(face_), glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return {0, 0, 0, 0};
  const FT_Glyph_Metrics& m = ft(face_)->glyph->metrics;
  return {static_cast<int>(m.horiBearingX), static_cast<int>(m.horiBearingY - m.height),
          static_cast<int>(m.horiBearingX + m.width), static_cast<int>(m.horiBearingY)};
}

int Face::x_height() const {
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft(face_), FT_SFNT_OS2));
  // The sxHeight field exists only from version 2 of the OS/2 table on.
  if (os2 != nullptr && os2->version >= 2 && os2->sxHeight > 0) return os2->sxHeight;
  return ink_y(glyph(U'x')).second;
}

std::expected<FontHandle, RenderError> FontHandle::embedded() {
  FontHandle h;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::unexpected(RenderError{RenderError::Kind::Font, "InvalidFont"});
  h.library_ = lib;
  const std::span<const std::uint8_t> files[] = {font_data::regular(), font_data::bold(), font_data::italic()};
  Face* slots[] = {&h.regular, &h.bold, &h.italic};
  for (int i = 0; i < 3; ++i) {
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(lib, files[i].data(), static_cast<FT_Long>(files[i].size()), 0, &f) != 0 ||
        FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0) {
      // This face is not in a slot yet, so it is freed by hand. Faces stored in earlier rounds and
      // the library are released by h's destructor.
      if (f != nullptr) FT_Done_Face(f);
      return std::unexpected(RenderError{RenderError::Kind::Font, "InvalidFont"});
    }
    // FreeType reads the memory in place without copying it, so the bytes must outlive the face.
    slots[i]->face_ = f;
    slots[i]->bytes_ = files[i];
  }
  return h;
}

FontHandle::FontHandle(FontHandle&& o) noexcept
    : regular(std::move(o.regular)), bold(std::move(o.bold)), italic(std::move(o.italic)), library_(o.library_) {
  o.library_ = nullptr;
}

FontHandle::~FontHandle() {
  // Faces go before their library.
  regular = Face{};
  // Members are destroyed only after the destructor body, which would be too late for the faces
  // once the library is closed below.
  bold = Face{};
  italic = Face{};
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

TextMetrics measure_text(const Face& face, std::string_view text, double size) {
  const float fsize = static_cast<float>(size);
  const float s = fsize / static_cast<float>(face.units_per_em());
  // Width scales by the em, height by the ascender-to-descender span. With ascender 1900,
  // descender -500 and size 12, sh is 0.005, the ascent 9.5 and the height 12.
  const float sh = fsize / static_cast<float>(face.ascender() - face.descender());
  float width = 0.0f;
  bool have_prev = false;
  unsigned prev = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned g = face.glyph(next_char(text, pos));
    if (have_prev) width += s * static_cast<float>(face.kerning(prev, g));
    width += s * static_cast<float>(face.advance(g));
    prev = g;
    have_prev = true;
  }
  const float ascent = sh * static_cast<float>(face.ascender());
  const float height = ascent - sh * static_cast<float>(face.descender());
  return {static_cast<double>(width), static_cast<double>(height), static_cast<double>(ascent)};
}

std::pair<double, double> ink_extent(const Face& face, std::string_view text, double size) {
  // Starting both bounds at zero keeps the baseline inside the range; empty text gives {0, 0}.
  int lo = 0;
  int hi = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [a, b] = face.ink_y(face.glyph(next_char(text, pos)));
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  const double s = size / face.units_per_em();
  return {lo * s, hi * s};
}

const std::string& svg_font_style() {
  // The encoded faces never change, so the text is built once per process.
  static const std::string style = make_style();
  return style;
}

}  // namespace tl_viz_render
