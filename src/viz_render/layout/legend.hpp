// The legend box in the top-right corner of the plot area and the experiment header above it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/config.hpp"
#include "viz_render/layout/axes.hpp"

namespace tl_viz_render {

namespace legend_symbol {
struct Swatch {};
struct Line {
  std::optional<std::string> dash;
};
struct Marker {};
struct Hatch {};
}  // namespace legend_symbol

using LegendSymbol =
    std::variant<legend_symbol::Swatch, legend_symbol::Line, legend_symbol::Marker, legend_symbol::Hatch>;

struct LegendEntry {
  std::string label;
  LegendSymbol symbol;
  Color color;
};

void draw_legend(Canvas& canvas, const PlotRect& rect, const std::vector<LegendEntry>& entries, bool framed,
                 double font_size);
void draw_experiment_header(Canvas& canvas, const PlotRect& rect, const VizConfig& config);

}  // namespace tl_viz_render
