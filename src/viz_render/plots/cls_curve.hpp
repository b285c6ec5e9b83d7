// The Brazil-band plot of a CLs scan: observed and expected CLs against mu on a log axis,
// the 1 and 2 sigma bands and the reference line at the test size.
#pragma once

#include "viz/cls.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace cls_curve {
SvgResult render(const tl_viz::cls::ClsCurveArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::cls::ClsCurveArtifact> {
  static SvgResult render(const tl_viz::cls::ClsCurveArtifact& a, const VizConfig& c) {
    return cls_curve::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
