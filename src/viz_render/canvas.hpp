// The SVG canvas every renderer draws into: elements in drawing order, definitions (hatch
// patterns, clip paths), the figure size and the faces that measure text. `finish_svg`
// writes the whole document as text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "viz/render_error.hpp"
#include "viz_render/color.hpp"
#include "viz_render/font.hpp"

namespace tl_viz_render {

struct Stroke {
  Color color;
  double width = 1.0;
};

struct ShapeStyle {
  std::optional<Color> fill;
  std::optional<Stroke> stroke;
  double opacity = 1.0;
};

struct LineStyle {
  Color color;
  double width = 1.0;
  std::optional<std::string> dash;
};

struct MarkerStyle {
  Color color;
  double radius = 3.0;
  bool filled = true;
  bool outlined = false;
};

enum class TextAnchor : unsigned char { Start, Middle, End };
enum class TextBaseline : unsigned char { Auto, Central, Hanging };

using Point = std::pair<double, double>;

namespace svg {

struct Rect {
  ShapeStyle style;
  double x = 0, y = 0, width = 0, height = 0;
};
struct Line {
  LineStyle line;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};
struct Polyline {
  std::vector<Point> points;
  LineStyle line;
};
struct Polygon {
  ShapeStyle style;
  std::vector<Point> points;
};
struct Text {
  std::optional<double> rotation;
  std::string content;
  Color color;
  double size = 10.0;
  TextAnchor anchor = TextAnchor::Start;
  TextBaseline baseline = TextBaseline::Auto;
  bool bold = false;
  bool italic = false;
  double x = 0, y = 0;
};
// An upright text element in the regular face.
inline Text text(std::string content, double x, double y, double size, Color color, TextAnchor anchor,
                 TextBaseline baseline) {
  Text t;
  t.content = std::move(content);
  t.color = color;
  t.size = size;
  t.anchor = anchor;
  t.baseline = baseline;
  t.x = x;
  t.y = y;
  return t;
}
struct Path {
  ShapeStyle style;
  std::string d;
};
struct Circle {
  ShapeStyle style;
  double cx = 0, cy = 0, r = 0;
};
struct Raw {
  std::string text;
};

}  // namespace svg

using SvgElement =
    std::variant<svg::Rect, svg::Line, svg::Polyline, svg::Polygon, svg::Text, svg::Path, svg::Circle, svg::Raw>;

class Canvas {
 public:
  static std::expected<Canvas, RenderError> create(double width, double height);

  FontHandle font;
  std::vector<SvgElement> elements;
  std::vector<std::string> defs;
  double width = 0.0;
  double height = 0.0;
  std::uint64_t next_clip_id = 0;

  // Appends an element; a text whose combining marks the face cannot attach becomes the text
  // and its marks at explicit positions.
  void push(SvgElement e);
  void marker(const MarkerStyle& style, double x, double y);
  void polygon(const std::vector<Point>& points, const ShapeStyle& style);
  void polyline(const std::vector<Point>& points, const LineStyle& line);
  void error_bar(const LineStyle& line, double x, double y1, double y2, double cap);
  void error_bar_h(const LineStyle& line, double x1, double x2, double y, double cap);
  // The closed band between two series over xs; stops at the shortest of the three.
  void fill_between(const std::vector<double>& xs, const std::vector<double>& lower, const std::vector<double>& upper,
                    const ShapeStyle& style);
  void hatch_rect(const std::string& id, const Color& color, double x, double y, double w, double h, double spacing);
  // Defines a rectangular clip path and returns its id ("clip0", "clip1", ...).
  std::string push_clip(double x, double y, double w, double h);

  std::string finish_svg() const;

 private:
  explicit Canvas(FontHandle&& f) : font(std::move(f)) {}
};

void write_style_attrs(std::string& out, const ShapeStyle& s);
void write_line_attrs(std::string& out, const LineStyle& l);
void render_element(std::string& out, const SvgElement& e);

// The fixed document of a plot with nothing to draw, naming the plot.
std::string placeholder_svg(std::string_view text);

inline constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";

}  // namespace tl_viz_render
