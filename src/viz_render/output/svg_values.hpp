// Attribute values of the SVG subset: number lists, colours, paints and transforms.
#pragma once

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>

namespace tl_viz_render::output {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

std::string_view trim(std::string_view s);

// Numbers of a list separated by spaces and/or commas; stops at the first non-number.
class NumberReader {
 public:
  explicit NumberReader(std::string_view s) : s_(s) {}
  std::optional<double> next();
  // A path command letter, if one is next.
  std::optional<char> command();
  bool done();

 private:
  void skip();
  std::string_view s_;
  std::size_t pos_ = 0;
};

// "#rgb", "#rrggbb", "rgb(...)", "rgba(...)" and a few names.
std::optional<Rgba> parse_color(std::string_view s);

// A paint: none, a colour, or a pattern by id.
struct Paint {
  enum class Kind { None, Color, Pattern } kind = Kind::None;
  Rgba color;
  std::string ref;
};
std::optional<Paint> parse_paint(std::string_view s);

// rotate, translate, scale and matrix lists; nullopt for anything else.
std::optional<cairo_matrix_t> parse_transform(std::string_view s);

}  // namespace tl_viz_render::output
