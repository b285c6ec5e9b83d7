// Signal and background shapes of one channel as overlaid translucent bars, with the
// separation figure in the corner.
#pragma once

#include "viz/separation.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace separation {
SvgResult render(const tl_viz::separation::SeparationArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::separation::SeparationArtifact> {
  static SvgResult render(const tl_viz::separation::SeparationArtifact& a, const VizConfig& c) {
    return separation::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
