/*
 * Parses SVG text into a document with a checked size and later replays its elements as cairo
 * calls. parse settles the size from the width and height attributes or the view box; draw maps
 * the view box onto that size and hands the root's children to a Drawer. The Drawer walks the tree
 * recursively, copies the inherited style for an element before changing it, and brackets drawing
 * with a save and restore of the shared cairo context. Shapes build a path that paint fills and
 * strokes, while text shapes and places its own glyphs. A failure in the main tree stops the walk.
 */
#include "viz_render/output/draw.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "viz_render/font.hpp"
#include "viz_render/output/faces.hpp"
#include "viz_render/output/svg_values.hpp"

namespace tl_viz_render::output {

namespace {

using Drawn = std::expected<void, RenderError>;

// Deepest level that children accepts; a group nested beyond it ends the drawing with kTooDeep
// instead of recursing further.
constexpr int kMaxDepth = 256;

// Gives nullopt both for an absent attribute and for one that does not start with a number, so a
// caller that must tell them apart tests the attribute first, as parse does. A px suffix is
// dropped: "12px" reads as 12.
std::optional<double> number(const pugi::xml_node& n, const char* name) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return std::nullopt;
  std::string_view v = trim(a.value());
  if (v.ends_with("px")) v.remove_suffix(2);
  NumberReader r(v);
  auto x = r.next();
  return x;
}

// The default also replaces a value that is present but unreadable.
double number_or(const pugi::xml_node& n, const char* name, double d) { return number(n, name).value_or(d); }

// ---- inherited style ------------------------------------------------------------------

struct Style {
  // The defaults are the style at the root before its attributes apply, and pattern content starts
  // from them again rather than from the shape that uses the pattern.
  Paint fill{Paint::Kind::Color, Rgba{0, 0, 0, 1}, {}};
  Paint stroke;
  double stroke_width = 1.0;
  std::vector<double> dash;
  double font_size = 16.0;
  bool bold = false;
  bool italic = false;
  int anchor = 0;    // start, middle, end
  int baseline = 0;  // auto, central, hanging
};

// Overwrites only what the element names, on a style that already holds the parent's values. An
// unreadable paint, width or font size keeps the inherited value, but an unknown text-anchor or
// dominant-baseline goes back to 0 and an unknown font-style to upright.
void apply_attributes(Style& s, const pugi::xml_node& n) {
  for (const pugi::xml_attribute& a : n.attributes()) {
    const std::string_view name = a.name();
    const std::string_view v = trim(a.value());
    if (name == "fill") {
      if (auto p = parse_paint(v)) s.fill = *p;
    } else if (name == "stroke") {
      if (auto p = parse_paint(v)) s.stroke = *p;
    } else if (name == "stroke-width") {
      NumberReader r(v);
      if (auto x = r.next(); x && *x >= 0) s.stroke_width = *x;
    } else if (name == "stroke-dasharray") {
      // Cleared before reading, so "none" or an invalid list gives a solid line rather than the
      // inherited dashes.
      s.dash.clear();
      if (v != "none") {
        NumberReader r(v);
        while (auto x = r.next()) s.dash.push_back(*x);
        // cairo puts the context into an error state for a negative dash or for dashes that are
        // all zero, so such lists must not reach cairo_set_dash.
        const bool valid = std::all_of(s.dash.begin(), s.dash.end(), [](double d) { return d >= 0; }) &&
                           std::any_of(s.dash.begin(), s.dash.end(), [](double d) { return d > 0; });
        if (!valid) s.dash.clear();
        // An odd list is repeated once to pair dashes with gaps: 5 3 2 becomes 5 3 2 5 3 2. The
        // copy is needed because a vector may not insert a range of its own elements.
        if (s.dash.size() % 2 == 1) {
          const auto copy = s.dash;
          s.dash.insert(s.dash.end(), copy.begin(), copy.end());
        }
      }
    } else if (name == "font-size") {
      std::string_view t = v;
      if (t.ends_with("px")) t.remove_suffix(2);
      NumberReader r(t);
      if (auto x = r.next(); x && *x >= 0) s.font_size = *x;
    } else if (name == "font-weight") {
      if (v == "bold" || v == "bolder") {
        s.bold = true;
      } else if (v == "normal" || v == "lighter") {
        s.bold = false;
      } else {
        NumberReader r(v);
        // There are only regular and bold faces to choose from, so numeric weights split at 600:
        // 500 draws regular, 600 and 700 draw bold.
        if (auto x = r.next()) s.bold = *x >= 600;
      }
    } else if (name == "font-style") {
      s.italic = v == "italic" || v == "oblique";
    } else if (name == "text-anchor") {
      s.anchor = v == "middle" ? 1 : v == "end" ? 2 : 0;
    } else if (name == "dominant-baseline") {
      s.baseline = v == "central" ? 1 : v == "hanging" ? 2 : 0;
    }
  }
}

// ---- drawing ------------------------------------------------------------------------

class Drawer {
 public:
  // Indexes the whole document by id before anything is drawn, so a reference may point forward to
  // a later definition. emplace keeps the first node when an id occurs twice. The const_cast is
  // there because pugixml's traverse is not const; the walker only reads.
  Drawer(cairo_t* cr, const pugi::xml_document& doc, const Faces& faces, bool vector_text, RenderError::Kind failure)
      : cr_(cr), faces_(faces), vector_text_(vector_text), failure_(failure) {
    struct Collect : pugi::xml_tree_walker {
      std::map<std::string, pugi::xml_node>* ids;
      bool for_each(pugi::xml_node& n) override {
        if (const pugi::xml_attribute id = n.attribute("id")) ids->emplace(id.value(), n);
        return true;
      }
    } walker;
    walker.ids = &ids_;
    const_cast<pugi::xml_document&>(doc).traverse(walker);
  }

  // Siblings are drawn in document order, later ones on top, and all start from the same parent
  // style, so one cannot affect the next. The first failure is returned at once and leaves the
  // remaining siblings undrawn.
  Drawn children(const pugi::xml_node& parent, const Style& style, int depth) {
    if (depth > kMaxDepth) return fail(kTooDeep);
    for (const pugi::xml_node& n : parent.children()) {
      if (n.type() != pugi::node_element) continue;
      auto r = element(n, style, depth);
      if (!r) return r;
    }
    return {};
  }

 private:
  Drawn element(const pugi::xml_node& n, const Style& parent, int depth) {
    const std::string_view tag = n.name();
    // Definitions are not drawn where they stand; patterns and clip paths are looked up by id when
    // a shape refers to them.
    if (tag == "style" || tag == "defs" || tag == "title" || tag == "desc" || tag == "metadata" || tag == "pattern" ||
        tag == "clipPath") {
      return {};
    }
    Style s = parent;
    apply_attributes(s, n);
    cairo_save(cr_);
    if (const pugi::xml_attribute t = n.attribute("transform")) {
      // An unreadable transform drops the element with its whole subtree. The early return needs
      // its own restore to balance the save above.
      if (auto m = parse_transform(t.value())) {
        cairo_transform(cr_, &*m);
      } else {
        cairo_restore(cr_);
        return {};
      }
    }
    // Applied after the transform, so the clip rectangles are measured in the element's own
    // coordinates.
    if (const pugi::xml_attribute c = n.attribute("clip-path")) clip(c.value());
    Drawn r;
    if (tag == "g" || tag == "svg") {
      r = children(n, s, depth + 1);
    } else if (tag == "rect") {
      const double w = number_or(n, "width", 0), h = number_or(n, "height", 0);
      if (w > 0 && h > 0) {
        cairo_rectangle(cr_, number_or(n, "x", 0), number_or(n, "y", 0), w, h);
        paint(n, s);
      }
    } else if (tag == "line") {
      cairo_move_to(cr_, number_or(n, "x1", 0), number_or(n, "y1", 0));
      cairo_line_to(cr_, number_or(n, "x2", 0), number_or(n, "y2", 0));
      // A line encloses no area, so an inherited fill is removed and only the stroke is painted.
      s.fill = Paint{};
      paint(n, s);
    } else if (tag == "polyline" || tag == "polygon") {
      // Coordinates are taken in pairs and a trailing odd one is dropped: "0,0 10,5 20" gives two
      // points. While first is still true there is no point, and nothing is painted.
      NumberReader rd(n.attribute("points").value());
      bool first = true;
      while (true) {
        auto x = rd.next();
        if (!x) break;
        auto y = rd.next();
        if (!y) break;
        if (first) {
          cairo_move_to(cr_, *x, *y);
        } else {
          cairo_line_to(cr_, *x, *y);
        }
        first = false;
      }
      if (!first) {
        // Closing adds the edge back to the first point to the stroke. A polyline stays open when
        // stroked, though cairo closes it implicitly when filling.
        if (tag == "polygon") cairo_close_path(cr_);
        paint(n, s);
      }
    } else if (tag == "path") {
      if (path(n.attribute("d").value())) paint(n, s);
    } else if (tag == "circle") {
      const double r0 = number_or(n, "r", 0);
      if (r0 > 0) {
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, number_or(n, "cx", 0), number_or(n, "cy", 0), r0, 0, 2 * M_PI);
        cairo_close_path(cr_);
        paint(n, s);
      }
    } else if (tag == "text") {
      r = text(n, s);
    }
    // The path is not part of the state that cairo_save keeps, and paint leaves it in place.
    // Without this the next sibling would add to this element's path.
    cairo_new_path(cr_);
    cairo_restore(cr_);
    return r;
  }

  // Intersects the current clip with the union of the referenced rectangles, so nested clips
  // narrow each other until element restores the context. An unknown reference leaves the clip as
  // it was, but a clip path without a usable rectangle hides everything.
  void clip(std::string_view ref) {
    ref = trim(ref);
    if (!ref.starts_with("url(#") || !ref.ends_with(')')) return;
    // "url(#" takes five characters and the closing bracket one: for "url(#a)", seven long, this
    // reads one character from position 5.
    const auto it = ids_.find(std::string(ref.substr(5, ref.size() - 6)));
    if (it == ids_.end() || std::string_view(it->second.name()) != "clipPath") return;
    cairo_new_path(cr_);
    for (const pugi::xml_node& c : it->second.children("rect")) {
      const double w = number_or(c, "width", 0), h = number_or(c, "height", 0);
      if (w > 0 && h > 0) cairo_rectangle(cr_, number_or(c, "x", 0), number_or(c, "y", 0), w, h);
    }
    cairo_clip(cr_);
  }

  // Turns path data into cairo calls and returns whether a move or line pair was read. cx, cy is
  // the current point and sx, sy the start of the subpath. Reading stops at the first malformed or
  // unsupported part, and what was built before it is still painted.
  bool path(std::string_view d) {
    NumberReader rd(d);
    char cmd = 0;
    double cx = 0, cy = 0, sx = 0, sy = 0;
    bool any = false;
    while (!rd.done()) {
      // When no command letter comes next, cmd keeps its value, so further numbers repeat the last
      // command.
      if (auto c = rd.command()) {
        cmd = *c;
        if (cmd == 'Z' || cmd == 'z') {
          cairo_close_path(cr_);
          // Closing returns the current point to the subpath's start, which a following relative
          // command counts from. "M10 10h5v5z" runs through 15,10 and 15,15 and ends at 10,10.
          cx = sx;
          cy = sy;
          continue;
        }
      }
      const bool rel = std::islower(static_cast<unsigned char>(cmd)) != 0;
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
      if (up == 'M' || up == 'L') {
        auto x = rd.next();
        auto y = rd.next();
        if (!x || !y) break;
        // Relative pairs add to the current point, which starts at 0,0: "m5 5 10 0" moves to 5,5
        // and then draws a line to 15,5.
        const double px = rel ? cx + *x : *x, py = rel ? cy + *y : *y;
        if (up == 'M') {
          cairo_move_to(cr_, px, py);
          sx = px;
          sy = py;
          cmd = rel ? 'l' : 'L';  // further pairs are line-tos
        } else {
          cairo_line_to(cr_, px, py);
        }
        cx = px;
        cy = py;
        any = true;
      } else if (up == 'H' || up == 'V') {
        auto v = rd.next();
        if (!v) break;
        if (up == 'H') {
          cx = rel ? cx + *v : *v;
        } else {
          cy = rel ? cy + *v : *v;
        }
        cairo_line_to(cr_, cx, cy);
      } else {
        break;  // outside the subset the canvas writes
      }
    }
    return any;
  }

  // Multiplies the opacity into the colour's own alpha. Paints that are not a colour leave the
  // context's source unchanged.
  void set_source(const Paint& p, double opacity) {
    if (p.kind == Paint::Kind::Color) {
      cairo_set_source_rgba(cr_, p.color.r, p.color.g, p.color.b, p.color.a * opacity);
    }
  }

  // The hatch pattern: one tile of the pattern's size, its content clipped to the tile.
  cairo_pattern_t* make_pattern(const std::string& id) {
    // Returns null when the id names no pattern or the tile has no area, and paint then skips the
    // fill. Otherwise the caller owns the result and must destroy it.
    const auto it = ids_.find(id);
    if (it == ids_.end() || std::string_view(it->second.name()) != "pattern") return nullptr;
    const pugi::xml_node p = it->second;
    const double w = number_or(p, "width", 0), h = number_or(p, "height", 0);
    if (!(w > 0 && h > 0)) return nullptr;
    cairo_rectangle_t extents{0, 0, w, h};
    // A recording surface keeps the tile as drawing operations instead of pixels, so it stays
    // sharp at whatever scale it is replayed.
    cairo_surface_t* tile = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    cairo_t* tcr = cairo_create(tile);
    // A new context starts with cairo's miter limit of 10; SVG's default is 4, which draw sets on
    // the main context too.
    cairo_set_miter_limit(tcr, 4.0);
    Drawer inner(tcr, faces_, vector_text_, failure_, ids_);
    (void)inner.children(p, Style{}, kMaxDepth - 1);
    cairo_destroy(tcr);
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(tile);
    // The pattern holds its own reference to the tile, so this only gives up the local one.
    cairo_surface_destroy(tile);
    cairo_pattern_set_extend(pat, CAIRO_EXTEND_REPEAT);
    if (const pugi::xml_attribute t = p.attribute("patternTransform")) {
      if (auto m = parse_transform(t.value())) {
        // cairo's pattern matrix maps user space to the tile, the opposite of patternTransform,
        // hence the inversion. With scale(2) the matrix scales by 0.5, and user x 8 reads tile x
        // 4. A matrix that cannot be inverted leaves the pattern untransformed.
        if (cairo_matrix_invert(&*m) == CAIRO_STATUS_SUCCESS) cairo_pattern_set_matrix(pat, &*m);
      }
    }
    return pat;
  }

  // Fills and then strokes the path already on the context, so the stroke lies over the fill. The
  // preserve calls keep the path for the second step, and element discards it afterwards.
  void paint(const pugi::xml_node& n, const Style& s) {
    const double opacity = std::clamp(number_or(n, "opacity", 1.0), 0.0, 1.0);
    const bool group = opacity < 1.0;
    // With opacity below 1, fill and stroke are first drawn solid into a group that is then
    // blended once. Applied to each separately, the fill would show through the inner half of the
    // stroke.
    if (group) cairo_push_group(cr_);
    if (s.fill.kind != Paint::Kind::None) {
      cairo_pattern_t* pat = nullptr;
      if (s.fill.kind == Paint::Kind::Pattern) {
        pat = make_pattern(s.fill.ref);
        if (pat != nullptr) cairo_set_source(cr_, pat);
      } else {
        set_source(s.fill, 1.0);
      }
      if (s.fill.kind == Paint::Kind::Color || pat != nullptr) {
        cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
        cairo_fill_preserve(cr_);
      }
      // cairo_set_source took its own reference, so the one from make_pattern is released here.
      if (pat != nullptr) cairo_pattern_destroy(pat);
    }
    if (s.stroke.kind == Paint::Kind::Color && s.stroke_width > 0) {
      set_source(s.stroke, 1.0);
      cairo_set_line_width(cr_, s.stroke_width);
      // A count of zero turns dashing off, so an empty list gives a solid line.
      cairo_set_dash(cr_, s.dash.data(), static_cast<int>(s.dash.size()), 0.0);
      cairo_stroke_preserve(cr_);
    }
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, opacity);
    }
  }

  Drawn text(const pugi::xml_node& n, const Style& s) {
    // Character data with XML whitespace handling: line breaks and tabs become spaces, runs
    // collapse, the ends are trimmed.
    std::string raw;
    for (const pugi::xml_node& c : n.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) raw += c.value();
    }
    std::string content;
    for (char c : raw) {
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
      if (c == ' ' && (content.empty() || content.back() == ' ')) continue;
      content += c;
    }
    while (!content.empty() && content.back() == ' ') content.pop_back();
    // Text with no content, no size or a fill that is not a plain colour draws nothing and counts
    // as success.
    if (content.empty() || s.font_size <= 0 || s.fill.kind != Paint::Kind::Color) return {};
    // The whole string is checked before shaping, so a text that fails has put none of its glyphs
    // on the page. Without vector_text the check is skipped and shaping supplies the face's
    // missing-glyph shape.
    if (vector_text_) {
      for (std::size_t pos = 0; pos < content.size();) {
        if (!faces_.maps(next_char(content, pos))) return fail(kMissingGlyph);
      }
    }
    const DrawFace& face = faces_.pick(s.bold, s.italic);
    const double size = s.font_size;
    // Shaping works in font units because the HarfBuzz scale equals upem. At size 16 with upem
    // 2048, an advance of 1024 units becomes 8.
    const double scale = size / face.upem;

    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, content.data(), static_cast<int>(content.size()), 0, static_cast<int>(content.size()));
    hb_buffer_guess_segment_properties(buf);
    // Keeps a combining mark in a cluster of its own where the default level would merge it with
    // its base. Cluster values are byte offsets into content, which the character mapping below
    // relies on.
    hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
    hb_shape(face.hb, buf, nullptr, 0);
    unsigned count = 0;
    // Both arrays belong to the buffer, so it may be destroyed only after glyphs and clusters are
    // built.
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
    const bool backward = HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(buf));

    double advance = 0;
    // The full width must be known before the first glyph is placed. With advance 40 and x 100,
    // middle starts at 80 and end at 60.
    for (unsigned i = 0; i < count; ++i) advance += pos[i].x_advance * scale;
    double x = number_or(n, "x", 0);
    const double y0 = number_or(n, "y", 0);
    if (s.anchor == 1) x -= advance / 2;
    if (s.anchor == 2) x -= advance;
    double y = y0;
    // Both shifts move the baseline down from y. With ascender 1984, descender -494 and upem 2048,
    // size 16 gives 12.4 for hanging and about 5.82 for central.
    if (s.baseline == 2) y += 0.8 * face.ascender * scale;
    if (s.baseline == 1) y += (face.ascender + face.descender) / 2.0 * scale;

    std::vector<cairo_glyph_t> glyphs(count);
    double pen = 0;
    for (unsigned i = 0; i < count; ++i) {
      glyphs[i].index = info[i].codepoint;
      glyphs[i].x = x + pen + pos[i].x_offset * scale;
      // HarfBuzz offsets point up while cairo's y grows downward, hence the minus. Offsets move
      // only this glyph; the pen follows the advances alone.
      glyphs[i].y = y - pos[i].y_offset * scale;
      pen += pos[i].x_advance * scale;
    }
    // Clusters in text order for the PDF's character mapping.
    std::vector<cairo_text_cluster_t> clusters;
    if (count > 0) {
      std::vector<unsigned> starts;
      for (unsigned i = 0; i < count; ++i) {
        if (starts.empty() || info[i].cluster != starts.back()) starts.push_back(info[i].cluster);
      }
      std::vector<unsigned> sorted = starts;
      std::sort(sorted.begin(), sorted.end());
      // cairo requires the clusters to cover all bytes and all glyphs in order. That holds only
      // for forward text whose offsets rise from 0; otherwise clusters stays empty and the glyphs
      // are shown without their text.
      if (!backward && sorted == starts && sorted.front() == 0) {
        for (std::size_t k = 0; k < starts.size(); ++k) {
          // A cluster reaches to the next start or the end of the text. For "aéb" with a two-byte
          // é the starts 0, 1, 3 give lengths 1, 2, 1.
          const unsigned end = k + 1 < starts.size() ? starts[k + 1] : static_cast<unsigned>(content.size());
          int glyph_count = 0;
          for (unsigned i = 0; i < count; ++i) glyph_count += info[i].cluster == starts[k] ? 1 : 0;
          clusters.push_back({static_cast<int>(end - starts[k]), glyph_count});
        }
      }
    }
    hb_buffer_destroy(buf);

    cairo_set_font_face(cr_, face.cairo);
    cairo_set_font_size(cr_, size);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Hinting is off so that outlines and metrics are not snapped to pixels and agree with the
    // fractional positions computed above.
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr_, fo);
    cairo_font_options_destroy(fo);
    const double opacity = std::clamp(number_or(n, "opacity", 1.0), 0.0, 1.0);
    // The glyphs are painted in a single operation, so the opacity can go into the colour and
    // needs no group as in paint.
    set_source(s.fill, opacity);
    if (!clusters.empty()) {
      cairo_show_text_glyphs(cr_, content.data(), static_cast<int>(content.size()), glyphs.data(),
                             static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                             static_cast<cairo_text_cluster_flags_t>(0));
    } else {
      cairo_show_glyphs(cr_, glyphs.data(), static_cast<int>(glyphs.size()));
    }
    return {};
  }

  // Used for pattern tiles: takes over the ids already collected instead of walking the document
  // again.
  Drawer(cairo_t* cr, const Faces& faces, bool vector_text, RenderError::Kind failure,
         const std::map<std::string, pugi::xml_node>& ids)
      : cr_(cr), faces_(faces), vector_text_(vector_text), failure_(failure), ids_(ids) {}

  std::unexpected<RenderError> fail(const char* message) const {
    return std::unexpected(RenderError{failure_, message});
  }

  cairo_t* cr_;
  // Held by reference, so the faces must outlive the Drawer.
  const Faces& faces_;
  bool vector_text_;
  RenderError::Kind failure_;
  // The nodes are handles into the parsed document, which must stay alive while drawing.
  std::map<std::string, pugi::xml_node> ids_;
};

// The size is stored as float, so it must be finite there too: 1e39 is a finite double but
// overflows a float. NaN and values of zero or below are refused.
bool valid_size(double v) { return std::isfinite(v) && v > 0 && std::isfinite(static_cast<float>(v)); }

}  // namespace

// Lives behind a pointer, so moving an SvgDocument leaves the document in place and root, a handle
// into it, stays valid.
struct SvgDocument::Impl {
  pugi::xml_document doc;
  pugi::xml_node root;
  float width = 0;
  float height = 0;
  std::optional<std::array<double, 4>> view_box;
  RenderError::Kind failure = RenderError::Kind::Config;
};

SvgDocument::SvgDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because deleting an Impl needs its complete type.
SvgDocument::SvgDocument(SvgDocument&&) noexcept = default;
SvgDocument& SvgDocument::operator=(SvgDocument&&) noexcept = default;
SvgDocument::~SvgDocument() = default;

float SvgDocument::width() const { return impl_->width; }
float SvgDocument::height() const { return impl_->height; }

std::expected<SvgDocument, RenderError> SvgDocument::parse(std::string_view text, RenderError::Kind failure) {
  auto fail = [failure](std::string m) { return std::unexpected(RenderError{failure, std::move(m)}); };
  auto impl = std::make_unique<Impl>();
  impl->failure = failure;
  const pugi::xml_parse_result res =
      impl->doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) return fail(std::string("SVG data parsing failed cause ") + res.description());
  impl->root = impl->doc.document_element();
  if (std::string_view(impl->root.name()) != "svg") {
    return fail("SVG data parsing failed cause the root element is not svg");
  }
  if (const pugi::xml_attribute vb = impl->root.attribute("viewBox")) {
    NumberReader r(vb.value());
    auto a = r.next(), b = r.next(), c = r.next(), d = r.next();
    // A view box with fewer than four readable numbers is ignored, whereas one with an unusable
    // width or height is an error.
    if (a && b && c && d) {
      if (!valid_size(*c) || !valid_size(*d)) return fail("SVG has an invalid size");
      impl->view_box = std::array<double, 4>{*a, *b, *c, *d};
    }
  }
  // An attribute that is present but unreadable gives nullopt and so an error, not a fallback.
  // Only an absent one takes the view box side, or 100 without a view box: "0 0 300 150" alone
  // gives 300 by 150.
  auto side = [&](const char* name, int k) -> std::optional<double> {
    if (impl->root.attribute(name)) return number(impl->root, name);
    return impl->view_box ? (*impl->view_box)[k] : 100.0;
  };
  const auto w = side("width", 2);
  const auto h = side("height", 3);
  if (!w || !h || !valid_size(*w) || !valid_size(*h)) return fail("SVG has an invalid size");
  impl->width = static_cast<float>(*w);
  impl->height = static_cast<float>(*h);
  return SvgDocument(std::move(impl));
}

std::expected<void, RenderError> SvgDocument::draw(cairo_t* cr, bool vector_text) const {
  const Faces faces;
  if (!faces.ok) return std::unexpected(RenderError{impl_->failure, "An error occurred while reading a font."});
  cairo_save(cr);
  cairo_set_miter_limit(cr, 4.0);
  if (impl_->view_box) {
    // preserveAspectRatio xMidYMid meet
    const auto& [vx, vy, vw, vh] = *impl_->view_box;
    const double s = std::min(impl_->width / vw, impl_->height / vh);
    // The last call acts on points first: they lose the view box origin, are scaled, then centred.
    // A 100 by 50 box on a 200 by 200 page gets scale 2 and moves down by 50.
    cairo_translate(cr, (impl_->width - vw * s) / 2, (impl_->height - vh * s) / 2);
    cairo_scale(cr, s, s);
    cairo_translate(cr, -vx, -vy);
  }
  Drawer d(cr, impl_->doc, faces, vector_text, impl_->failure);
  Style root;
  // The walk starts below the root, so the root's own style attributes are applied here.
  apply_attributes(root, impl_->root);
  auto r = d.children(impl_->root, root, 0);
  // Runs after a failed walk too, so the caller's transform and miter limit come back either way.
  cairo_restore(cr);
  return r;
}

}  // namespace tl_viz_render::output
