// The renderer of each artifact record: `Renderer<Record>::render(record, config)` gives the
// SVG document text. A record type joins the dispatcher by specialising Renderer.
#pragma once

#include <expected>
#include <string>

#include "viz/render_error.hpp"
#include "viz_render/config.hpp"

namespace tl_viz_render::plots {

using SvgResult = std::expected<std::string, RenderError>;

template <class Record>
struct Renderer;

template <class Record>
concept HasRenderer = requires(const Record& r, const VizConfig& c) {
  { Renderer<Record>::render(r, c) } -> std::same_as<SvgResult>;
};

}  // namespace tl_viz_render::plots
