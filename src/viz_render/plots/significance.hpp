// Local significance of a scan, observed and expected, with the 3 and 5 sigma lines.
#pragma once

#include "viz/significance.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace significance {
SvgResult render(const tl_viz::significance::SignificanceScanArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::significance::SignificanceScanArtifact> {
  static SvgResult render(const tl_viz::significance::SignificanceScanArtifact& a, const VizConfig& c) {
    return significance::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
