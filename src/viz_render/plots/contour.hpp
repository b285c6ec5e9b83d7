// Two-parameter likelihood contours, each labelled with its confidence level, and the best fit.
#pragma once

#include "viz/contour.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace contour {
SvgResult render(const tl_viz::contour::ContourArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::contour::ContourArtifact> {
  static SvgResult render(const tl_viz::contour::ContourArtifact& a, const VizConfig& c) {
    return contour::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
