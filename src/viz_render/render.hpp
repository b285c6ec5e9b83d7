// The render road: kind name -> artifact record -> renderer -> SVG text, then the SVG as it
// is or converted to PNG or PDF.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "viz/render_error.hpp"
#include "viz_render/config.hpp"

namespace tl_viz_render {

// Reads the artifact of the named kind and draws it; the configuration is passed through.
std::expected<std::string, RenderError> render_svg(std::string_view artifact_json, std::string_view kind,
                                                   const VizConfig& config);

// render_svg, then "svg" (the text's bytes), "png" (at config.output.dpi) or "pdf".
std::expected<std::vector<std::uint8_t>, RenderError> render_to_bytes(std::string_view artifact_json,
                                                                      std::string_view kind, std::string_view format,
                                                                      const VizConfig& config);

}  // namespace tl_viz_render
