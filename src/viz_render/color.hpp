// The colour value of every plot element, its hex reader, the sample palettes and the
// diverging blue-white-red map of correlation cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl_viz_render {

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  double a = 1.0;

  // Six hex digits after an optional "#"; bytes from the seventh on are ignored and a group
  // that is not hex gives 0 for its channel alone. Callers pass text that `hex_checked`
  // accepts (the theme's constants are such text).
  static Color hex(std::string_view text);
  // nullopt for text that `hex` cannot read: under six bytes after the "#", or a group
  // boundary inside a multi-byte character.
  static std::optional<Color> hex_checked(std::string_view text);

  bool operator==(const Color&) const = default;
};

// "#rrggbb" when opaque (alpha within 1e-6 of 1), else "rgba(r,g,b,a.aaa)".
void append_color(std::string& out, const Color& c);
std::string color_text(const Color& c);

// The named palette ("tableau10", "atlas_wong", "cms_petroff6"), or the default one.
std::vector<Color> palette_colors(std::string_view name);

// Diverging map: -1 blue, 0 white, +1 red; clamped to [-1, 1].
Color rdbu_r(double v);

}  // namespace tl_viz_render
