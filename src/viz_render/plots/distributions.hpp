// Data against the stacked post-fit prediction of one channel: the hatched uncertainty band
// over the stack and a ratio panel (data over prediction) below it.
#pragma once

#include "viz/distributions.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace distributions {
SvgResult render(const tl_viz::distributions::DistributionsArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::distributions::DistributionsArtifact> {
  static SvgResult render(const tl_viz::distributions::DistributionsArtifact& a, const VizConfig& c) {
    return distributions::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
