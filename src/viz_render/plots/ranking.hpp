// Impact ranking: per parameter, the post-fit +-1 sigma impacts on the parameter of interest
// beside its pull and constraint, one row each in artifact order.
#pragma once

#include "viz/ranking.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace ranking {
SvgResult render(const tl_viz::ranking::RankingArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::ranking::RankingArtifact> {
  static SvgResult render(const tl_viz::ranking::RankingArtifact& a, const VizConfig& c) {
    return ranking::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
