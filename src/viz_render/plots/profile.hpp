// The profile-likelihood plot: 2 delta NLL against mu with the 1 and 2 sigma levels and the
// best-fit value.
#pragma once

#include "viz/profile.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace profile {
SvgResult render(const tl_viz::profile::ProfileCurveArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::profile::ProfileCurveArtifact> {
  static SvgResult render(const tl_viz::profile::ProfileCurveArtifact& a, const VizConfig& c) {
    return profile::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
