// The experiment header of the matrix plots, whose canvas follows the grid and is often
// narrower than the header: the name and status move left until they fit on the canvas, and
// the energy and luminosity text moves up a line when it would run into them. A canvas too
// narrow even for that is widened to grid_header_width.
#pragma once

#include "viz_render/canvas.hpp"
#include "viz_render/config.hpp"
#include "viz_render/layout/axes.hpp"

namespace tl_viz_render::plots {

// The narrowest canvas that holds the name and status on one line and the energy text on
// another, with a margin of 2 at each side (0 without a name).
double grid_header_width(const Canvas& canvas, const VizConfig& config);
void draw_grid_header(Canvas& canvas, const PlotRect& rect, const VizConfig& config);

}  // namespace tl_viz_render::plots
