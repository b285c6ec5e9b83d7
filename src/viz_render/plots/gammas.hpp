// Post-fit bin factors: one row per gamma, its value and uncertainty on a 0.5..1.5 scale.
#pragma once

#include "viz/gammas.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace gammas {
SvgResult render(const tl_viz::gammas::GammasArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::gammas::GammasArtifact> {
  static SvgResult render(const tl_viz::gammas::GammasArtifact& a, const VizConfig& c) { return gammas::render(a, c); }
};

}  // namespace tl_viz_render::plots
