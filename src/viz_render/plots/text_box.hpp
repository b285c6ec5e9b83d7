// The ink box of a drawn text as a browser places it (anchor, baseline, face), for layouts that
// move a label off text already on the canvas.
#pragma once

#include <vector>

#include "viz_render/canvas.hpp"

namespace tl_viz_render::plots {

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Unrotated texts only.
Box text_box(const Canvas& canvas, const svg::Text& t);
// The boxes of the unrotated texts among the canvas's elements so far.
std::vector<Box> text_boxes(const Canvas& canvas);

}  // namespace tl_viz_render::plots
