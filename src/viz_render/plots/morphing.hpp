// Morphing templates as step outlines over common bin edges, with the interpolated histogram at
// the target parameter value dashed.
#pragma once

#include "viz/morphing.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace morphing {
SvgResult render(const tl_viz::morphing::MorphingArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::morphing::MorphingArtifact> {
  static SvgResult render(const tl_viz::morphing::MorphingArtifact& a, const VizConfig& c) {
    return morphing::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
