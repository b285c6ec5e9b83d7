// Sample composition of one channel as a pie: a wedge per sample, labelled with its share.
#pragma once

#include "viz/pie.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace pie {
SvgResult render(const tl_viz::pie::PieArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::pie::PieArtifact> {
  static SvgResult render(const tl_viz::pie::PieArtifact& a, const VizConfig& c) { return pie::render(a, c); }
};

}  // namespace tl_viz_render::plots
