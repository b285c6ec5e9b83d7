// SVG text to a one-page PDF document of the SVG's size in points, text kept as text in
// embedded subsets of the Inter faces.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "viz/render_error.hpp"

namespace tl_viz_render::output::pdf {

std::expected<std::vector<std::uint8_t>, RenderError> svg_to_pdf(std::string_view svg);

}  // namespace tl_viz_render::output::pdf
