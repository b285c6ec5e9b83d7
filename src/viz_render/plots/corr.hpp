// Correlation matrix: the grid of coloured cells, values printed in small matrices, names on
// the left and bottom edges and a colour bar from +1 to -1.
#pragma once

#include "viz/corr.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace corr {
SvgResult render(const tl_viz::corr::CorrArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::corr::CorrArtifact> {
  static SvgResult render(const tl_viz::corr::CorrArtifact& a, const VizConfig& c) { return corr::render(a, c); }
};

}  // namespace tl_viz_render::plots
