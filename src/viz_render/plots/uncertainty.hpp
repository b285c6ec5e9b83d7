// Uncertainty breakdown: one bar per group, proportional to its impact, then the total.
#pragma once

#include "viz/uncertainty.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace uncertainty {
SvgResult render(const tl_viz::uncertainty::UncertaintyBreakdownArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::uncertainty::UncertaintyBreakdownArtifact> {
  static SvgResult render(const tl_viz::uncertainty::UncertaintyBreakdownArtifact& a, const VizConfig& c) {
    return uncertainty::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
