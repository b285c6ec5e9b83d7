// Nuisance-parameter pulls: one row per parameter, the pull with its constraint as a point and
// horizontal error bar on a -3..3 scale over the 1 and 2 sigma bands.
#pragma once

#include "viz/pulls.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace pulls {
SvgResult render(const tl_viz::pulls::PullsArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::pulls::PullsArtifact> {
  static SvgResult render(const tl_viz::pulls::PullsArtifact& a, const VizConfig& c) { return pulls::render(a, c); }
};

}  // namespace tl_viz_render::plots
