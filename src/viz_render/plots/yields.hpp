// Yields table: post-fit yields per sample (rows) and channel (columns), then the total
// prediction and the observed count.
#pragma once

#include "viz/yields.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace yields {
SvgResult render(const tl_viz::yields::YieldsArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::yields::YieldsArtifact> {
  static SvgResult render(const tl_viz::yields::YieldsArtifact& a, const VizConfig& c) { return yields::render(a, c); }
};

}  // namespace tl_viz_render::plots
