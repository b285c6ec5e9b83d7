// Summary of fit results: each entry's estimate with its 1 sigma error bar on a common scale.
#pragma once

#include "viz/summary.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace summary {
SvgResult render(const tl_viz::summary::SummaryArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::summary::SummaryArtifact> {
  static SvgResult render(const tl_viz::summary::SummaryArtifact& a, const VizConfig& c) {
    return summary::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
