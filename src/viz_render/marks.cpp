#include "viz_render/marks.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "viz_render/font_data.hpp"

namespace tl_viz_render {

namespace {

bool is_mark(char32_t c) {
  return hb_unicode_general_category(hb_unicode_funcs_get_default(), c) == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK;
}

// A HarfBuzz font over a face's file, in font units.
class ShapingFont {
 public:
  ShapingFont(std::span<const std::uint8_t> bytes, int units_per_em) : bytes_(bytes) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* f = hb_face_create(blob, 0);
    font_ = hb_font_create(f);
    hb_font_set_scale(font_, units_per_em, units_per_em);
    hb_font_make_immutable(font_);
    hb_face_destroy(f);
    hb_blob_destroy(blob);
  }
  ShapingFont(const ShapingFont&) = delete;
  ShapingFont& operator=(const ShapingFont&) = delete;
  ~ShapingFont() { hb_font_destroy(font_); }
  hb_font_t* get() const { return font_; }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::span<const std::uint8_t> bytes_;
  hb_font_t* font_ = nullptr;
};

// The shaping fonts of the embedded faces, built once: the files never change, and building a
// face's shaping tables costs more than drawing a plot. Immutable fonts shape from any thread.
const ShapingFont* embedded_shaping_font(const Face& face) {
  static const ShapingFont fonts[] = {ShapingFont(font_data::regular(), 2048), ShapingFont(font_data::bold(), 2048),
                                      ShapingFont(font_data::italic(), 2048)};
  for (const ShapingFont& f : fonts) {
    if (f.data() == face.bytes().data() && face.units_per_em() == 2048) return &f;
  }
  return nullptr;
}

// Shaped as the SVG drawer and browsers shape a text run.
class Shaped {
 public:
  Shaped(const ShapingFont& font, std::string_view s) : buf_(hb_buffer_create()) {
    hb_buffer_add_utf8(buf_, s.data(), static_cast<int>(s.size()), 0, static_cast<int>(s.size()));
    hb_buffer_guess_segment_properties(buf_);
    hb_buffer_set_cluster_level(buf_, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
    hb_shape(font.get(), buf_, nullptr, 0);
    info_ = hb_buffer_get_glyph_infos(buf_, &count_);
    pos_ = hb_buffer_get_glyph_positions(buf_, &count_);
  }
  Shaped(const Shaped&) = delete;
  Shaped& operator=(const Shaped&) = delete;
  ~Shaped() { hb_buffer_destroy(buf_); }

  unsigned count() const { return count_; }
  const hb_glyph_info_t& info(unsigned i) const { return info_[i]; }
  const hb_glyph_position_t& pos(unsigned i) const { return pos_[i]; }
  bool backward() const { return HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(buf_)); }

 private:
  hb_buffer_t* buf_;
  const hb_glyph_info_t* info_ = nullptr;
  const hb_glyph_position_t* pos_ = nullptr;
  unsigned count_ = 0;
};

// Whether shaping puts the mark on the base by itself: a precomposed glyph, or an offset from
// a mark-attachment anchor.
bool face_attaches(const ShapingFont& font, std::string_view pair) {
  const Shaped s(font, pair);
  return s.count() != 2 || s.pos(1).x_offset != 0 || s.pos(1).y_offset != 0;
}

struct LooseMark {
  std::size_t base_offset;  // byte offset of the base character in the text without the marks
  std::string text;
  unsigned glyph;
};

}  // namespace

bool place_marks(const Face& face, const svg::Text& t, std::vector<SvgElement>& out) {
  const std::string& s = t.content;
  // Marks lie at U+0300 and above, whose UTF-8 lead bytes are 0xCC and above.
  if (std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xCC; })) return false;

  std::string kept;
  kept.reserve(s.size());
  std::vector<LooseMark> loose;
  std::size_t base_begin = std::string::npos;  // of the current base, in `s`
  std::size_t base_end = 0;
  std::size_t base_kept = 0;
  bool base_has_attached = false;
  std::optional<ShapingFont> own;
  const ShapingFont* font = nullptr;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t begin = pos;
    const char32_t c = next_char(s, pos);
    const std::string_view bytes(s.data() + begin, pos - begin);
    if (!is_mark(c)) {
      base_begin = begin;
      base_end = pos;
      base_kept = kept.size();
      base_has_attached = false;
      kept += bytes;
      continue;
    }
    if (base_begin == std::string::npos || base_has_attached) {
      kept += bytes;
      continue;
    }
    if (font == nullptr) font = embedded_shaping_font(face);
    if (font == nullptr) font = &own.emplace(face.bytes(), face.units_per_em());
    std::string pair(s.data() + base_begin, base_end - base_begin);
    pair += bytes;
    if (face_attaches(*font, pair)) {
      // A mark stacked on one the face placed is left to the face as well.
      base_has_attached = true;
      kept += bytes;
      continue;
    }
    // Placed as the glyph that the mark shapes to on its own; one that shapes to nothing
    // visible stays in the text.
    const Shaped alone(*font, bytes);
    if (alone.count() != 1 || face.ink_box(alone.info(0).codepoint)[2] <= face.ink_box(alone.info(0).codepoint)[0]) {
      kept += bytes;
      continue;
    }
    loose.push_back({base_kept, std::string(bytes), alone.info(0).codepoint});
  }
  if (loose.empty()) return false;

  const Shaped run(*font, kept);
  if (run.backward() || run.count() == 0) return false;
  const double scale = t.size / face.units_per_em();
  double advance = 0.0;
  for (unsigned i = 0; i < run.count(); ++i) advance += run.pos(i).x_advance;
  const double start = t.anchor == TextAnchor::Middle ? -advance / 2 : t.anchor == TextAnchor::End ? -advance : 0.0;
  const double theta = t.rotation ? *t.rotation * std::numbers::pi / 180.0 : 0.0;
  const double cos_t = std::cos(theta);
  const double sin_t = std::sin(theta);

  svg::Text base = t;
  base.content = kept;
  out.push_back(std::move(base));
  std::size_t stacked_on = std::string::npos;
  double top = 0.0;  // of the ink already on the current base, font units
  // The marks come in text order, and so do the clusters of a left-to-right run: one pass finds
  // each base's glyph, the last one whose cluster starts at or before the base (a ligature takes
  // the base into its cluster).
  unsigned g = 0;
  double pen = start;
  for (const LooseMark& m : loose) {
    while (g + 1 < run.count() && run.info(g + 1).cluster <= m.base_offset) pen += run.pos(g++).x_advance;
    const auto base_ink = face.ink_box(run.info(g).codepoint);
    const double centre = pen + run.pos(g).x_offset + (base_ink[0] + base_ink[2]) / 2.0;
    if (stacked_on != m.base_offset) {
      stacked_on = m.base_offset;
      top = base_ink[3] + run.pos(g).y_offset;
    }
    const auto ink = face.ink_box(m.glyph);
    // The face's own clearance of the mark over an x-height letter, kept over taller letters
    // (a twentieth of the em for a mark that would not clear the x-height).
    double gap = ink[1] - static_cast<double>(face.x_height());
    if (!(gap > 0)) gap = face.units_per_em() / 20.0;
    const double raise = std::max(0.0, top + gap - ink[1]);
    top = ink[3] + raise;
    const double dx = (centre - (ink[0] + ink[2]) / 2.0) * scale;
    const double dy = -raise * scale;
    svg::Text mark = t;
    mark.content = m.text;
    mark.anchor = TextAnchor::Start;
    mark.x = t.x + dx * cos_t - dy * sin_t;
    mark.y = t.y + dx * sin_t + dy * cos_t;
    out.push_back(std::move(mark));
  }
  return true;
}

}  // namespace tl_viz_render
