/*
 * Turns colour text into `Color` values and back, and supplies ready colours by palette name or by
 * position on a diverging scale. Hex input passes the length and boundary checks of `hex_checked`
 * before `group` decodes each channel, and the palette tables take the same path through
 * `Color::hex`. On the way out, `color_text` wraps `append_color`, which picks the notation from
 * the alpha value. The functions share no mutable state, so they can be called in any order.
 */
#include "viz_render/color.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "viz_render/numfmt.hpp"

namespace tl_viz_render {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A two-byte group as an unsigned hex number: two digits, or "+" and one digit; else 0.
std::uint8_t group(char c0, char c1) {
  // "4e" gives 16 * 4 + 14 = 78, "+7" gives 7, and "4g" gives 0 because the second digit must be
  // valid in either form.
  const int d0 = hex_digit(c0);
  const int d1 = hex_digit(c1);
  if (d1 < 0) return 0;
  if (d0 >= 0) return static_cast<std::uint8_t>(16 * d0 + d1);
  return c0 == '+' ? static_cast<std::uint8_t>(d1) : 0;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<Color> Color::hex_checked(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() < 6) return std::nullopt;
  // The cuts are the ends of the three groups. Offset 6 may equal the text's size, hence the bound
  // test before the byte is read.
  for (std::size_t cut : {std::size_t{2}, std::size_t{4}, std::size_t{6}}) {
    if (cut < text.size() && continuation(static_cast<unsigned char>(text[cut]))) return std::nullopt;
  }
  return Color{group(text[0], text[1]), group(text[2], text[3]), group(text[4], text[5]), 1.0};
}

// Unreadable text becomes opaque black, so callers that must report bad input use `hex_checked`
// instead.
Color Color::hex(std::string_view text) { return hex_checked(text).value_or(Color{}); }

void append_color(std::string& out, const Color& c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (std::fabs(c.a - 1.0) <= 1e-6) {
    out += '#';
    for (std::uint8_t v : {c.r, c.g, c.b}) {
      out += kDigits[v >> 4];
      out += kDigits[v & 15];
    }
    return;
  }
  out += "rgba(";
  // `to_string` promotes the byte to int, so 78 is written as digits rather than as a character.
  out += std::to_string(c.r);
  out += ',';
  out += std::to_string(c.g);
  out += ',';
  out += std::to_string(c.b);
  out += ',';
  append_fixed(out, c.a, 3);
  out += ')';
}

std::string color_text(const Color& c) {
  std::string s;
  append_color(s, c);
  return s;
}

std::vector<Color> palette_colors(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kTableau10{"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                                               "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ab"};
  static constexpr std::array<std::string_view, 7> kAtlasWong{"#0072b2", "#d55e00", "#56b4e9", "#e69f00",
                                                              "#f0e442", "#009e73", "#cc79a7"};
  static constexpr std::array<std::string_view, 6> kCmsPetroff6{"#5790fc", "#f89c20", "#e42536",
                                                                "#964a8b", "#9c9ca1", "#7a21dd"};
  static constexpr std::array<std::string_view, 10> kDefault{"#4C78A8", "#F58518", "#54A24B", "#E45756", "#72B7B2",
                                                             "#EECA3B", "#B279A2", "#FF9DA6", "#9D755D", "#BAB0AC"};
  auto make = [](const auto& row) {
    std::vector<Color> out;
    out.reserve(row.size());
    for (auto t : row) out.push_back(Color::hex(t));
    return out;
  };
  if (name == "tableau10") return make(kTableau10);
  if (name == "atlas_wong") return make(kAtlasWong);
  if (name == "cms_petroff6") return make(kCmsPetroff6);
  // An unknown name is not an error; it gets this palette.
  return make(kDefault);
}

Color rdbu_r(double v) {
  // NaN has no place on the map: it is drawn as the neutral midpoint.
  v = std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0);
  const Color end = v < 0 ? Color{33, 102, 172, 1.0} : Color{178, 24, 43, 1.0};
  const double t = v < 0 ? -v : v;
  auto mix = [t](std::uint8_t e) {
    // Linear blend from white to the end colour. For v = -0.5 the channels are 144, 178.5 and
    // 213.5, which round to 144, 179 and 214.
    const double x = std::round((1.0 - t) * 255.0 + t * e);
    return static_cast<std::uint8_t>(std::min(x, 255.0));
  };
  return Color{mix(end.r), mix(end.g), mix(end.b), (1.0 - t) + t * 1.0};
}

}  // namespace tl_viz_render
