// SVG text to a PNG image: drawn at dpi / 72 pixels per user unit on opaque white, encoded as
// 8-bit RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "viz/render_error.hpp"

namespace tl_viz_render::output::png {

std::expected<std::vector<std::uint8_t>, RenderError> svg_to_png(std::string_view svg, std::uint32_t dpi);

}  // namespace tl_viz_render::output::png
