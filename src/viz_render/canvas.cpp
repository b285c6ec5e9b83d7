/*
 * Collects drawing calls as a list of SVG elements and writes them out as one document. The
 * drawing methods build shapes and hand them to push, which may let marks take the place of a
 * text; hatch patterns and clip paths go to a separate list of definitions. finish_svg writes the
 * font style, the definitions, a white background and then the elements in the order they were
 * pushed, so later ones cover earlier ones. It leaves the canvas unchanged and can be called again
 * after more drawing.
 */
#include "viz_render/canvas.hpp"

#include <algorithm>
#include <cmath>

#include "support/text.hpp"
#include "viz_render/marks.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render {

namespace {

// Sets the precision of coordinates, lengths and stroke widths in one place; font size and angle
// use one decimal, opacity three.
void num2(std::string& out, double v) { append_fixed(out, v, 2); }

// Points (1, 2) and (3, 4) become "1.00,2.00 3.00,4.00"; an empty list adds nothing.
void append_points(std::string& out, const std::vector<Point>& pts) {
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i > 0) out += ' ';
    num2(out, pts[i].first);
    out += ',';
    num2(out, pts[i].second);
  }
}

// Start leaves the switch for the shared return, so a value outside the enum also yields a valid
// attribute.
const char* anchor_text(TextAnchor a) {
  switch (a) {
    case TextAnchor::Middle:
      return "middle";
    case TextAnchor::End:
      return "end";
    case TextAnchor::Start:
      break;
  }
  return "start";
}

const char* baseline_text(TextBaseline b) {
  switch (b) {
    case TextBaseline::Central:
      return "central";
    case TextBaseline::Hanging:
      return "hanging";
    case TextBaseline::Auto:
      break;
  }
  return "auto";
}

// Visitor for std::visit, which needs a call operator for each alternative of SvgElement; a new
// alternative without one does not compile.
struct ElementWriter {
  std::string& out;

  void operator()(const svg::Rect& r) const {
    out += "<rect x=\"";
    num2(out, r.x);
    out += "\" y=\"";
    num2(out, r.y);
    out += "\" width=\"";
    num2(out, r.width);
    out += "\" height=\"";
    num2(out, r.height);
    out += '"';
    write_style_attrs(out, r.style);
    out += " />";
  }
  void operator()(const svg::Line& l) const {
    out += "<line x1=\"";
    num2(out, l.x1);
    out += "\" y1=\"";
    num2(out, l.y1);
    out += "\" x2=\"";
    num2(out, l.x2);
    out += "\" y2=\"";
    num2(out, l.y2);
    out += '"';
    write_line_attrs(out, l.line);
    out += " />";
  }
  void operator()(const svg::Polyline& p) const {
    out += "<polyline points=\"";
    append_points(out, p.points);
    // SVG fills a polyline black unless told otherwise, so the fill is switched off explicitly.
    out += "\" fill=\"none\"";
    write_line_attrs(out, p.line);
    out += " />";
  }
  void operator()(const svg::Polygon& p) const {
    out += "<polygon points=\"";
    append_points(out, p.points);
    out += '"';
    write_style_attrs(out, p.style);
    out += " />";
  }
  void operator()(const svg::Text& t) const {
    out += "<text x=\"";
    num2(out, t.x);
    out += "\" y=\"";
    num2(out, t.y);
    out += "\" font-family=\"Inter, sans-serif\" font-size=\"";
    append_fixed(out, t.size, 1);
    out += "\" fill=\"";
    append_color(out, t.color);
    out += "\" text-anchor=\"";
    out += anchor_text(t.anchor);
    out += "\" dominant-baseline=\"";
    out += baseline_text(t.baseline);
    out += '"';
    if (t.bold) out += " font-weight=\"bold\"";
    if (t.italic) out += " font-style=\"italic\"";
    // Rotates about the text's own x and y, so the anchor point stays put; positive angles turn
    // clockwise because y points down.
    if (t.rotation) {
      out += " transform=\"rotate(";
      append_fixed(out, *t.rotation, 1);
      out += ',';
      num2(out, t.x);
      out += ',';
      num2(out, t.y);
      out += ")\"";
    }
    out += '>';
    // Escaping keeps characters such as & and < in a label from being read as markup.
    tl_support::text::append_xml_escaped(out, t.content);
    out += "</text>";
  }
  void operator()(const svg::Path& p) const {
    out += "<path d=\"";
    out += p.d;
    out += '"';
    write_style_attrs(out, p.style);
    out += " />";
  }
  void operator()(const svg::Circle& c) const {
    out += "<circle cx=\"";
    num2(out, c.cx);
    out += "\" cy=\"";
    num2(out, c.cy);
    out += "\" r=\"";
    num2(out, c.r);
    out += '"';
    write_style_attrs(out, c.style);
    out += " />";
  }
  // Written as it is, so the text must already be well-formed SVG when pushed.
  void operator()(const svg::Raw& r) const { out += r.text; }
};

}  // namespace

void write_style_attrs(std::string& out, const ShapeStyle& s) {
  out += " fill=\"";
  if (s.fill) {
    // A missing fill has to be spelled out as none, since SVG would otherwise paint the shape
    // black.
    append_color(out, *s.fill);
  } else {
    out += "none";
  }
  out += '"';
  if (s.stroke) {
    out += " stroke=\"";
    append_color(out, s.stroke->color);
    out += "\" stroke-width=\"";
    num2(out, s.stroke->width);
    out += '"';
  }
  // Opacity within 0.0001 of 1 is the SVG default and is left out: 0.99995 writes nothing, 0.95
  // writes the attribute.
  if (std::fabs(s.opacity - 1.0) > 1e-4) {
    out += " opacity=\"";
    append_fixed(out, s.opacity, 3);
    out += '"';
  }
}

void write_line_attrs(std::string& out, const LineStyle& l) {
  out += " stroke=\"";
  append_color(out, l.color);
  out += "\" stroke-width=\"";
  num2(out, l.width);
  out += '"';
  if (l.dash) {
    out += " stroke-dasharray=\"";
    out += *l.dash;
    out += '"';
  }
}

void render_element(std::string& out, const SvgElement& e) {
  std::visit(ElementWriter{out}, e);
  out += '\n';
}

// Loading the font can fail, so a canvas comes out of this factory or the font's error does.
std::expected<Canvas, RenderError> Canvas::create(double width, double height) {
  auto font = FontHandle::embedded();
  if (!font) return std::unexpected(std::move(font.error()));
  Canvas c(std::move(*font));
  c.width = width;
  c.height = height;
  return c;
}

void Canvas::push(SvgElement e) {
  if (const auto* t = std::get_if<svg::Text>(&e)) {
    // Bold wins over italic when both are set, so marks are placed with the bold face.
    const Face& face = t->bold ? font.bold : t->italic ? font.italic : font.regular;
    // A true result ends the push, so the text is not stored as well; the element is moved only
    // after t is no longer used.
    if (place_marks(face, *t, elements)) return;
  }
  elements.push_back(std::move(e));
}

// filled is tested first and wins over outlined. A stroke is centred on the circle's edge, so
// radius 3 reaches 3.25 when outlined and 3.5 when open.
void Canvas::marker(const MarkerStyle& style, double x, double y) {
  ShapeStyle s;
  if (style.filled) {
    s.fill = style.color;
  } else if (style.outlined) {
    s.fill = style.color;
    s.stroke = Stroke{style.color, 0.5};
  } else {
    // Opaque white rather than no fill, so lines beneath an open marker do not show through it.
    s.fill = Color{255, 255, 255, 1.0};
    s.stroke = Stroke{style.color, 1.0};
  }
  push(svg::Circle{s, x, y, style.radius});
}

void Canvas::polygon(const std::vector<Point>& points, const ShapeStyle& style) { push(svg::Polygon{style, points}); }

void Canvas::polyline(const std::vector<Point>& points, const LineStyle& line) { push(svg::Polyline{points, line}); }

void Canvas::error_bar(const LineStyle& line, double x, double y1, double y2, double cap) {
  push(svg::Line{line, x, y1, x, y2});
  // cap is the full width: cap 6 at x 10 runs from 7 to 13. Zero or a negative cap leaves the bare
  // bar.
  if (cap > 0) {
    const double h = cap / 2;
    push(svg::Line{line, x - h, y1, x + h, y1});
    push(svg::Line{line, x - h, y2, x + h, y2});
  }
}

void Canvas::error_bar_h(const LineStyle& line, double x1, double x2, double y, double cap) {
  push(svg::Line{line, x1, y, x2, y});
  if (cap > 0) {
    const double h = cap / 2;
    push(svg::Line{line, x1, y - h, x1, y + h});
    push(svg::Line{line, x2, y - h, x2, y + h});
  }
}

void Canvas::fill_between(const std::vector<double>& xs, const std::vector<double>& lower,
                          const std::vector<double>& upper, const ShapeStyle& style) {
  // The shortest list decides how many points are used, so no index runs past an end; surplus
  // values are ignored.
  const std::size_t n = std::min({xs.size(), lower.size(), upper.size()});
  if (n < 2) return;
  std::string d;
  d.reserve(n * 28);
  d += 'M';
  num2(d, xs[0]);
  d += ',';
  num2(d, upper[0]);
  for (std::size_t i = 1; i < n; ++i) {
    d += " L";
    num2(d, xs[i]);
    d += ',';
    num2(d, upper[i]);
  }
  // Goes back along the lower curve to close the outline: for two points the path is upper 0,
  // upper 1, lower 1, lower 0. Testing before the decrement lets the unsigned index reach 0 and
  // stop.
  for (std::size_t i = n; i-- > 0;) {
    d += " L";
    num2(d, xs[i]);
    d += ',';
    num2(d, lower[i]);
  }
  d += 'Z';
  push(svg::Path{style, std::move(d)});
}

void Canvas::hatch_rect(const std::string& id, const Color& color, double x, double y, double w, double h,
                        double spacing) {
  const std::string s = shortest(spacing);
  std::string def = "<pattern id=\"" + id + "\" patternUnits=\"userSpaceOnUse\" width=\"" + s + "\" height=\"" + s +
                    "\" patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"" + s + "\" stroke=\"" +
                    color_text(color) + "\" stroke-width=\"0.8\"/></pattern>";
  // Each call adds a definition, so id must be unique within the document for the fill below to
  // find its own pattern.
  defs.push_back(std::move(def));
  push(svg::Rect{ShapeStyle{std::nullopt, std::nullopt, 1.0}, x, y, w, h});
  // Written as raw markup because the fill of a ShapeStyle is a colour and cannot refer to a
  // pattern.
  std::string raw = "<rect x=\"";
  num2(raw, x);
  raw += "\" y=\"";
  num2(raw, y);
  raw += "\" width=\"";
  num2(raw, w);
  raw += "\" height=\"";
  num2(raw, h);
  raw += "\" fill=\"url(#" + id + ")\" />";
  push(svg::Raw{std::move(raw)});
}

// Only registers the region and returns its id; nothing is clipped until an element refers to that
// id. The counter gives each call on this canvas a new one.
std::string Canvas::push_clip(double x, double y, double w, double h) {
  std::string id = "clip" + std::to_string(next_clip_id++);
  std::string def = "<clipPath id=\"" + id + "\"><rect x=\"";
  num2(def, x);
  def += "\" y=\"";
  num2(def, y);
  def += "\" width=\"";
  num2(def, w);
  def += "\" height=\"";
  num2(def, h);
  def += "\" /></clipPath>";
  defs.push_back(std::move(def));
  return id;
}

std::string Canvas::finish_svg() const {
  const std::string& style = svg_font_style();
  std::string out;
  out.reserve(std::max<std::size_t>(32768, style.size() + 256 * elements.size() + 4096));
  // The same text serves as size and viewBox, so one drawing unit equals one SVG pixel.
  const std::string w = shortest(width);
  const std::string h = shortest(height);
  out += "<svg xmlns=\"";
  out += kSvgNamespace;
  out += "\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
  out += style;
  out += '\n';
  if (!defs.empty()) {
    out += "<defs>\n";
    for (const auto& d : defs) {
      out += d;
      out += '\n';
    }
    out += "</defs>\n";
  }
  // Must come before the elements, as SVG paints in document order and the background would cover
  // them.
  out += "<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"white\" />\n";
  for (const auto& e : elements) render_element(out, e);
  out += "</svg>\n";
  return out;
}

// Makes a complete small document without a Canvas, so no font has to be loaded.
std::string placeholder_svg(std::string_view text) {
  std::string s = "<svg xmlns=\"";
  s += kSvgNamespace;
  s += "\" width=\"100\" height=\"50\"><text x=\"10\" y=\"30\">";
  s += text;
  s += "</text></svg>";
  return s;
}

}  // namespace tl_viz_render
