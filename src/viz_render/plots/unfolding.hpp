// Unfolding results: the unfolded spectrum over the truth bars, and the response matrix as a
// grid of shaded cells.
#pragma once

#include "viz/unfolding.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace unfolding {
SvgResult render(const tl_viz::unfolding::UnfoldedSpectrumArtifact& artifact, const VizConfig& config);
SvgResult render_matrix(const tl_viz::unfolding::ResponseMatrixArtifact& artifact, const VizConfig& config);
}  // namespace unfolding

template <>
struct Renderer<tl_viz::unfolding::UnfoldedSpectrumArtifact> {
  static SvgResult render(const tl_viz::unfolding::UnfoldedSpectrumArtifact& a, const VizConfig& c) {
    return unfolding::render(a, c);
  }
};

template <>
struct Renderer<tl_viz::unfolding::ResponseMatrixArtifact> {
  static SvgResult render(const tl_viz::unfolding::ResponseMatrixArtifact& a, const VizConfig& c) {
    return unfolding::render_matrix(a, c);
  }
};

}  // namespace tl_viz_render::plots
